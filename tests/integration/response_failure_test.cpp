// A response that fails, or that the caller leaves unread, never reaches into the next one: a
// body cut by a FIN or a reset, a body whose chunk framing breaks, a body left part-read before
// a request to another host or after "Connection: close" or HTTP/1.0, a header-only call left
// so, each followed by a request whose 200 response carries a response of its own making in its
// body. Plain HTTP and HTTPS. Also: body-only Request calls never overtake their request.
#include "tests/integration/scheme_fixture.h"

namespace quilvane::test {
namespace {

using host::net::kSimMillisecond;

constexpr size_t kToTheEnd = ~size_t{0};
const std::string kHidden =
    "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n";

// 2000 body bytes with a whole response 900 bytes in.
std::string TemptingBody() {
  std::string Body(900, 'a');
  Body += kHidden;
  Body.append(2000 - Body.size(), 'b');
  return Body;
}

std::string Head(const std::string &Fields, const std::string &Version = "HTTP/1.1") {
  return Version + " 200 OK\r\n" + Fields + "\r\n";
}

class ResponseFailure : public HttpAndHttpsSimFixture {
 protected:
  std::string Url(int Host) const {
    return std::string(Https() ? "https" : "http") + "://127.0.0." + std::to_string(Host) + "/";
  }
  // A connection whose server answers its first request with Pieces: over HTTPS, one record
  // for each piece and each record in a segment of its own; in plain, a segment for each.
  host::net::SimPeer &Serve(const std::vector<std::string> &Pieces) {
    host::net::SimPeer &Peer = Sim().Accept();
    const size_t Request = std::string("GET / HTTP/1.1\r\nHost: server\r\n\r\n").size();
    if (Https()) Peer.AwaitBytes(64).Respond(ServerFlight(4)).AwaitBytes(32);
    Peer.AwaitBytes(Request + (Https() ? 5 : 0));
    for (const std::string &Piece : Pieces) Peer.Respond(Https() ? DataRecord(Piece) : Piece);
    return Peer;
  }
};

struct FailureCase {
  const char *Name;
  std::vector<std::string> First;  // the first response as its server sends it, piece by piece
  enum { Open, Fin, Reset } Then;  // what its server does next
  size_t HeaderBuffer;             // the first header call's buffer; 0: Body NULL
  size_t ReadUpTo;                 // body calls stop after this many bytes
  EFI_STATUS Ends;                 // how reading the first response ends; EFI_SUCCESS: unread
  int NextHost;                    // where the next request goes (the first went to 127.0.0.1)
};

const std::string kLength1000 = Head("Content-Length: 1000\r\n");
const std::string kHundred(100, 'x');

const FailureCase kFailureCases[] = {
    {"FIN in the body, then the next request",
     {kLength1000 + kHundred},
     FailureCase::Fin,
     64,
     kToTheEnd,
     EFI_CONNECTION_FIN,
     1},
    {"reset in the body, then the next request",
     {kLength1000 + kHundred},
     FailureCase::Reset,
     64,
     kToTheEnd,
     EFI_CONNECTION_RESET,
     1},
    {"broken chunk framing, then the next request",
     {Head("Transfer-Encoding: chunked\r\n"), "4\r\nWikiX\n0\r\n\r\n" + kHidden},
     FailureCase::Open,
     64,
     kToTheEnd,
     EFI_ABORTED,
     1},
    {"part-read body, then another host",
     {kLength1000 + kHundred},
     FailureCase::Open,
     10,
     10,
     EFI_SUCCESS,
     2},
    {"part-read body after Connection: close",
     {Head("Connection: close\r\nContent-Length: 1000\r\n") + kHundred},
     FailureCase::Open,
     10,
     10,
     EFI_SUCCESS,
     1},
    {"part-read body after HTTP/1.0",
     {Head("Content-Length: 1000\r\n", "HTTP/1.0") + kHundred},
     FailureCase::Open,
     10,
     10,
     EFI_SUCCESS,
     1},
    {"header-only call, then another host",
     {kLength1000 + kHundred},
     FailureCase::Open,
     0,
     0,
     EFI_SUCCESS,
     2},
    {"header-only call after Connection: close",
     {Head("Connection: close\r\nContent-Length: 1000\r\n") + kHundred},
     FailureCase::Open,
     0,
     0,
     EFI_SUCCESS,
     1},
    {"header-only call after HTTP/1.0",
     {Head("Content-Length: 1000\r\n", "HTTP/1.0") + kHundred},
     FailureCase::Open,
     0,
     0,
     EFI_SUCCESS,
     1},
};

TEST_P(ResponseFailure, NothingOfTheFirstResponseReachesTheNext) {
  for (const FailureCase &C : kFailureCases) {
    SCOPED_TRACE(C.Name);
    // A fresh start: the connection goes with the configuration.
    ASSERT_EQ(Http->Configure(Http, nullptr), EFI_SUCCESS);
    ASSERT_EQ(ConfigureLoopback(Instance, false), EFI_SUCCESS);
    const size_t Before = Sim().ConnectionsMade();
    host::net::SimPeer &First = Serve(C.First);
    if (C.Then == FailureCase::Fin) First.Fin();
    if (C.Then == FailureCase::Reset) First.Reset();
    const std::string Body = TemptingBody();
    host::net::SimPeer &Second = Serve({Head("Content-Length: 2000\r\n") + Body});

    ASSERT_EQ(Get(Url(1)), EFI_SUCCESS);
    CallerToken &FirstHead = NewResponse("first head", C.HeaderBuffer);
    Http->Response(Http, &FirstHead.Token);
    ASSERT_TRUE(PollUntil(FirstHead));
    FirstHead.TakeHeaders();
    EFI_STATUS Ends = FirstHead.Token.Status;
    size_t Read = FirstHead.Message.BodyLength;
    while (Ends == EFI_SUCCESS && Read < C.ReadUpTo) {
      CallerToken &Piece = NewResponse("first piece", 64, false);
      Http->Response(Http, &Piece.Token);
      ASSERT_TRUE(PollUntil(Piece));
      Ends = Piece.Token.Status;
      if (Piece.Message.BodyLength == 0) break;
      Read += Piece.Message.BodyLength;
    }
    EXPECT_EQ(Ends, C.Ends);

    ASSERT_EQ(Get(Url(C.NextHost)), EFI_SUCCESS);
    Fetched F = ReadResponse(100);
    EXPECT_EQ(F.Status, EFI_SUCCESS);
    EXPECT_EQ(F.Code, HTTP_STATUS_200_OK);
    EXPECT_EQ(F.Headers, (HeaderList{{"Content-Length", "2000"}}));
    EXPECT_EQ(F.Body, Body);
    EXPECT_EQ(F.BodyStatus, EFI_SUCCESS);
    EXPECT_EQ(Sim().ConnectionsMade(), Before + 2)
        << "the next request has a connection of its own";
    EXPECT_EQ(Second.RequestsSent(), 1u);
  }
}

// Responses already asked for on a connection whose framing broke fail as well: what follows
// the break is never read as one of them.
TEST_P(ResponseFailure, ResponsesBehindABrokenOneFailToo) {
  host::net::SimPeer &Peer = Sim().Accept();
  const size_t Request = std::string("GET / HTTP/1.1\r\nHost: server\r\n\r\n").size();
  if (Https()) Peer.AwaitBytes(64).Respond(ServerFlight(4)).AwaitBytes(32);
  Peer.AwaitBytes(2 * (Request + (Https() ? 5 : 0)));
  for (const std::string &Piece :
       {Head("Transfer-Encoding: chunked\r\n"), "4\r\nWikiX\n0\r\n\r\n" + kHidden}) {
    Peer.Respond(Https() ? DataRecord(Piece) : Piece);
  }
  ASSERT_EQ(Get(Url(1)), EFI_SUCCESS);
  ASSERT_EQ(Get(Url(1)), EFI_SUCCESS);
  CallerToken &BrokenHead = NewResponse("broken head", 0);
  ASSERT_EQ(Http->Response(Http, &BrokenHead.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(BrokenHead));
  EXPECT_EQ(BrokenHead.Token.Status, EFI_SUCCESS);
  BrokenHead.TakeHeaders();
  CallerToken &BrokenBody = NewResponse("broken body", 64, false);
  Http->Response(Http, &BrokenBody.Token);
  ASSERT_TRUE(PollUntil(BrokenBody));
  EXPECT_EQ(BrokenBody.Token.Status, EFI_ABORTED);
  EXPECT_EQ(BrokenBody.Message.BodyLength, 0u);
  Fetched Behind = ReadResponse(64);
  EXPECT_EQ(Behind.Status, EFI_ABORTED) << "not the 302 that follows the break";
  EXPECT_TRUE(Behind.Headers.empty());
  // A body call after the failure does not report the end of a body.
  CallerToken &Again = NewResponse("again", 64, false);
  Http->Response(Http, &Again.Token);
  ASSERT_TRUE(PollUntil(Again));
  EXPECT_EQ(Again.Token.Status, EFI_ABORTED);
  EXPECT_EQ(Again.Message.BodyLength, 0u);
}

INSTANTIATE_TEST_SUITE_P(Schemes, ResponseFailure, ::testing::Bool(),
                         [](const auto &Info) { return Info.param ? "Https" : "Plain"; });

class BodyOnlyRequest : public HttpSimFixture {};

// Refused until its request has been handed to TCP (here it waits behind a GET still being
// sent); from then on TCP keeps the order.
TEST_F(BodyOnlyRequest, NeverOvertakesItsRequest) {
  auto &Peer = Sim().Accept();
  Peer.TakePerPoll(4);
  const std::string Get = "GET / HTTP/1.1\r\nHost: server\r\n\r\n";
  const std::string Post = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789";
  Peer.AwaitBytes(Get.size() + Post.size())
      .Respond(
          "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 201 Created\r\n"
          "Content-Length: 1\r\n\r\nb");
  CallerToken &First = NewRequest("get", HttpMethodGet, "http://127.0.0.1/");
  ASSERT_EQ(Http->Request(Http, &First.Token), EFI_SUCCESS);
  CallerToken &Second = NewRequest("post", HttpMethodPost, "http://127.0.0.1/up",
                                   {{"Host", "h"}, {"Content-Length", "10"}}, "01234");
  ASSERT_EQ(Http->Request(Http, &Second.Token), EFI_SUCCESS);
  CallerToken &More = NewToken("more");
  More.Buffer = "56789";
  More.Message.Body = More.Buffer.data();
  More.Message.BodyLength = More.Buffer.size();
  EXPECT_EQ(Http->Request(Http, &More.Token), EFI_NOT_READY) << "its request is still queued";
  EXPECT_FALSE(More.Done);

  ASSERT_TRUE(PollUntil(First));
  ASSERT_EQ(Http->Request(Http, &More.Token), EFI_SUCCESS) << "its request is with TCP now";
  ASSERT_TRUE(PollUntil(Second));
  ASSERT_TRUE(PollUntil(More));
  EXPECT_EQ(More.Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Peer.Sent(), Get + Post);
  EXPECT_EQ(ReadResponse().Body, "a");
  EXPECT_EQ(ReadResponse().Body, "b");
}

// More body for a request whose server has closed goes on that connection, or nowhere: a new
// connection would read it as the start of a request.
TEST_F(BodyOnlyRequest, NeverOpensAConnectionOfItsOwn) {
  const std::string Post = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234";
  Sim().Accept().AwaitBytes(Post.size()).Fin();
  CallerToken &Head = NewRequest("post", HttpMethodPost, "http://127.0.0.1/",
                                 {{"Host", "h"}, {"Content-Length", "10"}}, "01234");
  ASSERT_EQ(Http->Request(Http, &Head.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(Head));
  for (int I = 0; I < 10; I++) Http->Poll(Http);  // the FIN arrives
  CallerToken &More = NewToken("more");
  More.Buffer = "56789";
  More.Message.Body = More.Buffer.data();
  More.Message.BodyLength = More.Buffer.size();
  const EFI_STATUS Status = Http->Request(Http, &More.Token);
  if (Status == EFI_SUCCESS) ASSERT_TRUE(PollUntil(More));
  EXPECT_EQ(Sim().ConnectAttempts(), 1u);
  EXPECT_EQ(Sim().Peer(0).Sent(), Post + (Status == EFI_SUCCESS ? "56789" : ""));
}

}  // namespace
}  // namespace quilvane::test
