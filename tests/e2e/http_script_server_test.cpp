// The driver against the tests' own scripted server on loopback, for what nginx will not do on
// demand: chunked bodies with extensions and trailers, pipelining, a close after a response.
#include "tests/integration/http_driver.h"
#include "tests/support/script_server.h"

namespace quilvane::test {
namespace {

class HttpScriptServer : public HttpFixture {
 protected:
  // Start comes after the test has queued its connections, and Base can only be built afterwards
  // because the port is taken from the running server.
  void StartServer() {
    ASSERT_EQ(Server.Start(), "");
    Base = "http://127.0.0.1:" + std::to_string(Server.Port());
  }
  void TearDown() override {
    HttpFixture::TearDown();
    Server.Stop();
  }

  ScriptServer Server;
  std::string Base;
};

TEST_F(HttpScriptServer, ChunkedBodyWithExtensionsAndTrailersThenTheNextResponse) {
  // Chunk sizes are hexadecimal, so "1a" announces the 26 letters, and "lang=en" after the 6 is an
  // extension that must not disturb the size. The zero chunk is followed by two trailer lines, and
  // only the empty line after them ends the body.
  const std::string Chunked =
      "6;lang=en\r\nHello \r\n"
      "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n"
      "0;last\r\nExpires: never\r\nX-Sum: 42\r\n\r\n";
  Server.NextConnection()
      .AwaitRequest()
      .Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked)
      .AwaitRequest()
      .Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
  StartServer();
  ASSERT_EQ(Get(Base + "/chunked"), EFI_SUCCESS);
  // The framed body is 88 bytes, so 16-byte buffers need at least six body calls, and the
  // 26-letter chunk cannot fit into one of them.
  Fetched F = ReadResponse(16);
  EXPECT_EQ(F.Status, EFI_SUCCESS);
  // The body is handed over as transferred; its end is found through the chunk framing.
  EXPECT_EQ(F.Body, Chunked);
  ASSERT_EQ(Get(Base + "/next"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "next");
  // Both responses came over one connection, which works only if the first body ended exactly
  // after its trailers. Bytes left over would be taken for the start of the next status line.
  EXPECT_EQ(Server.Accepted(), 1u);
}

TEST_F(HttpScriptServer, PipelinedRequestsAnsweredInOneWrite) {
  // The script answers only after it has seen three requests, so the driver has to send the later
  // ones while the first is still unanswered.
  Server.NextConnection().AwaitRequest().AwaitRequest().AwaitRequest().Send(
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n"
      "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nthree");
  StartServer();
  CallerToken &A = NewRequest("a", HttpMethodGet, Base + "/1");
  CallerToken &B = NewRequest("b", HttpMethodGet, Base + "/2");
  CallerToken &C = NewRequest("c", HttpMethodGet, Base + "/3");
  ASSERT_EQ(Http->Request(Http, &A.Token), EFI_SUCCESS);
  ASSERT_EQ(Http->Request(Http, &B.Token), EFI_SUCCESS);
  ASSERT_EQ(Http->Request(Http, &C.Token), EFI_SUCCESS);
  // Waiting for the last token is enough: the log then has to show that a and b completed before
  // it, in the order of submission.
  ASSERT_TRUE(PollUntil(C));
  EXPECT_EQ(Log, (std::vector<std::string>{"a", "b", "c"}));
  Fetched One = ReadResponse();
  Fetched Two = ReadResponse();
  Fetched Three = ReadResponse();
  EXPECT_EQ(One.Body, "one");
  EXPECT_EQ(Two.Body, "3\r\ntwo\r\n0\r\n\r\n");
  // A 404 is reported as an error status, yet its body is still delivered and has to be read.
  EXPECT_EQ(Three.Status, EFI_HTTP_ERROR);
  EXPECT_EQ(Three.Body, "three");
  ASSERT_EQ(Server.Received().size(), 1u);
  EXPECT_EQ(Server.Received()[0].find("GET /1 HTTP/1.1\r\n"), 0u);
}

TEST_F(HttpScriptServer, CloseAfterTheResponseMakesANewConnection) {
  Server.NextConnection()
      .AwaitRequest()
      .Send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nfirst")
      .Close();
  // The second response has no Connection header; in HTTP/1.0 that alone means the connection is
  // not kept.
  Server.NextConnection()
      .AwaitRequest()
      .Send("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nsecond")
      .Close();
  Server.NextConnection().AwaitRequest().Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthird");
  StartServer();
  for (const char *Want : {"first", "second", "third"}) {
    SCOPED_TRACE(Want);
    ASSERT_EQ(Get(Base + "/"), EFI_SUCCESS);
    Fetched F = ReadResponse();
    EXPECT_EQ(F.Status, EFI_SUCCESS);
    EXPECT_EQ(F.Body, Want);
  }
  EXPECT_EQ(Server.Accepted(), 3u);
}

TEST_F(HttpScriptServer, ServerClosingMidBodyEndsTheBodyCallWithFin) {
  // The header promises 100 bytes and the server sends 9 before closing. The header's status and
  // the 9 bytes still arrive intact; only BodyStatus tells that the body was cut short.
  Server.NextConnection()
      .AwaitRequest()
      .Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part")
      .Close();
  StartServer();
  ASSERT_EQ(Get(Base + "/"), EFI_SUCCESS);
  Fetched F = ReadResponse(64);
  EXPECT_EQ(F.Status, EFI_SUCCESS);
  EXPECT_EQ(F.Body, "only part");
  EXPECT_EQ(F.BodyStatus, EFI_CONNECTION_FIN);
}

}  // namespace
}  // namespace quilvane::test
