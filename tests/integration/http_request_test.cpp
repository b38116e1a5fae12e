// Request on the simulated network: the bytes on the wire, connection reuse and renewal,
// pipelining behind a transmission in flight, and the progress milestones.
#include "tests/integration/http_driver.h"

namespace quilvane::test {
namespace {

using host::net::kSimMillisecond;

// Checks what Request puts on the wire, when it opens, reuses or replaces a connection, and which
// calls it refuses. A test scripts its peers in the order the connections will be made, sends
// requests through the fixture, and reads each response before judging the bytes and the
// connection count. Peer(N) is the Nth connection made, and Sent() holds the bytes sent on it so
// far. This short response with the body "hi" serves wherever the content of the reply does not
// matter.
constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";

class HttpRequest : public HttpSimFixture {};

TEST_F(HttpRequest, SendsTheCallersFieldsAfterTheRequestLine) {
  Sim().Accept().Reply(kOk);
  ASSERT_EQ(Get("http://127.0.0.1:8080/index.html", {{"Host", "example"}, {"Accept", "*/*"}}),
            EFI_SUCCESS);
  EXPECT_EQ(Sim().Peer(0).Sent(),
            "GET /index.html HTTP/1.1\r\nHost: example\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(Sim().Peer(0).RemotePort(), 8080);
  EXPECT_EQ(Sim().Peer(0).RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(ReadResponse().Body, "hi");
}

TEST_F(HttpRequest, PostCarriesItsBodyAndBodyOnlyCallsFollowIt) {
  Sim().Accept().Reply(kOk);
  // Content-Length announces 8 bytes while this token carries only 4; the rest must follow in a
  // later call.
  CallerToken &Post = NewRequest("post", HttpMethodPost, "http://127.0.0.1/up",
                                 {{"Host", "h"}, {"Content-Length", "8"}}, "abcd");
  ASSERT_EQ(Http->Request(Http, &Post.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(Post));
  EXPECT_EQ(Post.Token.Status, EFI_SUCCESS);
  // NewToken leaves Message.Data.Request null and sets no header fields, which makes this a
  // body-only call that continues the POST.
  CallerToken &More = NewToken("more");
  More.Buffer = "efgh";
  More.Message.Body = More.Buffer.data();
  More.Message.BodyLength = 4;
  ASSERT_EQ(Http->Request(Http, &More.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(More));
  EXPECT_EQ(More.Token.Status, EFI_SUCCESS);
  // The two pieces run together as "abcdefgh", with no second request line or header block between
  // them.
  EXPECT_EQ(Sim().Peer(0).Sent(),
            "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\nabcdefgh");
  EXPECT_EQ(ReadResponse().Body, "hi");
}

// Origin-form: path and query; "/" where the path is empty; never user info or fragment.
TEST_F(HttpRequest, RequestTargetsOfAbsoluteUrls) {
  struct Case {
    const char *Url;
    const char *Target;
  };
  const Case kCases[] = {
      {"http://127.0.0.1", "/"},
      {"http://127.0.0.1:80?q=1", "/?q=1"},
      {"http://127.0.0.1/p?q=1#f", "/p?q=1"},
      {"http://127.0.0.1#f", "/"},
      {"http://user:secret@127.0.0.1/p#f?g", "/p"},
      {"http://u@127.0.0.1?a/b@c#d", "/?a/b@c"},
      {"HTTP://127.0.0.1:80/a/b", "/a/b"},
  };
  auto &Peer = Sim().Accept();
  for (const Case &C : kCases) Peer.Reply(kOk);
  std::string Want;
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Url);
    ASSERT_EQ(Get(C.Url), EFI_SUCCESS);
    EXPECT_EQ(ReadResponse().Body, "hi");
    Want += std::string("GET ") + C.Target + " HTTP/1.1\r\nHost: server\r\n\r\n";
  }
  EXPECT_EQ(Sim().Peer(0).Sent(), Want);
  EXPECT_EQ(Sim().ConnectionsMade(), 1u) << "default port 80 and port 80 share a connection";
}

// Each refusal must come back from Request itself. No peer is scripted, and the final checks on
// connection attempts and on the log show that no call got as far as the network or signalled a
// token.
TEST_F(HttpRequest, RefusesBadRequestsBeforeTouchingTheNetwork) {
  CallerToken &Options = NewRequest("options", HttpMethodOptions, "http://127.0.0.1/");
  EXPECT_EQ(Http->Request(Http, &Options.Token), EFI_UNSUPPORTED);
  CallerToken &NoUrl = NewRequest("nourl", HttpMethodGet, "http://127.0.0.1/");
  NoUrl.Request.Url = nullptr;
  EXPECT_EQ(Http->Request(Http, &NoUrl.Token), EFI_INVALID_PARAMETER);
  // Any failure will do for a URL without a scheme; the exact status is not pinned.
  CallerToken &Relative = NewRequest("relative", HttpMethodGet, "no-scheme-here");
  EXPECT_NE(Http->Request(Http, &Relative.Token), EFI_SUCCESS);
  // A body-only call needs a request that may carry a body, on a connection.
  CallerToken &BodyOnly = NewToken("bodyonly");
  BodyOnly.Buffer = "x";
  BodyOnly.Message.Body = BodyOnly.Buffer.data();
  BodyOnly.Message.BodyLength = 1;
  EXPECT_EQ(Http->Request(Http, &BodyOnly.Token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Http->Request(Http, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Sim().ConnectAttempts(), 0u);
  EXPECT_TRUE(Log.empty()) << "a refused token is never signalled";
}

TEST_F(HttpRequest, HttpsWithoutATlsServiceFailsWithDeviceError) {
  CallerToken &T = NewRequest("https", HttpMethodGet, "https://127.0.0.1/");
  // This fixture installs no TLS service, so the call fails at once, before a TCP connection is
  // tried.
  EXPECT_EQ(Http->Request(Http, &T.Token), EFI_DEVICE_ERROR);
  EXPECT_EQ(Sim().ConnectAttempts(), 0u);
  EXPECT_TRUE(Log.empty());
}

TEST_F(HttpRequest, ReusesTheConnectionForTheSameHostAndPort) {
  Sim().Accept().Reply(kOk).Reply(kOk);
  Sim().Accept().Reply(kOk);
  Sim().Accept().Reply(kOk);
  // Four URLs need three connections: /a and /b share the first, the change to port 81 makes the
  // second, and the change of address on the same port makes the third.
  const char *kUrls[] = {"http://127.0.0.1/a", "http://127.0.0.1/b", "http://127.0.0.1:81/c",
                         "http://127.0.0.2:81/d"};
  for (const char *Url : kUrls) {
    SCOPED_TRACE(Url);
    ASSERT_EQ(Get(Url), EFI_SUCCESS);
    EXPECT_EQ(ReadResponse().Body, "hi");
  }
  ASSERT_EQ(Sim().ConnectionsMade(), 3u);
  EXPECT_TRUE(Sim().Peer(0).DriverReset()) << "the old connection is aborted before the next";
  EXPECT_EQ(Sim().Peer(0).RequestsSent(), 2u);
  EXPECT_EQ(Sim().Peer(2).RemoteAddress(), "127.0.0.2");
}

// Mend: an open connection of the other scheme is never reused, so plain text cannot go into
// a TLS session. The open connection is marked as HTTPS to stand in for one.
TEST_F(HttpRequest, DoesNotReuseAConnectionOfTheOtherScheme) {
  Sim().Accept().Reply(kOk);
  Sim().Accept().Reply(kOk);
  // Host and port are the same for both requests, so the scheme recorded for the open connection
  // is the only thing that can prevent reuse.
  ASSERT_EQ(Get("http://127.0.0.1:443/"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "hi");
  Instance->ConnectionIsHttps = TRUE;
  ASSERT_EQ(Get("http://127.0.0.1:443/"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "hi");
  EXPECT_EQ(Sim().ConnectionsMade(), 2u);
  // The flag must follow the new plain connection; left set, it would prevent reuse for later http
  // requests too.
  EXPECT_FALSE(Instance->ConnectionIsHttps);
}

TEST_F(HttpRequest, ServerThatWillCloseMakesTheNextRequestConnectAnew) {
  struct Case {
    const char *Name;
    const char *Response;
    bool NewConnection;
  };
  // An HTTP/1.0 response needs no Connection field to count as closing, and the value "close" is
  // matched without regard to case.
  const Case kCases[] = {
      {"http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", true},
      {"close", "HTTP/1.1 200 OK\r\nConnection: cLoSe\r\nContent-Length: 2\r\n\r\nhi", true},
      {"close listed after another token",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 2\r\n\r\nhi", false},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    const size_t Before = Sim().ConnectionsMade();
    auto &Peer = Sim().Accept();
    // The second reply is used only if the connection is kept. Where a new one is expected, the
    // next scripted peer answers instead.
    Peer.Reply(C.Response).Reply(kOk);
    if (C.NewConnection) Sim().Accept().Reply(kOk);
    // A fresh host name each time, so that every case starts on a connection of its own.
    const std::string Host = "http://127.0.0." + std::to_string(10 + Before) + "/";
    ASSERT_EQ(Get(Host), EFI_SUCCESS);
    Fetched First = ReadResponse();
    EXPECT_EQ(First.Status, EFI_SUCCESS);
    EXPECT_EQ(First.Body, "hi");
    ASSERT_EQ(Get(Host), EFI_SUCCESS);
    EXPECT_EQ(ReadResponse().Body, "hi");
    EXPECT_EQ(Sim().ConnectionsMade() - Before, C.NewConnection ? 2u : 1u);
  }
}

// Requests made while the first is still being transmitted wait, and are sent in order by
// the walk that its completion runs, each once, in origin-form as the first one is.
TEST_F(HttpRequest, PipelinesRequestsQueuedBehindATransmissionInFlight) {
  struct Case {
    const char *Url;
    const char *RequestLine;
  };
  const Case kCases[] = {
      {"http://user:secret@127.0.0.1/a#top", "GET /a HTTP/1.1\r\n"},
      {"http://user:secret@127.0.0.1/b?q=1#frag", "GET /b?q=1 HTTP/1.1\r\n"},
      {"http://127.0.0.1?only=query", "GET /?only=query HTTP/1.1\r\n"},
      {"http://user@127.0.0.1:80", "GET / HTTP/1.1\r\n"},
      {"http://127.0.0.1#f", "GET / HTTP/1.1\r\n"},
  };
  auto &Peer = Sim().Accept();
  Peer.TakePerPoll(8);
  std::string Responses;
  for (size_t I = 0; I < std::size(kCases); I++) {
    Peer.AwaitRequest();
    Responses += "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::string(1, 'A' + I);
  }
  Peer.Respond(Responses);
  std::vector<CallerToken *> Requests;
  std::vector<std::string> Labels;
  std::string Want;
  for (const Case &C : kCases) {
    Requests.push_back(&NewRequest(C.Url, HttpMethodGet, C.Url));
    Labels.push_back(C.Url);
    Want += std::string(C.RequestLine) + "Host: server\r\n\r\n";
  }
  for (CallerToken *T : Requests) ASSERT_EQ(Http->Request(Http, &T->Token), EFI_SUCCESS);
  ASSERT_FALSE(Requests[0]->Done) << "the others queue behind a transmission in flight";
  EXPECT_EQ(Instance->PendingRequests.Count, std::size(kCases));
  ASSERT_TRUE(PollUntil(*Requests.back()));
  EXPECT_EQ(Log, Labels);
  EXPECT_EQ(Sim().Peer(0).Sent(), Want);
  for (size_t I = 0; I < std::size(kCases); I++) {
    EXPECT_EQ(ReadResponse().Body, std::string(1, 'A' + I));
  }
  EXPECT_EQ(Instance->PendingRequests.Count, 0u);
  EXPECT_EQ(Sim().ConnectionsMade(), 1u);
}

TEST_F(HttpRequest, TheSameTokenOrEventTwiceIsRefused) {
  auto &Peer = Sim().Accept();
  // The slow peer keeps the first token in flight, so the duplicates are compared with one that is
  // still pending.
  Peer.TakePerPoll(4);
  Peer.Reply(kOk);
  CallerToken &A = NewRequest("a", HttpMethodGet, "http://127.0.0.1/a");
  CallerToken &B = NewRequest("b", HttpMethodGet, "http://127.0.0.1/b");
  // The token's own event is closed before it is overwritten, as nothing else would hold it
  // afterwards.
  gBS->CloseEvent(B.Token.Event);
  B.Token.Event = A.Token.Event;
  ASSERT_EQ(Http->Request(Http, &A.Token), EFI_SUCCESS);
  EXPECT_EQ(Http->Request(Http, &A.Token), EFI_ACCESS_DENIED);
  EXPECT_EQ(Http->Request(Http, &B.Token), EFI_ACCESS_DENIED);
  B.Token.Event = nullptr;  // it is A's; closed once
  // The refused calls must leave the pending request undisturbed: it completes and its response
  // reads normally.
  ASSERT_TRUE(PollUntil(A));
  EXPECT_EQ(ReadResponse().Body, "hi");
}

// A failed send gives the connection up; the next request then makes a new one.
TEST_F(HttpRequest, RequestWithoutFieldsFailsAfterConnectingAndTheNextOneStillWorks) {
  // The first peer needs no reply, because the send fails before any byte reaches it.
  Sim().Accept();
  Sim().Accept().Reply(kOk);
  CallerToken &Bare = NewRequest("bare", HttpMethodGet, "http://127.0.0.1/");
  // NewRequest adds a Host field when given none, so the fields have to be taken away after the
  // token is built.
  Bare.Message.HeaderCount = 0;
  Bare.Message.Headers = nullptr;
  EXPECT_EQ(Http->Request(Http, &Bare.Token), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Sim().Peer(0).DriverReset());
  EXPECT_EQ(Sim().Peer(0).Sent(), "");
  ASSERT_EQ(Get("http://127.0.0.1/"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "hi");
  EXPECT_EQ(Sim().ConnectionsMade(), 2u);
}

TEST_F(HttpRequest, ReportsMilestonesToEveryObserver) {
  ProgressObserver First;
  ProgressObserver Second;
  ASSERT_EQ(First.Install(), EFI_SUCCESS);
  ASSERT_EQ(Second.Install(), EFI_SUCCESS);
  // The first peer serves the first two requests and the refusal meets the third, which goes to
  // another address.
  Sim().Accept().Reply(kOk).Reply(kOk);
  Sim().Refuse();
  using Seen = ProgressObserver::Seen;

  ASSERT_EQ(Get("http://127.0.0.1/"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "hi");
  EXPECT_EQ(First.Events(), (std::vector<Seen>{{HttpNotifyTcpConnect, EFI_SUCCESS},
                                               {HttpNotifyConnectionSetup, EFI_SUCCESS}}));
  First.Events().clear();
  ASSERT_EQ(Get("http://127.0.0.1/"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "hi");
  EXPECT_EQ(First.Events(), (std::vector<Seen>{{HttpNotifyConnectionSetup, EFI_SUCCESS}}))
      << "a reused connection reports only that it is ready";
  First.Events().clear();
  EXPECT_EQ(Get("http://127.0.0.9/"), EFI_CONNECTION_REFUSED);
  // The TCP milestone carries EFI_SUCCESS even here; the refusal appears in the connection-setup
  // milestone that follows.
  EXPECT_EQ(First.Events(),
            (std::vector<Seen>{{HttpNotifyTcpConnect, EFI_SUCCESS},
                               {HttpNotifyConnectionSetup, EFI_CONNECTION_REFUSED}}));
  // This observer's list is never cleared, so it holds the milestones of all three requests: 2 + 1
  // + 2 = 5.
  EXPECT_EQ(Second.Events().size(), 5u);
  Second.Remove();
  First.Remove();
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

class HttpRequestIpv6 : public HttpSimFixture {
 protected:
  // SetUp passes this to ConfigureLoopback, so the child is on IPv6 before the test body runs.
  bool UseIpv6() override { return true; }
};

TEST_F(HttpRequestIpv6, BracketedLiteralNeedsNoLookupAndTheExchangeRunsOverTcp6) {
  ProgressObserver Observer;
  ASSERT_EQ(Observer.Install(), EFI_SUCCESS);
  Sim()
      .Accept()
      .Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6")
      .Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_EQ(Get("http://[::1]:8080/six"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "v6");
  ASSERT_EQ(Get("http://[::1]:8080/again"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "ok");
  ASSERT_EQ(Sim().ConnectionsMade(), 1u);
  EXPECT_EQ(Sim().Peer(0).Family(), host::net::TcpFamily::V6);
  // The brackets belong to the URL's syntax only; neither the address connected to nor the stored
  // host name has them.
  EXPECT_EQ(Sim().Peer(0).RemoteAddress(), "::1");
  EXPECT_EQ(Sim().Peer(0).RemotePort(), 8080);
  EXPECT_EQ(Sim().Peer(0).Sent().find("GET /six HTTP/1.1\r\n"), 0u);
  EXPECT_EQ(Observer.Events().front().Event, HttpNotifyTcpConnect) << "no host lookup";
  EXPECT_STREQ(Instance->ServerHost, "::1");
  Observer.Remove();
}

}  // namespace
}  // namespace quilvane::test
