// QuilvaneNet's TCP4 children against a peer on a simulated link: bytes both ways, the ends of
// a connection as UEFI names them, and the tokens a caller cancels or closes away.
#include <string>
#include <vector>

#include "platform/guids.h"
#include "tests/net/net_fixture.h"

namespace quilvane::test {
namespace {

// Drives one TCP4 child the way a UEFI caller does. SetUp creates the child through the
// controller's service binding. The helpers each hand a token to the protocol, poll until its
// event is signalled and return one status, so a test reads as a list of steps. A connection needs
// UseStaticAddress, Configure, Connect and then Send or a receive, in that order, and the tests
// set up Peer before they connect. Tokens and buffers are locals of the helpers, while the signals
// belong to the fixture and outlive them.
class Tcp4Test : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    Binding =
        Protocol<EFI_SERVICE_BINDING_PROTOCOL>(Controller, &gEfiTcp4ServiceBindingProtocolGuid);
    ASSERT_NE(Binding, nullptr);
    ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
    Tcp = Protocol<EFI_TCP4_PROTOCOL>(Child, &gEfiTcp4ProtocolGuid);
    ASSERT_NE(Tcp, nullptr);
    // Each poll stalls for 100 microseconds, so PollUntil's default of 20000 polls gives up after
    // about two seconds of stalling.
    Poll = [this] {
      Tcp->Poll(Tcp);
      gBS->Stall(100);
    };
  }

  void TearDown() override {
    // TearDown also runs when an ASSERT ended SetUp early, so there may be no child. One that
    // exists has to go before the base fixture takes the stack down.
    if (Child != nullptr) EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
    NetTest::TearDown();
  }

  // UseDefaultAddress takes the local address from the IP4 configuration, so this gives
  // EFI_NO_MAPPING until UseStaticAddress has run. ActiveFlag makes Connect open the connection
  // from this side.
  EFI_STATUS Configure() {
    EFI_TCP4_CONFIG_DATA Config = {};
    Config.TimeToLive = 64;
    Config.AccessPoint.UseDefaultAddress = TRUE;
    Config.AccessPoint.RemoteAddress = {{10, 9, 0, 1}};
    Config.AccessPoint.RemotePort = 80;
    Config.AccessPoint.ActiveFlag = TRUE;
    return Tcp->Configure(Tcp, &Config);
  }

  // The connection's token status once it completed.
  EFI_STATUS Connect() {
    EFI_TCP4_CONNECTION_TOKEN Token = {};
    Signal *S = NewSignal();
    Token.CompletionToken.Event = S->Event;
    EFI_STATUS Status = Tcp->Connect(Tcp, &Token);
    // An error from the call itself means the token was not queued, so there is no signal to wait
    // for. Otherwise the result is in the token.
    if (EFI_ERROR(Status)) return Status;
    if (!PollUntil([&] { return S->Done; })) return EFI_TIMEOUT;
    return Token.CompletionToken.Status;
  }

  EFI_STATUS Send(const std::string &Bytes) {
    EFI_TCP4_TRANSMIT_DATA Data = {};
    Data.Push = TRUE;
    Data.DataLength = static_cast<UINT32>(Bytes.size());
    Data.FragmentCount = 1;
    // The fragment type serves both directions and takes a plain VOID pointer, hence the cast.
    Data.FragmentTable[0] = {Data.DataLength, const_cast<char *>(Bytes.data())};
    EFI_TCP4_IO_TOKEN Token = {};
    Signal *S = NewSignal();
    Token.CompletionToken.Event = S->Event;
    Token.Packet.TxData = &Data;
    EFI_STATUS Status = Tcp->Transmit(Tcp, &Token);
    if (EFI_ERROR(Status)) return Status;
    if (!PollUntil([&] { return S->Done; })) return EFI_TIMEOUT;
    return Token.CompletionToken.Status;
  }

