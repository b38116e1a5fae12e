// Cancel and Poll on the simulated network.
#include "tests/integration/http_driver.h"

namespace quilvane::test {
namespace {

using host::net::kSimMillisecond;

// Checks what Cancel and Poll answer, and what becomes of tokens that are waiting, queued,
// cancelled or already completed. Each test that connects scripts the peer first, sends a GET or a
// request token, then posts response tokens and polls the child until their events fire. Stalls in
// the script leave a receive pending, because nothing but polling moves the exchange on.
constexpr char kUrl[] = "http://127.0.0.1/";

class HttpCancelPoll : public HttpSimFixture {};

// The fixture has configured the child, but no request has connected it. A null child is told
// apart from one that has not started.
TEST_F(HttpCancelPoll, NotStartedBeforeTheFirstConnection) {
  EXPECT_EQ(Http->Poll(Http), EFI_NOT_STARTED);
  EXPECT_EQ(Http->Cancel(Http, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Http->Poll(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Http->Cancel(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// The 8-byte body comes in two halves. The header call's 4-byte buffer takes "abcd", so the body
// receive posted next has nothing to read and stays pending for Cancel to abort.
TEST_F(HttpCancelPoll, CancelOfAPostedBodyReceiveCompletesItAsAborted) {
  auto &Peer = Sim().Accept();
  Peer.AwaitRequest().Respond("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nabcd");
  Peer.Stall(50 * kSimMillisecond).Respond("efgh");
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  CallerToken &Head = NewResponse("head", 4);
  ASSERT_EQ(Http->Response(Http, &Head.Token), EFI_SUCCESS);
  ASSERT_TRUE(Head.Done);
  EXPECT_EQ(Head.Delivered(), "abcd");
  Head.TakeHeaders();

  CallerToken &Piece = NewResponse("piece", 4, false);
  ASSERT_EQ(Http->Response(Http, &Piece.Token), EFI_SUCCESS);
  EXPECT_FALSE(Piece.Done) << "its receive waits for the server";
  EXPECT_EQ(Http->Cancel(Http, &Piece.Token), EFI_SUCCESS);
  // The low poll bound makes the test fail if the abort is not delivered promptly.
  ASSERT_TRUE(PollUntil(Piece, 10));
  EXPECT_EQ(Piece.Token.Status, EFI_ABORTED);
  EXPECT_EQ(Instance->PendingResponses.Count, 0u);
  EXPECT_EQ(Http->Cancel(Http, &Piece.Token), EFI_NOT_FOUND) << "already completed";

  // The body goes on with the next call.
  CallerToken &Rest = NewResponse("rest", 4, false);
  // Getting "efgh" shows that the aborted receive neither consumed nor lost bytes and that the
  // connection survived.
  ASSERT_EQ(Http->Response(Http, &Rest.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(Rest));
  EXPECT_EQ(Rest.Delivered(), "efgh");
}

// Tokens queued behind a body receive that ends in failure are served in turn: none waits for
// a completion that can no longer come.
TEST_F(HttpCancelPoll, TokensQueuedBehindAFailedBodyReceiveAreServed) {
  auto &Peer = Sim().Accept();
  Peer.AwaitRequest().Respond("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nabcd");
  Peer.Stall(50 * kSimMillisecond).Respond("efgh");
  Peer.Stall(50 * kSimMillisecond).Fin();
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  CallerToken &Head = NewResponse("head", 4);
  ASSERT_EQ(Http->Response(Http, &Head.Token), EFI_SUCCESS);
  ASSERT_TRUE(Head.Done);
  Head.TakeHeaders();

  // Cancelled: the one behind it takes the next bytes.
  CallerToken &Cancelled = NewResponse("cancelled", 4, false);
  CallerToken &Next = NewResponse("next", 4, false);
  ASSERT_EQ(Http->Response(Http, &Cancelled.Token), EFI_SUCCESS);
  ASSERT_EQ(Http->Response(Http, &Next.Token), EFI_SUCCESS);
  EXPECT_EQ(Http->Cancel(Http, &Cancelled.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(Cancelled, 10));
  EXPECT_EQ(Cancelled.Token.Status, EFI_ABORTED);
  ASSERT_TRUE(PollUntil(Next));
  EXPECT_EQ(Next.Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Next.Delivered(), "efgh");

  // The server goes away mid-body: the posted receive and the token behind it both end.
  CallerToken &Cut = NewResponse("cut", 4, false);
  CallerToken &Behind = NewResponse("behind", 4, false);
  ASSERT_EQ(Http->Response(Http, &Cut.Token), EFI_SUCCESS);
  ASSERT_EQ(Http->Response(Http, &Behind.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(Cut));
  EXPECT_EQ(Cut.Token.Status, EFI_CONNECTION_FIN);
  ASSERT_TRUE(PollUntil(Behind, 10));
  EXPECT_EQ(Behind.Token.Status, EFI_CONNECTION_FIN);
  EXPECT_EQ(Instance->PendingResponses.Count, 0u);
}

TEST_F(HttpCancelPoll, CancelOfARequestAbortsNothing) {
  auto &Peer = Sim().Accept();
  // Taking four bytes per poll keeps the request in transmission after Request returns, so Cancel
  // meets a token still in flight.
  Peer.TakePerPoll(4);
  Peer.Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  CallerToken &Req = NewRequest("req", HttpMethodGet, kUrl);
  ASSERT_EQ(Http->Request(Http, &Req.Token), EFI_SUCCESS);
  ASSERT_FALSE(Req.Done);
  EXPECT_EQ(Http->Cancel(Http, &Req.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(Req));
  EXPECT_EQ(Req.Token.Status, EFI_SUCCESS) << "the token completes with its transmission";
  EXPECT_EQ(ReadResponse().Status, EFI_SUCCESS);

  // This token was never passed to Response, so there is nothing to find, while a null token
  // succeeds even with nothing pending.
  CallerToken &Stranger = NewResponse("stranger", 4);
  EXPECT_EQ(Http->Cancel(Http, &Stranger.Token), EFI_NOT_FOUND);
  EXPECT_EQ(Http->Cancel(Http, nullptr), EFI_SUCCESS);
}

// A body receive completes only when a dispatch runs its completion work, and Poll answers
// with what the TCP protocol's Poll answered.
TEST_F(HttpCancelPoll, BodyCompletesAtTheNextPollWhichReturnsTheTcpStatus) {
  auto &Peer = Sim().Accept();
  // The header block arrives without body bytes, so the header call stays pending until "xyz"
  // follows.
  Peer.AwaitRequest().Respond("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
  Peer.Stall(5 * kSimMillisecond).Respond("xyz");
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  CallerToken &Head = NewResponse("head", 8);
  ASSERT_EQ(Http->Response(Http, &Head.Token), EFI_SUCCESS);
  size_t Polls = 0;
  EFI_STATUS Last = EFI_SUCCESS;
  // The loop is written out, not left to PollUntil, because the status of the last Poll is
  // checked; the cap turns a lost completion into a failure, not a hang.
  while (!Head.Done && Polls < 1000) {
    Last = Http->Poll(Http);
    Polls++;
  }
  ASSERT_TRUE(Head.Done);
  EXPECT_EQ(Last, EFI_SUCCESS) << "the Poll that moved the bytes";
  EXPECT_GT(Polls, 1u);
  EXPECT_EQ(Head.Delivered(), "xyz");
  Head.TakeHeaders();
  EXPECT_EQ(Http->Poll(Http), EFI_NOT_READY) << "nothing pending at TCP";
}

}  // namespace
}  // namespace quilvane::test
