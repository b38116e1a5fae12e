// The simulated TCP: scripted peers, exact wire records, virtual time.
#include <map>

#include "host/net/clock.h"
#include "host/net/sim_network.h"
#include "tests/host/net_fixture.h"

namespace quilvane::test {
namespace {

using host::net::kSimMillisecond;
using host::net::kSimSecond;
using host::net::SimNetwork;
using host::net::SimPeer;
using host::net::SimVerdict;
using host::net::TcpFamily;

// Gives each test a fresh simulated network with one IPv4 child, T, configured for port 80 but not
// connected. Tests script peers on Sim first and then drive T through the helpers, which post a
// token and poll until its event fires. Idle polls also move the virtual clock, so poll counts and
// elapsed times can be checked exactly.
class SimTcpTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    Sim = std::make_unique<SimNetwork>();
    ASSERT_EQ(Sim->Install(), EFI_SUCCESS);
    T = NewTcp(*Sim, TcpFamily::V4);
    ASSERT_TRUE(T);
    ASSERT_EQ(T.Configure(80), EFI_SUCCESS);
  }
  void TearDown() override {
    // The network goes before the base fixture is torn down, the reverse of the order in SetUp.
    Sim.reset();
    NetTest::TearDown();
  }

  // Connects and returns the token's status.
  EFI_STATUS Connect(Tcp &Child, int *Polls = nullptr) {
    Flag *F = NewFlag();
    EFI_TCP4_CONNECTION_TOKEN Token{{F->Event, EFI_NOT_READY}};
    EFI_STATUS Status = Child.Connect(&Token);
    if (EFI_ERROR(Status)) return Status;
    // The limit is far above the default 5000 because idle polls stand for virtual time. If it
    // runs out with the token still pending, the result is EFI_NOT_READY. If the call itself
    // failed, *Polls was left untouched.
    int Made = PollUntil(Child, *F, 1000000);
    if (Polls != nullptr) *Polls = Made;
    return F->Signalled ? Token.CompletionToken.Status : EFI_NOT_READY;
  }
  EFI_STATUS Send(const std::string &Bytes) {
    Flag *F = NewFlag();
    Io Tx(F, Bytes);
    EFI_STATUS Status = T.Transmit(Tx.AsTransmit());
    if (EFI_ERROR(Status)) return Status;
    PollUntil(T, *F);
    return Tx.Token.CompletionToken.Status;
  }
  // One receive of up to Capacity bytes; Out gets what was placed.
  EFI_STATUS ReceiveOnce(size_t Capacity, std::string *Out, int *Polls = nullptr) {
    Flag *F = NewFlag();
    Io Rx(F, {}, Capacity);
    EFI_STATUS Status = T.Receive(Rx.AsReceive());
    if (EFI_ERROR(Status)) return Status;
    int Made = PollUntil(T, *F, 1000000);
    if (Polls != nullptr) *Polls = Made;
    if (!F->Signalled) return EFI_NOT_READY;
    if (Out != nullptr) *Out = Rx.Received();
    return Rx.Token.CompletionToken.Status;
  }
  // Receives until an error; returns the pieces and leaves the error in *End.
  std::vector<std::string> ReceiveAll(size_t Capacity, EFI_STATUS *End) {
    // A token that never completes comes back from ReceiveOnce as EFI_NOT_READY and ends the loop
    // as well, so a silent peer can't hang the test. The piece of the failing receive is dropped.
    std::vector<std::string> Pieces;
    for (;;) {
      std::string Piece;
      *End = ReceiveOnce(Capacity, &Piece);
      if (*End != EFI_SUCCESS) return Pieces;
      Pieces.push_back(Piece);
    }
  }

  std::unique_ptr<SimNetwork> Sim;
  Tcp T;
};