  // A receive into a buffer of Room bytes: the token's status, the bytes in *Out.
  EFI_STATUS ReceiveOnce(size_t Room, std::string *Out) {
    std::vector<char> Buffer(Room);
    EFI_TCP4_RECEIVE_DATA Data = {};
    Data.DataLength = static_cast<UINT32>(Room);
    Data.FragmentCount = 1;
    Data.FragmentTable[0] = {Data.DataLength, Buffer.data()};
    EFI_TCP4_IO_TOKEN Token = {};
    Signal *S = NewSignal();
    Token.CompletionToken.Event = S->Event;
    Token.Packet.RxData = &Data;
    EFI_STATUS Status = Tcp->Receive(Tcp, &Token);
    if (EFI_ERROR(Status)) return Status;
    if (!PollUntil([&] { return S->Done; })) {
      // The token and its buffer die with this call, so the token is taken back from the stack
      // before returning.
      Tcp->Cancel(Tcp, &Token.CompletionToken);
      return EFI_TIMEOUT;
    }
    // On completion DataLength holds the count received, which may be less than Room. A token that
    // ended the connection adds no bytes.
    if (Token.CompletionToken.Status == EFI_SUCCESS) Out->append(Buffer.data(), Data.DataLength);
    return Token.CompletionToken.Status;
  }

  // Everything until the connection ends; the status that ended it.
  EFI_STATUS ReceiveAll(size_t Room, std::string *Out) {
    // Any status but success ends the loop, EFI_TIMEOUT included, so a silent peer cannot hang the
    // test. Bytes from earlier rounds stay in *Out.
    for (;;) {
      EFI_STATUS Status = ReceiveOnce(Room, Out);
      if (Status != EFI_SUCCESS) return Status;
    }
  }

