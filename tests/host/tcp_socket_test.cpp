// TCP4 and TCP6 children over kernel sockets, against loopback listeners.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "host/net/clock.h"
#include "host/net/socket_network.h"
#include "tests/host/net_fixture.h"

namespace quilvane::test {
namespace {

using host::net::TcpFamily;

// Runs one TCP child at a time over real kernel sockets and checks what a caller of the EFI TCP
// protocols sees, with a loopback Listener in the same thread playing the peer. SetUp installs a
// fresh network and makes T for the family under test; a test then configures, connects and hands
// in tokens. Work moves on by polling, and a completion shows as a signalled Flag and a status in
// the token. NewIo owns the buffers and tokens of transfers, and FlagOf leads back to the flag of
// each. A second, smaller fixture checks how the service bindings create and destroy children.
class SocketTcpTest : public NetTest, public ::testing::WithParamInterface<TcpFamily> {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    Net = std::make_unique<host::net::SocketNetwork>(
        host::net::SocketNetworkOptions{.LoopbackOnly = true});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use Net and T
    // without checking them again.
    ASSERT_EQ(Net->Install(), EFI_SUCCESS);
    T = NewTcp(*Net, GetParam());
    ASSERT_TRUE(T);
  }
  void TearDown() override {
    // The network goes before the base fixture is taken down, the reverse of SetUp. T is a member
    // and is destroyed only later, with the fixture.
    Net.reset();
    NetTest::TearDown();
  }

  // Configures the child for the listener and connects it.
  void Connect(Listener &L, EFI_TCP4_OPTION *Option = nullptr) {
    // The child must be unconfigured at this point: a second Configure is refused with
    // EFI_ACCESS_DENIED. A test that connects twice calls Unconfigure in between.
    ASSERT_EQ(T.Configure(L.Port(), Option), EFI_SUCCESS);
    Flag *F = NewFlag();
    // The status starts as EFI_NOT_READY, so the EFI_SUCCESS checked below can only have been
    // written by the completion.
    EFI_TCP4_CONNECTION_TOKEN Token{{F->Event, EFI_NOT_READY}};
    ASSERT_EQ(T.Connect(&Token), EFI_SUCCESS);
    PollUntil(T, *F);
    ASSERT_TRUE(F->Signalled);
    ASSERT_EQ(Token.CompletionToken.Status, EFI_SUCCESS);
    // The kernel completes the handshake for a listening socket before anyone accepts, so one
    // thread can finish the client side first and accept afterwards.
    ASSERT_TRUE(L.Accept());
  }

  // Receives once, waiting for the completion.
  EFI_STATUS ReceiveOnce(Io &R) {
    EFI_STATUS Status = T.Receive(R.AsReceive());
    // A refused call never signals its event, so its status is returned without waiting.
    if (EFI_ERROR(Status)) return Status;
    PollUntil(T, *FlagOf(R));
    return R.Token.CompletionToken.Status;
  }
  // Valid only for an Io made by NewIo; for another, the map lookup would add and return a null
  // flag.
  Flag *FlagOf(Io &R) { return Owner[&R]; }
  Io &NewIo(std::string Bytes = {}, size_t Capacity = 0) {
    Flag *F = NewFlag();
    // Each Io has its own heap allocation, so growing the vector does not move it. The returned
    // references, the keys of Owner and the tokens handed to the child all rely on that address.
    Ios.push_back(std::make_unique<Io>(F, std::move(Bytes), Capacity));
    Owner[Ios.back().get()] = F;
    return *Ios.back();
  }

