// Requests queued behind a transmission in flight that cannot go out when their turn comes:
// each one's token still completes, with the reason, and the queue moves on past it.
#include "tests/integration/http_driver.h"

namespace quilvane::test {
namespace {

class QueuedRequestFailure : public HttpSimFixture {};

TEST_F(QueuedRequestFailure, QueuedRequestThatCannotBeBuiltFailsAndTheNextStillGoes) {
  auto &Peer = Sim().Accept();
  Peer.TakePerPoll(4);
  Peer.AwaitRequest().AwaitRequest().Respond(
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA"
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nC");
  CallerToken &A = NewRequest("req a", HttpMethodGet, "http://127.0.0.1/a");
  CallerToken &B = NewRequest("req b", HttpMethodGet, "http://127.0.0.1/b");
  B.Message.HeaderCount = 0;  // refused by the message builder, but only when its turn comes
  B.Message.Headers = nullptr;
  CallerToken &C = NewRequest("req c", HttpMethodGet, "http://127.0.0.1/c");
  ASSERT_EQ(Http->Request(Http, &A.Token), EFI_SUCCESS);
  ASSERT_FALSE(A.Done);
  ASSERT_EQ(Http->Request(Http, &B.Token), EFI_SUCCESS);
  ASSERT_EQ(Http->Request(Http, &C.Token), EFI_SUCCESS);

  ASSERT_TRUE(PollUntil(C));
  ASSERT_TRUE(B.Done) << "an accepted token is always completed";
  EXPECT_EQ(B.Token.Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(C.Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"req a", "req b", "req c"}));
  EXPECT_EQ(Sim().Peer(0).Sent(),
            "GET /a HTTP/1.1\r\nHost: server\r\n\r\n"
            "GET /c HTTP/1.1\r\nHost: server\r\n\r\n");
  EXPECT_EQ(Instance->PendingRequests.Count, 2u) << "the failed request waits for no response";
  EXPECT_EQ(ReadResponse().Body, "A");
  EXPECT_EQ(ReadResponse().Body, "C");
  EXPECT_EQ(Instance->PendingRequests.Count, 0u);
}

TEST_F(QueuedRequestFailure, QueuedRequestBehindATransmissionCutByAResetFailsWithTheRefusal) {
  auto &Peer = Sim().Accept();
  Peer.TakePerPoll(4);
  // The reset comes with the caller's first poll, after both requests were taken (the peer
  // takes 4 bytes a poll): sooner, an interrupt between the two calls could end the connection
  // before the second request was queued behind it.
  Peer.AwaitBytes(8).Reset();
  CallerToken &A = NewRequest("req a", HttpMethodGet, "http://127.0.0.1/a");
  CallerToken &B = NewRequest("req b", HttpMethodGet, "http://127.0.0.1/b");
  ASSERT_EQ(Http->Request(Http, &A.Token), EFI_SUCCESS);
  ASSERT_EQ(Http->Request(Http, &B.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(B, 1000)) << "the queued request must not wait for ever";
  EXPECT_TRUE(A.Done);
  EXPECT_EQ(A.Token.Status, EFI_CONNECTION_RESET);
  EXPECT_EQ(B.Token.Status, EFI_CONNECTION_RESET);
  EXPECT_EQ(Log, (std::vector<std::string>{"req a", "req b"}));
  EXPECT_EQ(Instance->PendingRequests.Count, 1u) << "only the request that went out";
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

// A request for another server drops the connection: a request still queued for the old one
// must not go out on the new connection, to a server it was never meant for.
TEST_F(QueuedRequestFailure, QueuedRequestOfADroppedConnectionIsAbortedNotSentElsewhere) {
  auto &Old = Sim().Accept();
  Old.TakePerPoll(4);
  Sim().Accept().Reply("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nC");
  CallerToken &A = NewRequest("req a", HttpMethodGet, "http://127.0.0.1/a");
  CallerToken &B = NewRequest("req b", HttpMethodGet, "http://127.0.0.1/b");
  CallerToken &C = NewRequest("req c", HttpMethodGet, "http://127.0.0.2/c");
  ASSERT_EQ(Http->Request(Http, &A.Token), EFI_SUCCESS);
  ASSERT_EQ(Http->Request(Http, &B.Token), EFI_SUCCESS);
  ASSERT_EQ(Http->Request(Http, &C.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(C));
  ASSERT_TRUE(B.Done);
  EXPECT_EQ(B.Token.Status, EFI_ABORTED);
  EXPECT_EQ(Sim().Peer(1).Sent(), "GET /c HTTP/1.1\r\nHost: server\r\n\r\n");
  EXPECT_EQ(ReadResponse().Body, "C");
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

// A request left unanswered on the old connection is not what the new connection's first
// response answers: that response is read by its own request's method.
TEST_F(QueuedRequestFailure, ResponseOnANewConnectionIsNotPairedWithARequestOfTheOldOne) {
  Sim().Accept().AwaitRequest();  // the HEAD is never answered
  Sim().Accept().Reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  CallerToken &Head = NewRequest("head", HttpMethodHead, "http://127.0.0.1/");
  ASSERT_EQ(Http->Request(Http, &Head.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(Head));
  ASSERT_EQ(Get("http://127.0.0.2/"), EFI_SUCCESS);
  EXPECT_EQ(Instance->PendingRequests.Count, 1u);
  Fetched F = ReadResponse();
  EXPECT_EQ(F.Status, EFI_SUCCESS);
  EXPECT_EQ(F.Body, "hello");
  EXPECT_EQ(Instance->PendingRequests.Count, 0u);
}

}  // namespace
}  // namespace quilvane::test