  EFI_TCP4_CONNECTION_STATE State() {
    EFI_TCP4_CONNECTION_STATE S = Tcp4StateClosed;
    EXPECT_EQ(Tcp->GetModeData(Tcp, &S, nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
    return S;
  }

  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_TCP4_PROTOCOL *Tcp = nullptr;
};

TEST_F(Tcp4Test, BytesGoBothWaysAndThePeersFinEndsReceiving) {
  UseStaticAddress();
  Peer.Reply = {"HTTP/1.1 200 OK\r\n", "Content-Length: 11\r\n\r\n", "hello", " world"};
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  EXPECT_EQ(State(), Tcp4StateEstablished);
  ASSERT_EQ(Send("GET / HTTP/1.1\r\n\r\n"), EFI_SUCCESS);
  // The reply is 17 + 22 + 5 + 6 = 50 bytes, so buffers of 7 need at least eight tokens, and no
  // byte may be lost or repeated where a segment is split.
  std::string Got;
  // Small buffers: a segment is handed out over several tokens.
  EXPECT_EQ(ReceiveAll(7, &Got), EFI_CONNECTION_FIN);
  EXPECT_EQ(Got, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world");
  EXPECT_EQ(Peer.Received, "GET / HTTP/1.1\r\n\r\n");
  // The peer has ended its direction only; ours stays open until the Close below.
  EXPECT_EQ(State(), Tcp4StateCloseWait);
  // Once the end was reported, Receive says it at once.
  std::string More;
  EXPECT_EQ(ReceiveOnce(16, &More), EFI_CONNECTION_FIN);

  EFI_TCP4_CLOSE_TOKEN Close = {};
  Signal *S = NewSignal();
  Close.CompletionToken.Event = S->Event;
  ASSERT_EQ(Tcp->Close(Tcp, &Close), EFI_SUCCESS);
  // Waits for both ends: the close token's signal alone does not show that the FIN reached the
  // peer.
  ASSERT_TRUE(PollUntil([&] { return S->Done && Peer.SawFin; }));
  EXPECT_EQ(Close.CompletionToken.Status, EFI_SUCCESS);
  EXPECT_EQ(State(), Tcp4StateClosed);
}

// With 20-byte IP and TCP headers, "a" makes a frame of 14 + 20 + 20 + 1 = 55 bytes, padded to 60
// and counted as 64 with the check sequence. Only the IP length of 41 shows that one byte is data;
// going by the frame's length would add nine.
TEST_F(Tcp4Test, ReceivedFramesCountingTheirCheckSequenceGiveTheExactBytes) {
  UseStaticAddress();
  Snp->AppendFcs = true;
  Peer.Reply = {"a", "bc"};  // frames padded to the minimum, then four more bytes
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_EQ(Send("x"), EFI_SUCCESS);
  std::string Got;
  EXPECT_EQ(ReceiveAll(64, &Got), EFI_CONNECTION_FIN);
  EXPECT_EQ(Got, "abc");
}

// If the stack kept offering a buffer too small for the frame at the head of the queue, "after"
// would stay behind it and the receive would time out.
TEST_F(Tcp4Test, AFrameLargerThanAnyOfOursDoesNotHoldUpTheOnesBehindIt) {
  UseStaticAddress();
  Peer.OversizedBeforeReply = 4000;  // kept by the network until a buffer of its size comes
  Peer.Reply = {"after"};
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_EQ(Send("x"), EFI_SUCCESS);
  std::string Got;
  EXPECT_EQ(ReceiveAll(64, &Got), EFI_CONNECTION_FIN);
  EXPECT_EQ(Got, "after");
}

struct EndCase {
  const char *Name;
  LinkPeer::Syn OnSyn;
  LinkPeer::End AfterReply;
  EFI_STATUS ConnectStatus;
  EFI_STATUS EndStatus;  // of the receive after the reply
};

// The refused row's EndStatus is not looked at, because the test returns once it has checked the
// state.
const EndCase kEndCases[] = {
    {"refused", LinkPeer::Syn::Refuse, LinkPeer::End::Fin, EFI_CONNECTION_REFUSED, EFI_SUCCESS},
    {"closed", LinkPeer::Syn::Accept, LinkPeer::End::Fin, EFI_SUCCESS, EFI_CONNECTION_FIN},
    {"reset", LinkPeer::Syn::Accept, LinkPeer::End::Reset, EFI_SUCCESS, EFI_CONNECTION_RESET},
};

// Tcp4Test is not parameterised itself, so the parameter comes in through WithParamInterface.
class Tcp4EndTest : public Tcp4Test, public ::testing::WithParamInterface<EndCase> {};

TEST_P(Tcp4EndTest, TheConnectionEndsWithTheStatusUefiGivesIt) {
  const EndCase &C = GetParam();
  UseStaticAddress();
  Peer.OnSyn = C.OnSyn;
  Peer.AfterReply = C.AfterReply;
  Peer.Reply = {"reply"};
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ASSERT_EQ(Connect(), C.ConnectStatus);
  if (C.ConnectStatus != EFI_SUCCESS) {
    EXPECT_EQ(State(), Tcp4StateClosed);
    return;
  }
  ASSERT_EQ(Send("ask"), EFI_SUCCESS);
  std::string Got;
  EXPECT_EQ(ReceiveAll(64, &Got), C.EndStatus);
  // This holds for the reset case too: bytes that came before the reset are still delivered, and
  // only then does the status report it.
  EXPECT_EQ(Got, "reply");
}

INSTANTIATE_TEST_SUITE_P(Ends, Tcp4EndTest, ::testing::ValuesIn(kEndCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(Tcp4Test, CancelAndCloseEndPendingTokensAsAborted) {
  UseStaticAddress();
  // The peer neither replies nor closes, so the receives below stay pending until the test ends
  // them.
  Peer.AfterReply = LinkPeer::End::Nothing;
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ASSERT_EQ(Connect(), EFI_SUCCESS);

  char Buffer[16];
  // Both tokens can share this one descriptor, since no data arrives to fill it.
  EFI_TCP4_RECEIVE_DATA Data = {FALSE, sizeof(Buffer), 1, {{sizeof(Buffer), Buffer}}};
  EFI_TCP4_IO_TOKEN First = {}, Second = {};
  Signal *A = NewSignal();
  Signal *B = NewSignal();
  First.CompletionToken.Event = A->Event;
  First.Packet.RxData = &Data;
  Second.CompletionToken.Event = B->Event;
  Second.Packet.RxData = &Data;
  ASSERT_EQ(Tcp->Receive(Tcp, &First), EFI_SUCCESS);
  ASSERT_EQ(Tcp->Receive(Tcp, &Second), EFI_SUCCESS);
  EXPECT_EQ(Tcp->Receive(Tcp, &First), EFI_ACCESS_DENIED) << "a token already queued";
  for (int I = 0; I < 20; I++) Poll();
  EXPECT_FALSE(A->Done);

  ASSERT_EQ(Tcp->Cancel(Tcp, &First.CompletionToken), EFI_SUCCESS);
  // No poll comes between, so Cancel itself must signal the event. The token has then left the
  // queue, and a second Cancel finds nothing.
  EXPECT_TRUE(A->Done);
  EXPECT_EQ(First.CompletionToken.Status, EFI_ABORTED);
  EXPECT_EQ(Tcp->Cancel(Tcp, &First.CompletionToken), EFI_NOT_FOUND);

  EFI_TCP4_CLOSE_TOKEN Close = {};
  Signal *C = NewSignal();
  Close.CompletionToken.Event = C->Event;
  Close.AbortOnClose = TRUE;
  ASSERT_EQ(Tcp->Close(Tcp, &Close), EFI_SUCCESS);
  // Close with AbortOnClose also finishes without a poll: the receive still queued ends as
  // aborted, while the close token reports success.
  EXPECT_TRUE(B->Done);
  EXPECT_EQ(Second.CompletionToken.Status, EFI_ABORTED);
  EXPECT_TRUE(C->Done);
  EXPECT_EQ(Close.CompletionToken.Status, EFI_SUCCESS);
}

// Walks one child through its states: unconfigured, without an address, configured and reset. The
// same token serves both Receive calls because neither one queues it.
TEST_F(Tcp4Test, CallsOutOfOrderAreRefused) {
  char Buffer[4];
  EFI_TCP4_RECEIVE_DATA Data = {FALSE, sizeof(Buffer), 1, {{sizeof(Buffer), Buffer}}};
  EFI_TCP4_IO_TOKEN Token = {};
  Token.CompletionToken.Event = NewSignal()->Event;
  Token.Packet.RxData = &Data;
  EXPECT_EQ(Tcp->Receive(Tcp, &Token), EFI_NOT_STARTED) << "before Configure";
  // DHCP is the policy and nobody answers it: there is no address to use yet.
  EXPECT_EQ(Configure(), EFI_NO_MAPPING);
  UseStaticAddress();
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  EXPECT_EQ(Configure(), EFI_ACCESS_DENIED) << "configured already";
  // Asked of a configured child, so the refusal is about the operation and not about the child's
  // state.
  EXPECT_EQ(Tcp->Routes(Tcp, FALSE, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Tcp->Accept(Tcp, nullptr), EFI_UNSUPPORTED);
  // A null configuration resets the child, which then refuses Receive as it did at the start.
  EXPECT_EQ(Tcp->Configure(Tcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Tcp->Receive(Tcp, &Token), EFI_NOT_STARTED) << "after the reset";
}

TEST_F(Tcp4Test, AChildDestroyedMidConnectionLeavesNothing) {
  UseStaticAddress();
  Peer.AfterReply = LinkPeer::End::Nothing;
  Peer.Reply = {"held in the stack"};
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_EQ(Send("ask"), EFI_SUCCESS);
  // Polls without a Receive, so the reply finds no token waiting when it arrives. TearDown then
  // destroys the child with the connection still open.
  for (int I = 0; I < 20; I++) Poll();
  // The fixture's end checks the pool: the connection, its unread bytes and the child go.
}

}  // namespace
}  // namespace quilvane::test