  std::unique_ptr<host::net::SocketNetwork> Net;
  Tcp T;
  std::vector<std::unique_ptr<Io>> Ios;
  std::map<Io *, Flag *> Owner;
};

TEST_P(SocketTcpTest, ConnectsTransmitsReceivesAndSeesTheFin) {
  Listener L(GetParam());
  EFI_TCP4_OPTION Option{};
  Option.ReceiveBufferSize = 65536;
  Option.SendBufferSize = 65536;
  Option.ConnectionTimeout = 60;
  Option.KeepAliveProbes = 6;
  Option.KeepAliveTime = 7200;
  Option.KeepAliveInterval = 30;
  Option.EnableNagle = TRUE;
  Connect(L, &Option);
  EXPECT_EQ(T.State(), static_cast<UINT32>(Tcp4StateEstablished));

  Io &Tx = NewIo("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(T.Transmit(Tx.AsTransmit()), EFI_SUCCESS);
  PollUntil(T, *FlagOf(Tx));
  EXPECT_EQ(Tx.Token.CompletionToken.Status, EFI_SUCCESS);
  EXPECT_EQ(L.Read(), "GET / HTTP/1.1\r\n\r\n");

  L.Send("hello");
  Io &Rx = NewIo({}, 100);
  ASSERT_EQ(ReceiveOnce(Rx), EFI_SUCCESS);
  EXPECT_EQ(Rx.Received(), "hello");
  // Five bytes complete a receive with room for 100: it does not wait to be filled, and DataLength
  // reports what arrived.
  EXPECT_EQ(Rx.Rx.DataLength, 5u);

  L.Close();
  // The FIN is seen once nothing is left: by GetModeData, then by every receive.
  for (int I = 0; I < 200 && T.State() != Tcp4StateCloseWait; ++I) usleep(1000);
  // The wait above is up to 200 naps of 1 ms with no explicit Poll, so reading the state has to be
  // enough to notice the FIN.
  EXPECT_EQ(T.State(), static_cast<UINT32>(Tcp4StateCloseWait));
  Io &After = NewIo({}, 100);
  EXPECT_EQ(ReceiveOnce(After), EFI_CONNECTION_FIN);
}

TEST_P(SocketTcpTest, AReceivePendingWhenThePeerClosesEndsWithFin) {
  Listener L(GetParam());
  Connect(L);
  Io &Rx = NewIo({}, 100);
  ASSERT_EQ(T.Receive(Rx.AsReceive()), EFI_SUCCESS);
  // Shows that the receive is really waiting before the peer closes; otherwise the test would only
  // repeat the case of a receive issued after the FIN.
  EXPECT_EQ(T.Poll(), EFI_NOT_READY);
  L.Close();
  PollUntil(T, *FlagOf(Rx));
  EXPECT_EQ(Rx.Token.CompletionToken.Status, EFI_CONNECTION_FIN);
}

TEST_P(SocketTcpTest, ReadsAheadAndFillsEachReceiveWithWhatIsThere) {
  Listener L(GetParam());
  Connect(L);
  L.Send("abcdefgh");
  // Gives all eight bytes time to arrive, so the short receives below split data that is already
  // there.
  usleep(20000);
  Io &Small = NewIo({}, 3);
  ASSERT_EQ(ReceiveOnce(Small), EFI_SUCCESS);
  EXPECT_EQ(Small.Received(), "abc");
  // The Io is used a second time, so its flag is cleared by hand; left set, it would pass the
  // first completion off as the second.
  FlagOf(Small)->Signalled = false;
  ASSERT_EQ(ReceiveOnce(Small), EFI_SUCCESS);
  EXPECT_EQ(Small.Received(), "def");
  // The rest of the read-ahead, then what the kernel holds, in one receive.
  L.Send("ijk");
  usleep(20000);
  // Two receives of 3 took "abc" and "def", leaving "gh"; with "ijk" that makes 5 bytes, well
  // under the 100 on offer.
  Io &Large = NewIo({}, 100);
  ASSERT_EQ(ReceiveOnce(Large), EFI_SUCCESS);
  EXPECT_EQ(Large.Received(), "ghijk");
}

TEST_P(SocketTcpTest, ATransmitCompletesOnlyWhenEveryByteIsHandedOver) {
  Listener L(GetParam());
  EFI_TCP4_OPTION Option{};
  Option.SendBufferSize = 4096;
  Connect(L, &Option);
  // 4 << 20 is 4,194,304 bytes, 1024 times the send buffer asked for, so the transmit has to be
  // carried on over many polls.
  std::string Big(4 << 20, '\0');
  // The values run modulo 256 (index 37 gives 259, stored as 3), so neighbouring bytes differ and
  // misplaced data shows up in the comparison.
  for (size_t I = 0; I < Big.size(); ++I) Big[I] = static_cast<char>(I * 7);
  Io &Tx = NewIo(Big);
  ASSERT_EQ(T.Transmit(Tx.AsTransmit()), EFI_SUCCESS);
  std::string Got;
  // Sender and peer share this thread, so polling and reading must alternate: without the reads
  // the buffers would fill and the transmit could not end. The round limit turns a stall into a
  // failure instead of a hang.
  for (int I = 0; I < 100000 && !FlagOf(Tx)->Signalled; ++I) {
    T.Poll();
    if (I % 3 == 0) Got += L.Read(65536, 0);  // the peer drains slowly
  }
  ASSERT_TRUE(FlagOf(Tx)->Signalled);
  EXPECT_EQ(Tx.Token.CompletionToken.Status, EFI_SUCCESS);
  // Completion means the bytes were handed to the kernel, not that the peer has read them, so the
  // rest is collected here. An empty read ends the loop and leaves the size mismatch to the check
  // below.
  while (Got.size() < Big.size()) {
    std::string More = L.Read();
    if (More.empty()) break;
    Got += More;
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 4 MiB strings.
  EXPECT_TRUE(Got == Big) << "received " << Got.size() << " of " << Big.size() << " bytes";
}

TEST_P(SocketTcpTest, AResetEndsPendingReceivesAndTheConnection) {
  Listener L(GetParam());
  Connect(L);
  Io &Rx = NewIo({}, 100);
  ASSERT_EQ(T.Receive(Rx.AsReceive()), EFI_SUCCESS);
  L.Reset();
  PollUntil(T, *FlagOf(Rx));
  EXPECT_EQ(Rx.Token.CompletionToken.Status, EFI_CONNECTION_RESET);
  EXPECT_EQ(T.State(), static_cast<UINT32>(Tcp4StateClosed));
  Io &Late = NewIo("x");
  // The child remembers how the connection ended: a transmit now fails with the reset, whereas a
  // child that was configured but never connected answers EFI_ACCESS_DENIED.
  EXPECT_EQ(T.Transmit(Late.AsTransmit()), EFI_CONNECTION_RESET);
}

TEST_P(SocketTcpTest, AConnectToAClosedPortIsRefused) {
  uint16_t Port;
  {
    // Opened only to obtain a port number that nobody listens on once this scope ends.
    Listener Gone(GetParam());
    Port = Gone.Port();
  }
  ASSERT_EQ(T.Configure(Port), EFI_SUCCESS);
  Flag *F = NewFlag();
  EFI_TCP4_CONNECTION_TOKEN Token{{F->Event, EFI_NOT_READY}};
  // The call itself succeeds; the refusal is delivered through the token.
  ASSERT_EQ(T.Connect(&Token), EFI_SUCCESS);
  PollUntil(T, *F);
  EXPECT_EQ(Token.CompletionToken.Status, EFI_CONNECTION_REFUSED);
  EXPECT_EQ(T.State(), static_cast<UINT32>(Tcp4StateClosed));
}

TEST_P(SocketTcpTest, AnUnansweredConnectEndsAtTheConnectionTimeoutOnVirtualTime) {
  // A listener whose backlog is full drops further handshakes: the connect just waits.
  Listener L(GetParam(), 0);
  int Filler = socket(GetParam() == TcpFamily::V4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
  {
    // This connection is never accepted, so it occupies the listener's queue for the connect under
    // test.
    Tcp Other = NewTcp(*Net, GetParam());
    ASSERT_EQ(Other.Configure(L.Port()), EFI_SUCCESS);
    Flag *F = NewFlag();
    EFI_TCP4_CONNECTION_TOKEN Token{{F->Event, EFI_NOT_READY}};
    ASSERT_EQ(Other.Connect(&Token), EFI_SUCCESS);
    PollUntil(Other, *F);
    ASSERT_EQ(Token.CompletionToken.Status, EFI_SUCCESS);
  }
  close(Filler);
  // Switched only after the filling connection is up and before T connects, so the whole time-out
  // of T is measured on the virtual clock and no real seconds are spent.
  host::net::ClockUseVirtual();
  EFI_TCP4_OPTION Option{};
  Option.ConnectionTimeout = 5;
  ASSERT_EQ(T.Configure(L.Port(), &Option), EFI_SUCCESS);
  Flag *F = NewFlag();
  EFI_TCP4_CONNECTION_TOKEN Token{{F->Event, EFI_NOT_READY}};
  ASSERT_EQ(T.Connect(&Token), EFI_SUCCESS);
  PollUntil(T, *F, 20);
  ASSERT_FALSE(F->Signalled);
  EXPECT_EQ(T.State(), static_cast<UINT32>(Tcp4StateSynSent));
  // The clock counts 10,000,000 units to the second. Four of the five seconds pass here without
  // effect; the one added below reaches the limit exactly and must end the connect.
  host::net::ClockAdvance(4 * 10000000ull);
  T.Poll();
  EXPECT_FALSE(F->Signalled);
  host::net::ClockAdvance(1 * 10000000ull);
  T.Poll();
  ASSERT_TRUE(F->Signalled);
  EXPECT_EQ(Token.CompletionToken.Status, EFI_TIMEOUT);
}

TEST_P(SocketTcpTest, CancelAbortsThePendingTokenOnceAndOnlyOnce) {
  Listener L(GetParam());
  Connect(L);
  Io &Rx = NewIo({}, 100);
  Io &Rx2 = NewIo({}, 100);
  ASSERT_EQ(T.Receive(Rx.AsReceive()), EFI_SUCCESS);
  ASSERT_EQ(T.Receive(Rx2.AsReceive()), EFI_SUCCESS);
  // Cancel signals at once: the caller may close the event right after.
  EXPECT_EQ(T.Cancel(&Rx.Token.CompletionToken), EFI_SUCCESS);
  EXPECT_TRUE(FlagOf(Rx)->Signalled);
  EXPECT_EQ(Rx.Token.CompletionToken.Status, EFI_ABORTED);
  EXPECT_FALSE(FlagOf(Rx2)->Signalled);
  // The first cancel took the token out of the pending set, so the same token is no longer found.
  EXPECT_EQ(T.Cancel(&Rx.Token.CompletionToken), EFI_NOT_FOUND);
  // A null token cancels whatever is still pending, here Rx2 alone.
  EXPECT_EQ(T.Cancel(nullptr), EFI_SUCCESS);
  EXPECT_EQ(Rx2.Token.CompletionToken.Status, EFI_ABORTED);
  // The connection itself is untouched.
  L.Send("still here");
  Io &Rx3 = NewIo({}, 100);
  ASSERT_EQ(ReceiveOnce(Rx3), EFI_SUCCESS);
  EXPECT_EQ(Rx3.Received(), "still here");
}

TEST_P(SocketTcpTest, ConfigureNullAbortsTheConnectionAndResetsTheChild) {
  Listener L(GetParam());
  Connect(L);
  Io &Rx = NewIo({}, 100);
  ASSERT_EQ(T.Receive(Rx.AsReceive()), EFI_SUCCESS);
  ASSERT_EQ(T.Unconfigure(), EFI_SUCCESS);
  // No Poll comes between, so Unconfigure itself must have signalled the pending receive.
  EXPECT_TRUE(FlagOf(Rx)->Signalled);
  EXPECT_EQ(Rx.Token.CompletionToken.Status, EFI_ABORTED);
  EXPECT_EQ(L.PeerState(), -1);
  Io &Late = NewIo({}, 100);
  // EFI_NOT_STARTED, not EFI_ACCESS_DENIED, shows that the configuration is gone as well as the
  // connection.
  EXPECT_EQ(T.Receive(Late.AsReceive()), EFI_NOT_STARTED);
  // Configurable again, and able to connect again.
  Listener L2(GetParam());
  Connect(L2);
}

TEST_P(SocketTcpTest, CloseWithAbortResetsAndAGracefulCloseSendsFin) {
  for (BOOLEAN Abort : {TRUE, FALSE}) {
    Listener L(GetParam());
    Connect(L);
    Io &Rx = NewIo({}, 100);
    // Left pending on purpose: both kinds of close must abort it.
    ASSERT_EQ(T.Receive(Rx.AsReceive()), EFI_SUCCESS);
    Flag *F = NewFlag();
    EFI_TCP4_CLOSE_TOKEN Close{{F->Event, EFI_NOT_READY}, Abort};
    ASSERT_EQ(T.Close(&Close), EFI_SUCCESS);
    // The first close is still in progress, so a second one is refused.
    EXPECT_EQ(T.Close(&Close), EFI_ACCESS_DENIED);
    PollUntil(T, *F);
    EXPECT_EQ(Close.CompletionToken.Status, EFI_SUCCESS);
    EXPECT_EQ(Rx.Token.CompletionToken.Status, EFI_ABORTED);
    // PeerState gives -1 for a reset and 0 for an orderly end of stream, which is how the peer
    // tells the two closes apart.
    EXPECT_EQ(L.PeerState(), Abort ? -1 : 0);
    EXPECT_EQ(T.State(), static_cast<UINT32>(Tcp4StateClosed));
    // The same configuration connects again (the driver re-makes a closed connection).
    Flag *C = NewFlag();
    EFI_TCP4_CONNECTION_TOKEN Token{{C->Event, EFI_NOT_READY}};
    // There is no Configure in between: a close ends the connection but keeps the configuration,
    // unlike Unconfigure.
    ASSERT_EQ(T.Connect(&Token), EFI_SUCCESS);
    PollUntil(T, *C);
    EXPECT_EQ(Token.CompletionToken.Status, EFI_SUCCESS);
    // Needed for the next round, whose Connect configures the child again.
    ASSERT_EQ(T.Unconfigure(), EFI_SUCCESS);
  }
}

TEST_P(SocketTcpTest, ReadsBackTheConfigurationAndItsOptions) {
  Listener L(GetParam());
  EFI_TCP4_OPTION Option{};
  Option.ReceiveBufferSize = 12345;
  Option.ConnectionTimeout = 60;
  Option.KeepAliveTime = 7200;
  Option.EnableWindowScaling = TRUE;
  ASSERT_EQ(T.Configure(L.Port(), &Option), EFI_SUCCESS);
  EFI_TCP4_OPTION Back{};
  if (T.P4 != nullptr) {
    EFI_TCP4_CONFIG_DATA Data{};
    // The caller supplies the storage for the options, so the pointer is set before the call. The
    // check on it further down makes sure that the data was copied there and the pointer was not
    // swapped for another.
    Data.ControlOption = &Back;
    EFI_TCP4_CONNECTION_STATE State;
    ASSERT_EQ(T.P4->GetModeData(T.P4, &State, &Data, nullptr, nullptr, nullptr), EFI_SUCCESS);
    // A child that is configured but not yet connected reports the closed state.
    EXPECT_EQ(State, Tcp4StateClosed);
    EXPECT_EQ(Data.TypeOfService, 8);
    EXPECT_EQ(Data.TimeToLive, 255);
    EXPECT_TRUE(Data.AccessPoint.UseDefaultAddress);
    EXPECT_EQ(Data.AccessPoint.RemoteAddress.Addr[0], 127);
    EXPECT_EQ(Data.AccessPoint.RemotePort, L.Port());
    EXPECT_TRUE(Data.AccessPoint.ActiveFlag);
    EXPECT_EQ(Data.ControlOption, &Back);
  } else {
    EFI_TCP6_CONFIG_DATA Data{};
    Data.ControlOption = &Back;
    EFI_TCP6_CONNECTION_STATE State;
    ASSERT_EQ(T.P6->GetModeData(T.P6, &State, &Data, nullptr, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(State, Tcp6StateClosed);
    EXPECT_EQ(Data.HopLimit, 255);
    // The last byte of the IPv6 loopback address ::1, the counterpart of the leading 127 checked
    // for IPv4.
    EXPECT_EQ(Data.AccessPoint.RemoteAddress.Addr[15], 1);
    EXPECT_EQ(Data.AccessPoint.RemotePort, L.Port());
    EXPECT_EQ(Data.ControlOption, &Back);
  }
  // Both structures start zeroed, so options the test did not set must also come back as zero.
  EXPECT_EQ(std::memcmp(&Back, &Option, sizeof(Option)), 0);
}

TEST_P(SocketTcpTest, RefusesBadCallsWithTheirStatus) {
  Io &Tx = NewIo("x");
  Io &Rx = NewIo({}, 10);
  Flag *F = NewFlag();
  EFI_TCP4_CONNECTION_TOKEN Connect{{F->Event, EFI_NOT_READY}};
  // Not configured yet.
  EXPECT_EQ(T.Connect(&Connect), EFI_NOT_STARTED);
  EXPECT_EQ(T.Transmit(Tx.AsTransmit()), EFI_NOT_STARTED);
  EXPECT_EQ(T.Receive(Rx.AsReceive()), EFI_NOT_STARTED);
  // The same call succeeds on a configured child, even with nothing to cancel; here the missing
  // configuration decides.
  EXPECT_EQ(T.Cancel(nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(T.State(), static_cast<UINT32>(Tcp4StateClosed));
  EXPECT_EQ(T.Configure(0), EFI_INVALID_PARAMETER);  // no remote port
  ASSERT_EQ(T.Configure(80), EFI_SUCCESS);
  EXPECT_EQ(T.Configure(81), EFI_ACCESS_DENIED);  // reset with NULL first
  // Configured, not connected.
  EXPECT_EQ(T.Transmit(Tx.AsTransmit()), EFI_ACCESS_DENIED);
  EXPECT_EQ(T.Receive(Rx.AsReceive()), EFI_ACCESS_DENIED);
  // In this same state a well-formed transmit gets EFI_ACCESS_DENIED, so the arguments are checked
  // before the connection state.
  EXPECT_EQ(T.Transmit(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(T.Connect(nullptr), EFI_INVALID_PARAMETER);
  // Without an event the completion could not be announced, so the token is refused up front.
  EFI_TCP4_CONNECTION_TOKEN NoEvent{{nullptr, EFI_NOT_READY}};
  EXPECT_EQ(T.Connect(&NoEvent), EFI_INVALID_PARAMETER);
  // Called to fill in the request, which is then spoiled: 11 bytes claimed for a 10-byte buffer.
  // The token is passed directly below so that the altered length is the one seen.
  Rx.AsReceive();
  Rx.Rx.DataLength = 11;  // not the sum of the fragments
  EXPECT_EQ(T.Receive(&Rx.Token), EFI_INVALID_PARAMETER);
  Tx.AsTransmit();
  Tx.Tx.FragmentCount = 0;
  EXPECT_EQ(T.Transmit(&Tx.Token), EFI_INVALID_PARAMETER);
  // A refused receive was never queued, so there is nothing to cancel.
  EXPECT_EQ(T.Cancel(&Rx.Token.CompletionToken), EFI_NOT_FOUND);
  ASSERT_EQ(T.Unconfigure(), EFI_SUCCESS);
  // Passive opens are not offered.
  if (T.P4 != nullptr) {
    // ActiveFlag stays zero, which is what asks for a passive open.
    EFI_TCP4_CONFIG_DATA Passive{};
    Passive.AccessPoint.UseDefaultAddress = TRUE;
    Passive.AccessPoint.StationPort = 8080;
    EXPECT_EQ(T.P4->Configure(T.P4, &Passive), EFI_UNSUPPORTED);
  } else {
    EFI_TCP6_CONFIG_DATA Passive{};
    Passive.AccessPoint.StationPort = 8080;
    EXPECT_EQ(T.P6->Configure(T.P6, &Passive), EFI_UNSUPPORTED);
  }
  EXPECT_EQ(T.Poll(), EFI_NOT_READY);
}

TEST_P(SocketTcpTest, TheLoopbackGuardRefusesOtherRemotes) {
  if (T.P4 == nullptr) GTEST_SKIP() << "one family shows it";
  EFI_TCP4_CONFIG_DATA Data{};
  // The protocol is called directly because the Configure helper takes a port and no remote
  // address.
  Data.AccessPoint.UseDefaultAddress = TRUE;
  Data.AccessPoint.RemoteAddress = {{192, 0, 2, 1}};  // documentation range
  Data.AccessPoint.RemotePort = 80;
  Data.AccessPoint.ActiveFlag = TRUE;
  ASSERT_EQ(T.P4->Configure(T.P4, &Data), EFI_SUCCESS);
  Flag *F = NewFlag();
  EFI_TCP4_CONNECTION_TOKEN Token{{F->Event, EFI_NOT_READY}};
  // Configure and Connect both accept the address; the guard's refusal arrives through the token.
  ASSERT_EQ(T.Connect(&Token), EFI_SUCCESS);
  PollUntil(T, *F);
  EXPECT_EQ(Token.CompletionToken.Status, EFI_NETWORK_UNREACHABLE);
}

TEST_P(SocketTcpTest, BindsTheStationPortWhenGiven) {
  Listener L(GetParam());
  Listener Spare(GetParam());  // a port known to be free once this closes
  uint16_t Station = Spare.Port();
  close(Spare.ListenFd());
  Tcp Other = NewTcp(*Net, GetParam());
  // The station port is claimed by Configure, not by Connect: the second child is refused below
  // although neither has connected.
  ASSERT_EQ(T.Configure(L.Port(), nullptr, Station), EFI_SUCCESS);
  ASSERT_EQ(Other.Configure(L.Port(), nullptr, Station), EFI_ACCESS_DENIED);
}

INSTANTIATE_TEST_SUITE_P(Families, SocketTcpTest, ::testing::Values(TcpFamily::V4, TcpFamily::V6),
                         [](const auto &Info) {
                           // Gives the runs readable suffixes, such as
                           // Families/SocketTcpTest.BindsTheStationPortWhenGiven/Tcp6.
                           return Info.param == TcpFamily::V4 ? "Tcp4" : "Tcp6";
                         });

// Kept apart from SocketTcpTest, whose SetUp already installs a network and makes a child: these
// tests install their own and count children from zero.
class SocketNetworkTest : public NetTest {};

TEST_F(SocketNetworkTest, ServiceBindingsMakeAndDestroyChildren) {
  host::net::SocketNetwork Net;
  ASSERT_EQ(Net.Install(), EFI_SUCCESS);
  EXPECT_EQ(Net.Install(), EFI_ALREADY_STARTED);
  EFI_SERVICE_BINDING_PROTOCOL *Sb4 = Binding(Net.Controller(), TcpFamily::V4);
  EFI_SERVICE_BINDING_PROTOCOL *Sb6 = Binding(Net.Controller(), TcpFamily::V6);
  ASSERT_NE(Sb4, nullptr);
  ASSERT_NE(Sb6, nullptr);
  EFI_HANDLE A = nullptr, B = nullptr;
  ASSERT_EQ(Sb4->CreateChild(Sb4, &A), EFI_SUCCESS);
  ASSERT_EQ(Sb6->CreateChild(Sb6, &B), EFI_SUCCESS);
  EXPECT_EQ(Sb4->CreateChild(Sb4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Net.LiveChildren(), 2u);
  EXPECT_EQ(Net.LiveChildren(TcpFamily::V6), 1u);
  // The refusal must leave B alone; it is the one child still counted after A is destroyed.
  EXPECT_EQ(Sb4->DestroyChild(Sb4, B), EFI_UNSUPPORTED);  // not a TCP4 child
  EXPECT_EQ(Sb4->DestroyChild(Sb4, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Sb4->DestroyChild(Sb4, A), EFI_SUCCESS);
  EXPECT_EQ(Sb4->DestroyChild(Sb4, A), EFI_UNSUPPORTED);
  void *Gone = nullptr;
  // Destroying the child removed the last protocol from its handle, so the handle itself no longer
  // exists and counts as a bad parameter.
  EXPECT_EQ(Bs()->HandleProtocol(A, &gEfiTcp4ProtocolGuid, &Gone), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Net.LiveChildren(), 1u);
  // Uninstall takes the remaining child with it.
  EFI_HANDLE Controller = Net.Controller();
  ASSERT_EQ(Net.Uninstall(), EFI_SUCCESS);
  EXPECT_EQ(Net.LiveChildren(), 0u);
  EXPECT_EQ(Net.Controller(), nullptr);
  EXPECT_TRUE(
      EFI_ERROR(Bs()->HandleProtocol(Controller, &gEfiTcp4ServiceBindingProtocolGuid, &Gone)));
}

TEST_F(SocketNetworkTest, AChildHeldByADriverIsNotDestroyedUntilTheDriverLetsGo) {
  host::net::SocketNetwork Net;
  ASSERT_EQ(Net.Install(), EFI_SUCCESS);
  // An agent with no driver binding: the database cannot make it let go by itself.
  static EFI_GUID kAgentGuid = {0x1d2c3b4a, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  static int AgentInterface;
  EFI_HANDLE Agent = nullptr;
  ASSERT_EQ(
      Bs()->InstallProtocolInterface(&Agent, &kAgentGuid, EFI_NATIVE_INTERFACE, &AgentInterface),
      EFI_SUCCESS);
  // Either way of opening must hold the child. Each round ends with no children, so the count of 1
  // below holds in both.
  for (UINT32 Attribute : {EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER}) {
    SCOPED_TRACE(Attribute);
    Tcp Child = NewTcp(Net, TcpFamily::V4);
    ASSERT_TRUE(Child);
    void *Interface = nullptr;
    ASSERT_EQ(Bs()->OpenProtocol(Child.Handle, &gEfiTcp4ProtocolGuid, &Interface, Agent,
                                 Net.Controller(), Attribute),
              EFI_SUCCESS);
    EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding(Net.Controller(), TcpFamily::V4);
    // Destroying the child means uninstalling its protocol, which the open by the agent prevents.
    EXPECT_EQ(Sb->DestroyChild(Sb, Child.Handle), EFI_ACCESS_DENIED);
    EXPECT_EQ(Net.LiveChildren(), 1u);
    // A refused destroy must not leave the child half torn down, so it is put to use here.
    EXPECT_EQ(Child.Configure(80), EFI_SUCCESS);  // still alive and usable
    // The open is identified by agent and controller together, so both must match those given to
    // OpenProtocol.
    ASSERT_EQ(Bs()->CloseProtocol(Child.Handle, &gEfiTcp4ProtocolGuid, Agent, Net.Controller()),
              EFI_SUCCESS);
    EXPECT_EQ(Sb->DestroyChild(Sb, Child.Handle), EFI_SUCCESS);
    EXPECT_EQ(Net.LiveChildren(), 0u);
  }
  ASSERT_EQ(Bs()->UninstallProtocolInterface(Agent, &kAgentGuid, &AgentInterface), EFI_SUCCESS);
}

}  // namespace
}  // namespace quilvane::test