const char kRequest[] = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(SimTcpTest, AnswersTheRequestInTheScriptedSegmentsThenFins) {
  // The last segment size repeats until the text is used up: the 17 bytes go out as 5, 3, 3, 3 and
  // 3. The receives of ReceiveAll have room for 100 bytes yet get one segment each, so segments
  // are not merged.
  SimPeer &Peer = Sim->Accept().AwaitRequest().Respond("HTTP/1.1 200 OK\r\n", {5, 3}).Fin();
  ASSERT_EQ(Connect(T), EFI_SUCCESS);
  EXPECT_TRUE(Peer.Connected());
  EXPECT_EQ(Peer.RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(Peer.RemotePort(), 80);

  // Nothing is answered before the whole request is there.
  ASSERT_EQ(Send("GET /a HTTP/1.1\r\n"), EFI_SUCCESS);
  Flag *F = NewFlag();
  Io Early(F, {}, 100);
  ASSERT_EQ(T.Receive(Early.AsReceive()), EFI_SUCCESS);
  PollUntil(T, *F, 50);
  EXPECT_FALSE(F->Signalled);
  // Withdraws the receive that is still posted, so that the segments go to the tokens of
  // ReceiveAll and Early can't take the first one.
  ASSERT_EQ(T.Cancel(&Early.Token.CompletionToken), EFI_SUCCESS);
  ASSERT_EQ(Send("Host: x\r\n\r\n"), EFI_SUCCESS);
  EXPECT_EQ(Peer.Sent(), kRequest);
  EXPECT_EQ(Peer.RequestsSent(), 1u);

  EFI_STATUS End;
  std::vector<std::string> Pieces = ReceiveAll(100, &End);
  EXPECT_EQ(Pieces, (std::vector<std::string>{"HTTP/", "1.1", " 20", "0 O", "K\r\n"}));
  EXPECT_EQ(End, EFI_CONNECTION_FIN);
  EXPECT_EQ(T.State(), static_cast<UINT32>(Tcp4StateCloseWait));
}

TEST_F(SimTcpTest, ASegmentLargerThanTheReceiveIsReadInPieces) {
  Sim->Accept().Respond("abcdefg").Fin();
  ASSERT_EQ(Connect(T), EFI_SUCCESS);
  EFI_STATUS End;
  // The seven bytes come as 3, 3 and 1: what a receive leaves of a segment waits for the next one,
  // and the FIN is reported only after the last byte.
  EXPECT_EQ(ReceiveAll(3, &End), (std::vector<std::string>{"abc", "def", "g"}));
  EXPECT_EQ(End, EFI_CONNECTION_FIN);
}

TEST_F(SimTcpTest, CloseWaitIsReportedRightAfterAScriptedFinWithoutAReceive) {
  Sim->Accept().AwaitBytes(3).Fin();
  ASSERT_EQ(Connect(T), EFI_SUCCESS);
  EXPECT_EQ(T.State(), static_cast<UINT32>(Tcp4StateEstablished));
  ASSERT_EQ(Send("abc"), EFI_SUCCESS);
  // No receive has been posted at this point, so the state has to follow the peer's FIN on its own
  // once the three bytes are out.
  EXPECT_EQ(T.State(), static_cast<UINT32>(Tcp4StateCloseWait));
  // A receive with nothing left is refused at once.
  std::string Piece;
  EXPECT_EQ(ReceiveOnce(10, &Piece), EFI_CONNECTION_FIN);
}

TEST_F(SimTcpTest, AResetAtAChosenPointEndsTheConnection) {
  SimPeer &Peer = Sim->Accept().Respond("par").Reset();
  ASSERT_EQ(Connect(T), EFI_SUCCESS);
  EFI_STATUS End;
  EXPECT_EQ(ReceiveAll(100, &End), std::vector<std::string>{"par"});
  EXPECT_EQ(End, EFI_CONNECTION_RESET);
  EXPECT_EQ(T.State(), static_cast<UINT32>(Tcp4StateClosed));
  EXPECT_FALSE(Peer.DriverReset());  // the peer reset, not the driver
  EXPECT_EQ(Send("x"), EFI_CONNECTION_RESET);
}

TEST_F(SimTcpTest, RefusedAndStalledConnectsEndAsScripted) {
  Sim->Refuse();
  EXPECT_EQ(Connect(T), EFI_CONNECTION_REFUSED);

  // A stalled connect ends at the ConnectionTimeout, after a known number of polls.
  ASSERT_EQ(T.Unconfigure(), EFI_SUCCESS);
  EFI_TCP4_OPTION Option{};
  Option.ConnectionTimeout = 2;
  ASSERT_EQ(T.Configure(80, &Option), EFI_SUCCESS);
  Sim->Stall();
  int Polls = 0;
  uint64_t Start = host::net::ClockNow();
  EXPECT_EQ(Connect(T, &Polls), EFI_TIMEOUT);
  // ConnectionTimeout counts seconds, so two virtual seconds divided by the poll step give the
  // number of polls. With a step of one millisecond, which the 50 polls of the delayed accept
  // below imply, that is 2000.
  EXPECT_EQ(Polls, static_cast<int>(2 * kSimSecond / Sim->PollStep()));
  EXPECT_EQ(host::net::ClockNow() - Start, 2 * kSimSecond);
  EXPECT_EQ(Sim->ConnectAttempts(), 2u);
  EXPECT_EQ(Sim->ConnectionsMade(), 0u);
}

TEST_F(SimTcpTest, AnAcceptCanBeDelayedOnTheVirtualClock) {
  Sim->Accept(50 * kSimMillisecond);
  int Polls = 0;
  EXPECT_EQ(Connect(T, &Polls), EFI_SUCCESS);
  EXPECT_EQ(Polls, 50);
}

TEST_F(SimTcpTest, AStallStepHoldsTheAnswerForItsVirtualTime) {
  Sim->Accept().Stall(kSimSecond).Respond("late");
  ASSERT_EQ(Connect(T), EFI_SUCCESS);
  std::string Piece;
  int Polls = 0;
  uint64_t Start = host::net::ClockNow();
  ASSERT_EQ(ReceiveOnce(10, &Piece, &Polls), EFI_SUCCESS);
  EXPECT_EQ(Piece, "late");
  EXPECT_EQ(host::net::ClockNow() - Start, kSimSecond);
  // The first poll after the receive was posted only looks; each later one moves the clock.
  EXPECT_EQ(Polls, static_cast<int>(kSimSecond / Sim->PollStep()) + 1);
}

TEST_F(SimTcpTest, PipelinedRequestsAndBodiesAreEachAwaitedOnce) {
  std::string Post = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
  SimPeer &Peer = Sim->Accept().Reply("one").Reply("two");
  ASSERT_EQ(Connect(T), EFI_SUCCESS);
  // Holds back the last two body bytes, so the peer has the full header but only "bo" of the four
  // bytes announced by Content-Length.
  ASSERT_EQ(Send(Post.substr(0, Post.size() - 2)), EFI_SUCCESS);
  std::string Piece;
  Flag *F = NewFlag();
  Io Rx(F, {}, 10);
  ASSERT_EQ(T.Receive(Rx.AsReceive()), EFI_SUCCESS);
  PollUntil(T, *F, 20);
  EXPECT_FALSE(F->Signalled);  // the body is not all there yet
  // One send finishes the first request and carries the whole second one. The posted receive gets
  // only "one", and "two" then needs no further send.
  ASSERT_EQ(Send(Post.substr(Post.size() - 2) + kRequest), EFI_SUCCESS);
  PollUntil(T, *F);
  EXPECT_EQ(Rx.Received(), "one");
  ASSERT_EQ(ReceiveOnce(10, &Piece), EFI_SUCCESS);
  EXPECT_EQ(Piece, "two");
  EXPECT_EQ(Peer.Sent(), Post + kRequest);
  EXPECT_EQ(Peer.RequestsSent(), 2u);
  EXPECT_TRUE(Peer.ScriptDone());
}

TEST_F(SimTcpTest, ATransmitTakenInPartsCompletesWithItsLastByte) {
  SimPeer &Peer = Sim->Accept().TakePerPoll(3);
  ASSERT_EQ(Connect(T), EFI_SUCCESS);
  Flag *F = NewFlag();
  Io Tx(F, "0123456789");
  ASSERT_EQ(T.Transmit(Tx.AsTransmit()), EFI_SUCCESS);
  // Ten bytes at three per poll go as 3, 3, 3 and 1, hence four polls. Had Transmit itself moved a
  // share, three would be enough.
  EXPECT_EQ(PollUntil(T, *F), 4);
  EXPECT_EQ(Peer.Sent(), "0123456789");
}

// Queued transmits go out together: a poll's share may end inside any of them, and each one
// completes, in order, with its last byte.
TEST_F(SimTcpTest, QueuedTransmitsGoOutTogetherAndCompleteInOrder) {
  SimPeer &Peer = Sim->Accept().TakePerPoll(5);
  ASSERT_EQ(Connect(T), EFI_SUCCESS);
  Flag *First = NewFlag();
  Flag *Second = NewFlag();
  Flag *Third = NewFlag();
  Io A(First, "abc"), B(Second, "defgh"), C(Third, "ij");
  ASSERT_EQ(T.Transmit(A.AsTransmit()), EFI_SUCCESS);
  ASSERT_EQ(T.Transmit(B.AsTransmit()), EFI_SUCCESS);
  ASSERT_EQ(T.Transmit(C.AsTransmit()), EFI_SUCCESS);
  // The three texts make ten bytes. The first poll takes "abc" and two bytes of "defgh", the
  // second takes the other three and "ij", so B completes one poll after its first byte left.
  T.Poll();
  EXPECT_EQ(Peer.Sent(), "abcde");
  EXPECT_TRUE(First->Signalled);
  EXPECT_FALSE(Second->Signalled);
  T.Poll();
  EXPECT_EQ(Peer.Sent(), "abcdefghij");
  EXPECT_TRUE(Second->Signalled);
  EXPECT_TRUE(Third->Signalled);
  EXPECT_EQ(C.Token.CompletionToken.Status, EFI_SUCCESS);
}

TEST_F(SimTcpTest, ReconnectsGoToNewPeersAndTheDriversCloseIsSeen) {
  int Made = 0;
  // The callback scripts the new peer at each connect, so the rounds answer "r0" and "r1". T is
  // closed and connected again without a new Configure.
  Sim->OnConnect([&Made](SimPeer &Peer) {
    Peer.AwaitRequest().Respond("r" + std::to_string(Made++));
    return SimVerdict::Accept;
  });
  for (int Round = 0; Round < 2; ++Round) {
    ASSERT_EQ(Connect(T), EFI_SUCCESS);
    ASSERT_EQ(Send(kRequest), EFI_SUCCESS);
    std::string Piece;
    ASSERT_EQ(ReceiveOnce(10, &Piece), EFI_SUCCESS);
    EXPECT_EQ(Piece, "r" + std::to_string(Round));
    Flag *F = NewFlag();
    // The second member is AbortOnClose: the first round aborts, which the peer sees as a reset,
    // and the second closes in order.
    EFI_TCP4_CLOSE_TOKEN Close{{F->Event, EFI_NOT_READY}, Round == 0 ? TRUE : FALSE};
    ASSERT_EQ(T.Close(&Close), EFI_SUCCESS);
    PollUntil(T, *F);
    EXPECT_EQ(Close.CompletionToken.Status, EFI_SUCCESS);
  }
  ASSERT_EQ(Sim->ConnectionsMade(), 2u);
  EXPECT_TRUE(Sim->Peer(0).DriverReset());
  EXPECT_FALSE(Sim->Peer(0).DriverClosed());
  EXPECT_TRUE(Sim->Peer(1).DriverClosed());
  EXPECT_FALSE(Sim->Peer(1).Connected());
  EXPECT_EQ(Sim->AllSent(), std::string(kRequest) + kRequest);
}

TEST_F(SimTcpTest, UnplannedConnectsAreRefusedAndTcp6PeersSeeTheirAddress) {
  EXPECT_EQ(Connect(T), EFI_CONNECTION_REFUSED);
  Tcp Six = NewTcp(*Sim, TcpFamily::V6);
  ASSERT_EQ(Six.Configure(443), EFI_SUCCESS);
  // Nothing is sent on this connection, so the script stays at AwaitBytes; the test looks only at
  // what the peer knows of the driver's target.
  SimPeer &Peer = Sim->Accept().AwaitBytes(2).Respond("ok").Fin();
  ASSERT_EQ(Connect(Six), EFI_SUCCESS);
  EXPECT_EQ(Peer.RemoteAddress(), "::1");
  EXPECT_EQ(Peer.Family(), TcpFamily::V6);
  EXPECT_EQ(Peer.RemotePort(), 443);
}

TEST_F(SimTcpTest, PollReportsWhetherAnythingMoved) {
  Sim->Accept().Respond("z");
  EXPECT_EQ(T.Poll(), EFI_NOT_READY);
  Flag *F = NewFlag();
  EFI_TCP4_CONNECTION_TOKEN Token{{F->Event, EFI_NOT_READY}};
  ASSERT_EQ(T.Connect(&Token), EFI_SUCCESS);
  EXPECT_EQ(T.Poll(), EFI_SUCCESS);
  // The connect's completion counted as movement. This poll has nothing to report although "z" is
  // scripted, because no receive is posted.
  EXPECT_EQ(T.Poll(), EFI_NOT_READY);
  // Idle polls move the virtual clock by exactly one step each.
  uint64_t Before = host::net::ClockNow();
  T.Poll();
  EXPECT_EQ(host::net::ClockNow() - Before, Sim->PollStep());
}

}  // namespace
}  // namespace quilvane::test
