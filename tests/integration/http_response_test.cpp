// Response on the simulated network: header blocks and bodies cut anywhere, pipelined
// responses sharing segments, bodies without bytes, broken connections and the I/O time-out.
#include "host/net/clock.h"
#include "tests/integration/http_driver.h"

namespace quilvane::test {
namespace {

using host::net::kSimMillisecond;

constexpr char kUrl[] = "http://127.0.0.1/";

class HttpResponse : public HttpSimFixture {
 protected:
  // One connection whose peer answers each request with the next of Responses, whole.
  void ServeEach(const std::vector<std::string> &Responses) {
    auto &Peer = Sim().Accept();
    for (const std::string &R : Responses) Peer.Reply(R);
  }
  // Sends a GET (or Method) and reads its response.
  Fetched Fetch(size_t PieceSize = 4096, EFI_HTTP_METHOD Method = HttpMethodGet) {
    CallerToken &T = NewRequest("req", Method, kUrl);
    EXPECT_EQ(Http->Request(Http, &T.Token), EFI_SUCCESS);
    EXPECT_TRUE(PollUntil(T));
    return ReadResponse(PieceSize);
  }
};

TEST_F(HttpResponse, DeliversStatusFieldsAndBody) {
  ServeEach({"HTTP/1.1 200 OK\r\nServer: sim\r\nContent-Length: 5\r\n\r\nhello"});
  Fetched F = Fetch();
  EXPECT_EQ(F.Status, EFI_SUCCESS);
  EXPECT_EQ(F.Code, HTTP_STATUS_200_OK);
  EXPECT_EQ(F.Headers, (HeaderList{{"Server", "sim"}, {"Content-Length", "5"}}));
  EXPECT_EQ(F.Body, "hello");
}

TEST_F(HttpResponse, ErrorStatusCompletesWithHttpErrorAndStillDeliversEverything) {
  ServeEach({"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"});
  Fetched F = Fetch(2);
  EXPECT_EQ(F.Status, EFI_HTTP_ERROR);
  EXPECT_EQ(F.Code, HTTP_STATUS_404_NOT_FOUND);
  EXPECT_EQ(F.Headers.size(), 1u);
  EXPECT_EQ(F.Body, "gone");
}

// Status lines that are HTTP/1.x, however odd, are read with their number.
TEST_F(HttpResponse, StatusNumbersOfOddStatusLines) {
  struct Case {
    const char *Response;
    UINT64 Number;
    EFI_STATUS Status;
  };
  const Case kCases[] = {
      {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, EFI_SUCCESS},  // no reason phrase
      {"HTTP/1.2 204 Later\r\n\r\n", 204, EFI_SUCCESS},  // a later minor version reads as 1.1
      {"HTTP/1.1 308 Moved\r\nContent-Length: 0\r\n\r\n", 308, EFI_HTTP_ERROR},
      {"HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n", 600, EFI_HTTP_ERROR},
  };
  auto &Peer = Sim().Accept();
  for (const Case &C : kCases) Peer.Reply(C.Response);
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Response);
    Fetched F = Fetch();
    EXPECT_EQ(F.StatusNumber, C.Number);
    EXPECT_EQ(F.Status, C.Status);
    EXPECT_EQ(F.Body, "");
  }
  EXPECT_EQ(Sim().ConnectionsMade(), 1u);
}

// A reply whose head is not HTTP/1.x fails the header call at once, on a connection that stays
// open (no waiting for a blank line or the time-out), whole or a byte at a time; the next
// request goes out on a new connection.
TEST_F(HttpResponse, RepliesThatAreNotHttpFailAtOnceAndEndTheConnection) {
  const std::string Fields = "Content-Length: 2\r\n\r\nok";
  const std::string kReplies[] = {
      "HTTP/1.1 OK\r\n" + Fields,
      "HTTP/1.1 -404 Gone\r\n" + Fields,
      "HTTP/1.1 000 Zero\r\n" + Fields,
      "HTTP/1.1 099 Low\r\n" + Fields,
      "HTTP/1.1 200x OK\r\n" + Fields,
      "HTTP/1.1 2000 OK\r\n" + Fields,
      "HTTP/1.1  200 OK\r\n" + Fields,
      "HTTP/1.1 200\rOK\r\n" + Fields,
      "XTTP/1.1 200 OK\r\n" + Fields,
      "ICY 200 OK\r\n" + Fields,
      "HTTP/2 200\r\n" + Fields,
      "junk\r\nHTTP/1.1 404 Not Found\r\n" + Fields,
      "\r\nHTTP/1.1 200 OK\r\n" + Fields,
      "hello, this is HTTP/0.9\n",
      std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n", 26) + Fields,
      std::string("HTTP/1.1 200 OK\0\r\n", 18) + Fields,
      "HTTP/1.1 100 Continue\r\n\r\nhello\r\n",
      "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nICY 200 OK\r\n\r\n",
  };
  Settings().Set(IoTimeoutSetting, 60000);
  size_t Connections = 0;
  for (const std::string &Reply : kReplies) {
    for (std::vector<size_t> Segments : {std::vector<size_t>{}, std::vector<size_t>{1}}) {
      SCOPED_TRACE(Reply + (Segments.empty() ? " (whole)" : " (a byte at a time)"));
      Sim().Accept().AwaitRequest().Respond(Reply, Segments);  // and the connection stays open
      Fetched F = Fetch();
      EXPECT_EQ(F.Status, EFI_PROTOCOL_ERROR);
      EXPECT_EQ(F.Body, "");
      EXPECT_EQ(Sim().ConnectionsMade(), ++Connections) << "a connection was reused";
    }
  }
}

// Bytes after a response that no request had asked for yet (a response sent early, a body
// that HEAD, 204 or 304 do not allow, stray bytes) never answer the next request: it goes out
// on a new connection. Whether they came with the header block or with the body makes no
// difference.
TEST_F(HttpResponse, BytesNobodyAskedForNeverAnswerTheNextRequest) {
  const std::string kEvil = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil";
  struct Case {
    const char *What;
    EFI_HTTP_METHOD Method;
    std::string Head;
    std::string Rest;  // body and what follows it
    std::string Body;  // what the first response delivers
  };
  const Case kCases[] = {
      {"a response sent early", HttpMethodGet, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n",
       "ok" + kEvil, "ok"},
      {"stray bytes", HttpMethodGet, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok\r\n",
       "ok"},
      {"a chunked body and more", HttpMethodGet,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "2\r\nok\r\n0\r\n\r\n" + kEvil,
       "2\r\nok\r\n0\r\n\r\n"},
      {"a body to HEAD", HttpMethodHead, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", kEvil, ""},
      {"a body to 204", HttpMethodGet, "HTTP/1.1 204 No Content\r\n\r\n", kEvil, ""},
      {"a body to 304", HttpMethodGet, "HTTP/1.1 304 Not Modified\r\nContent-Length: 4\r\n\r\n",
       kEvil, ""},
  };
  size_t Connections = 0;
  for (const Case &C : kCases) {
    for (bool WithHead : {true, false}) {
      SCOPED_TRACE(std::string(C.What) + (WithHead ? ", with the header block" : ", later"));
      const std::string Response = C.Head + C.Rest;
      std::vector<size_t> Segments;
      if (!WithHead) Segments = {C.Head.size(), Response.size()};
      Sim().Accept().AwaitRequest().Respond(Response, Segments);
      Sim().Accept().Reply("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\ngood");
      Fetched First = Fetch(4096, C.Method);
      EXPECT_EQ(First.Body, C.Body);
      Fetched Second = Fetch();
      EXPECT_EQ(Second.Status, EFI_SUCCESS);
      EXPECT_EQ(Second.Body, "good");
      Connections += 2;
      EXPECT_EQ(Sim().ConnectionsMade(), Connections);
    }
  }
}

TEST_F(HttpResponse, HeaderBlockOneBytePerSegment) {
  const std::string Response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc";
  Sim().Accept().AwaitRequest().Respond(Response, {1});
  Fetched F = Fetch();
  EXPECT_EQ(F.Status, EFI_SUCCESS);
  EXPECT_EQ(F.Headers.size(), 2u);
  EXPECT_EQ(F.Body, "abc");
}

TEST_F(HttpResponse, TwoPipelinedResponsesInOneSegment) {
  Sim().Accept().AwaitRequest().AwaitRequest().Respond(
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"
      "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\ntwo");
  CallerToken &A = NewRequest("a", HttpMethodGet, kUrl);
  CallerToken &B = NewRequest("b", HttpMethodGet, kUrl);
  ASSERT_EQ(Http->Request(Http, &A.Token), EFI_SUCCESS);
  ASSERT_EQ(Http->Request(Http, &B.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(A));
  ASSERT_TRUE(PollUntil(B));
  Fetched First = ReadResponse();
  Fetched Second = ReadResponse();  // from the cache: the peer sends nothing more
  EXPECT_EQ(First.Body, "one");
  EXPECT_EQ(Second.Code, HTTP_STATUS_201_CREATED);
  EXPECT_EQ(Second.Body, "two");
  EXPECT_EQ(Instance->CacheBuffer, nullptr);
}

// A run of pipelined responses in one segment is read from the cache one after the other,
// whatever their framing; the last header block straddles the end of the segment.
TEST_F(HttpResponse, ARunOfPipelinedResponsesSharesOneSegment) {
  const std::string Chunked = "3\r\ntwo\r\n0\r\n\r\n";
  const std::string Run =
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"
      "HTTP/1.1 204 No Content\r\n\r\n"
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
      Chunked + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthree";
  const std::string Last = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfour";
  auto &Peer = Sim().Accept();
  for (int I = 0; I < 5; I++) Peer.AwaitRequest();
  Peer.Respond(Run + Last, {Run.size() + 20, 4096});
  for (const char *Label : {"a", "b", "c", "d", "e"}) {
    CallerToken &T = NewRequest(Label, HttpMethodGet, kUrl);
    ASSERT_EQ(Http->Request(Http, &T.Token), EFI_SUCCESS);
    ASSERT_TRUE(PollUntil(T));
  }
  const std::vector<std::string> Want = {"one", "", Chunked, "three", "four"};
  for (const std::string &Body : Want) {
    Fetched F = ReadResponse(2);
    EXPECT_EQ(F.Status, EFI_SUCCESS);
    EXPECT_EQ(F.Body, Body);
  }
  EXPECT_EQ(Instance->CacheBuffer, nullptr);
}

// The chunk framing may be split at any byte; the state carries over between receives, and
// what follows the body stays for the next response. The body reaches the caller as it was
// transferred, framing included: the parser only finds where it ends.
TEST_F(HttpResponse, ChunkedBodySplitAtEveryFramingByte) {
  const std::string Head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string Body = "4\r\nWiki\r\n5;name=value\r\npedia\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string Next = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nZ";
  auto &Peer = Sim().Accept();
  for (size_t Split = 0; Split <= Body.size(); Split++) {
    Peer.Reply(Head + Body, {Head.size() + Split, Body.size()});
  }
  Peer.Reply(Head + Body, {1});
  Peer.Reply(Next);
  for (size_t Split = 0; Split <= Body.size() + 1; Split++) {
    SCOPED_TRACE(Split);
    Fetched F = Fetch(64);
    EXPECT_EQ(F.Status, EFI_SUCCESS);
    EXPECT_EQ(F.Body, Body);
  }
  EXPECT_EQ(Fetch().Body, "Z");
}

// Mend: a body that cannot come (HEAD, 204, 304, "Content-Length: 0") takes nothing from what
// follows; the next response begins right there, and no receive waits for a body.
TEST_F(HttpResponse, ResponsesWithoutBodyLeaveTheFollowingBytesToTheNext) {
  struct Case {
    const char *Name;
    EFI_HTTP_METHOD Method;
    std::string Response;
  };
  const Case kCases[] = {
      {"HEAD", HttpMethodHead, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"},
      {"204", HttpMethodGet, "HTTP/1.1 204 No Content\r\n\r\n"},
      {"304", HttpMethodGet, "HTTP/1.1 304 Not Modified\r\nContent-Length: 4\r\n\r\n"},
      {"empty", HttpMethodGet, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
  };
  const std::string Next = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    const std::string Host = "http://127.0.0." + std::to_string(10 + Sim().ConnectionsMade()) + "/";
    Sim().Accept().AwaitRequest().AwaitRequest().Respond(C.Response + Next);
    CallerToken &A = NewRequest("a", C.Method, Host);
    CallerToken &B = NewRequest("b", HttpMethodGet, Host);
    ASSERT_EQ(Http->Request(Http, &A.Token), EFI_SUCCESS);
    ASSERT_TRUE(PollUntil(A));
    ASSERT_EQ(Http->Request(Http, &B.Token), EFI_SUCCESS);
    ASSERT_TRUE(PollUntil(B));
    Fetched First = ReadResponse();
    EXPECT_EQ(First.Body, "");
    EXPECT_EQ(First.BodyCalls, 0u) << "the header call already reports the end of the body";
    Fetched Second = ReadResponse();
    EXPECT_EQ(Second.Status, EFI_SUCCESS);
    EXPECT_EQ(Second.Body, "next");
  }
}

TEST_F(HttpResponse, HeaderOnlyCallLeavesTheBodyCachedForSmallBodyCalls) {
  Sim().Accept().AwaitRequest().Respond("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
  CallerToken &Req = NewRequest("req", HttpMethodGet, kUrl);
  ASSERT_EQ(Http->Request(Http, &Req.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(Req));
  CallerToken &Head = NewResponse("head", 0);
  ASSERT_EQ(Http->Response(Http, &Head.Token), EFI_SUCCESS);
  ASSERT_TRUE(Head.Done);
  Head.TakeHeaders();
  EXPECT_EQ(Instance->CacheLength, 10u);
  std::vector<size_t> Lengths;
  std::string Body;
  for (int I = 0; I < 5; I++) {
    CallerToken &Piece = NewResponse("piece", 3, false);
    ASSERT_EQ(Http->Response(Http, &Piece.Token), EFI_SUCCESS);
    ASSERT_TRUE(Piece.Done) << "served from the cache, without a receive";
    Lengths.push_back(Piece.Message.BodyLength);
    Body += Piece.Delivered();
  }
  EXPECT_EQ(Lengths, (std::vector<size_t>{3, 3, 3, 1, 0}));
  EXPECT_EQ(Body, "0123456789");
}

// A new header call before the old body was read to its end: the rest of the old body is
// read through its parser and dropped, and the new response starts where it ended.
TEST_F(HttpResponse, UnreadBodyIsDroppedBeforeTheNextResponse) {
  const std::string First = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  const std::string Second = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nB";
  const std::string Third = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  Sim().Accept().AwaitRequest().AwaitRequest().AwaitRequest().Respond(
      First + "0123456789" + Second + Third, {First.size() + 5, 9, 4096});
  for (const char *Label : {"a", "b", "c"}) {
    CallerToken &T = NewRequest(Label, HttpMethodGet, kUrl);
    ASSERT_EQ(Http->Request(Http, &T.Token), EFI_SUCCESS);
    ASSERT_TRUE(PollUntil(T));
  }
  CallerToken &Head = NewResponse("head a", 0);  // the body is never asked for
  ASSERT_EQ(Http->Response(Http, &Head.Token), EFI_SUCCESS);
  Head.TakeHeaders();
  Fetched B = ReadResponse();
  EXPECT_EQ(B.Status, EFI_SUCCESS);
  EXPECT_EQ(B.Body, "B");
  // A complete body still cached and never read is dropped as well.
  CallerToken &HeadC = NewResponse("head c", 0);
  ASSERT_EQ(Http->Response(Http, &HeadC.Token), EFI_SUCCESS);
  HeadC.TakeHeaders();
  EXPECT_EQ(Instance->CacheLength - Instance->CacheConsumed, 2u);  // "hi", still unread
  Sim().Peer(0).Reply("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nD");
  Fetched D = Fetch();
  EXPECT_EQ(D.Body, "D");
}

// Mend: a header block without its blank line cannot grow without bound.
TEST_F(HttpResponse, EndlessHeaderBlockFailsWithProtocolError) {
  std::string Huge = "HTTP/1.1 200 OK\r\nX-Pad: ";
  Huge.append(300 * 1024, 'a');
  Sim().Accept().AwaitRequest().Respond(Huge, {2048});
  Fetched F = Fetch();
  EXPECT_EQ(F.Status, EFI_PROTOCOL_ERROR);
}

// A large header block in many pieces is gathered in a buffer that doubles, not one made anew
// (and copied whole) for every piece: the pool sees a handful of blocks for it, not hundreds.
TEST_F(HttpResponse, AHeaderBlockOfManyPiecesIsGatheredInAFewAllocations) {
  std::string Head = "HTTP/1.1 200 OK\r\n";
  for (int I = 0; I < 200; I++)
    Head += "X-Pad-" + std::to_string(I) + ": " + std::string(1000, 'p') + "\r\n";
  Head += "Content-Length: 2\r\n\r\nok";
  Sim().Accept().AwaitRequest().Respond(Head, {1000});
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  const uint64_t Before = HostPool().AllocationCount();
  Fetched F = ReadResponse();
  const uint64_t Made = HostPool().AllocationCount() - Before;
  EXPECT_EQ(F.Status, EFI_SUCCESS);
  EXPECT_EQ(F.Headers.size(), 201u);
  EXPECT_EQ(F.Body, "ok");
  // The fields themselves are two blocks each (name and value) and the array one.
  EXPECT_LT(Made, 2 * F.Headers.size() + 100) << "blocks made for a header block of 200 pieces";
}

TEST_F(HttpResponse, ConnectionEndingMidHeaderOrMidBody) {
  struct Case {
    const char *Name;
    std::string Bytes;
    bool Reset;
    EFI_STATUS HeaderStatus;
    EFI_STATUS BodyStatus;
  };
  const std::string Head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  const Case kCases[] = {
      {"reset mid-header", "HTTP/1.1 200 OK\r\nContent-", true, EFI_CONNECTION_RESET, EFI_SUCCESS},
      {"reset mid-body", Head + "01234", true, EFI_SUCCESS, EFI_CONNECTION_RESET},
      {"fin mid-header", "HTTP/1.1 200 OK\r\nContent-", false, EFI_CONNECTION_FIN, EFI_SUCCESS},
      {"fin mid-body", Head + "01234", false, EFI_SUCCESS, EFI_CONNECTION_FIN},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    auto &Peer = Sim().Accept();
    Peer.AwaitRequest().Respond(C.Bytes);
    if (C.Reset) {
      Peer.Reset();
    } else {
      Peer.Fin();
    }
    // A fresh host each time: the broken connection is not the next case's.
    const std::string Host = "http://127.0.0." + std::to_string(10 + Sim().ConnectionsMade()) + "/";
    ASSERT_EQ(Get(Host), EFI_SUCCESS);
    Fetched F = ReadResponse(64);
    EXPECT_EQ(F.Status, C.HeaderStatus);
    EXPECT_EQ(F.BodyStatus, C.BodyStatus);
    if (C.HeaderStatus == EFI_SUCCESS) EXPECT_EQ(F.Body, "01234");
    EXPECT_EQ(Instance->PendingResponses.Count, 0u);
  }
  // After a close by the server the same host is served by a new connection.
  Sim().Accept().Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  const size_t Before = Sim().ConnectionsMade();
  ASSERT_EQ(Get("http://127.0.0." + std::to_string(10 + Before - 1) + "/"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "ok");
  EXPECT_EQ(Sim().ConnectionsMade(), Before + 1);
}

// The I/O time-out runs on the virtual clock: a header block slower than setting 975 fails,
// one within it arrives; a change of the setting holds from the next response on.
TEST_F(HttpResponse, HeaderBlockWithinAndBeyondTheIoTimeout) {
  Settings().Set(IoTimeoutSetting, 50);
  auto &Peer = Sim().Accept();
  Peer.AwaitRequest()
      .Respond("HTTP/1.1 200 OK\r\n")
      .Stall(40 * kSimMillisecond)
      .Respond("Content-Length: 1\r\n\r\na");
  Peer.AwaitRequest()
      .Respond("HTTP/1.1 404 Nope\r\n")
      .Stall(80 * kSimMillisecond)
      .Respond("Content-Length: 1\r\n\r\nb");
  Peer.AwaitRequest().Respond("HTTP/1.1 200 OK\r\n").Stall(80 * kSimMillisecond);

  Fetched Within = Fetch();
  EXPECT_EQ(Within.Status, EFI_SUCCESS);
  EXPECT_EQ(Within.Body, "a");
  Settings().Set(IoTimeoutSetting, 100);
  Fetched Longer = Fetch();
  EXPECT_EQ(Longer.Status, EFI_HTTP_ERROR);
  EXPECT_EQ(Longer.Body, "b");
  Settings().Set(IoTimeoutSetting, 50);
  Fetched Late = Fetch();
  // Mend: EFI_HTTP_ERROR would pass the time-out off as a delivered response of the 404's kind.
  EXPECT_EQ(Late.Status, EFI_TIMEOUT) << "a time-out after a 404 is reported as a time-out";
  Settings().Reset(IoTimeoutSetting);
}

TEST_F(HttpResponse, TimeOutOfAHeaderBlock) {
  Settings().Set(IoTimeoutSetting, 30);
  Sim().Accept().AwaitRequest().Respond("HTTP/1.1 200 OK\r\n");
  Fetched F = Fetch();
  EXPECT_EQ(F.Status, EFI_TIMEOUT);
  EXPECT_EQ(Log.back(), "head") << "the token is completed too";
  Settings().Reset(IoTimeoutSetting);
}

// A platform without a settings protocol: the driver's own default I/O time-out bounds the wait.
TEST_F(HttpResponse, WithoutASettingsProtocolTheDefaultTimeOutHolds) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gPlatformSettingsProtocolGuid, nullptr, &Count,
                                    &Handles),
            EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EFI_HANDLE Handle = Handles[0];
  gBS->FreePool(Handles);
  VOID *Settings = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Handle, &gPlatformSettingsProtocolGuid, &Settings), EFI_SUCCESS);
  // A protocol of the test's own keeps the handle while the settings are away from it.
  EFI_GUID KeepGuid = {
      0x5e771e55, 0x0b1d, 0x4c1e, {0x9a, 0x1e, 0x6d, 0x0c, 0x4a, 0x31, 0x77, 0x02}};
  UINT8 Keep = 0;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &KeepGuid, EFI_NATIVE_INTERFACE, &Keep),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->UninstallProtocolInterface(Handle, &gPlatformSettingsProtocolGuid, Settings),
            EFI_SUCCESS);

  Sim().Accept().AwaitRequest().Respond("HTTP/1.1 200 OK\r\n");  // and nothing more
  const uint64_t Start = host::net::ClockNow();
  Fetched F = Fetch();
  const uint64_t Waited = host::net::ClockNow() - Start;
  EXPECT_EQ(F.Status, EFI_TIMEOUT);
  EXPECT_GE(Waited, kDefaultIoTimeoutMillisec * kSimMillisecond);
  EXPECT_LT(Waited, (kDefaultIoTimeoutMillisec + 100) * kSimMillisecond);
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gPlatformSettingsProtocolGuid,
                                          EFI_NATIVE_INTERFACE, Settings),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->UninstallProtocolInterface(Handle, &KeepGuid, &Keep), EFI_SUCCESS);
}

// After a response that timed out, the server's late answer is still on its way: the next
// request goes on a new connection and reads its own answer, not the late one.
TEST_F(HttpResponse, ALateAnswerAfterATimeOutIsNotTakenForTheNextResponse) {
  Settings().Set(IoTimeoutSetting, 30);
  auto &Slow = Sim().Accept();
  Slow.AwaitRequest()
      .Stall(60 * kSimMillisecond)
      .Respond("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
  Sim().Accept().Reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew");
  Fetched First = Fetch();
  EXPECT_EQ(First.Status, EFI_TIMEOUT);
  Settings().Reset(IoTimeoutSetting);
  Fetched Second = Fetch();
  EXPECT_EQ(Second.Status, EFI_SUCCESS);
  EXPECT_EQ(Second.Body, "new");
  EXPECT_EQ(Sim().ConnectionsMade(), 2u);
}

TEST_F(HttpResponse, ResponseBeforeItsRequestIsSentFailsAndTheRequestStaysQueued) {
  auto &Peer = Sim().Accept();
  Peer.TakePerPoll(2);
  Peer.AwaitBytes(4).Respond("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  CallerToken &Req = NewRequest("req", HttpMethodGet, kUrl);
  ASSERT_EQ(Http->Request(Http, &Req.Token), EFI_SUCCESS);
  CallerToken &Head = NewResponse("head", 64);
  EXPECT_EQ(Http->Response(Http, &Head.Token), EFI_NOT_READY);
  EXPECT_TRUE(Head.Done);
  EXPECT_EQ(Head.Token.Status, EFI_NOT_READY);
  EXPECT_EQ(Instance->PendingRequests.Count, 1u);
  ASSERT_TRUE(PollUntil(Req));
  EXPECT_EQ(Req.Token.Status, EFI_SUCCESS);
}

TEST_F(HttpResponse, ResponseIsRefusedBeforeAConnectionAndForATokenGivenTwice) {
  CallerToken &Early = NewResponse("early", 8);
  EXPECT_EQ(Http->Response(Http, &Early.Token), EFI_NOT_STARTED);
  auto &Peer = Sim().Accept();
  Peer.AwaitRequest().Respond("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
  Peer.Stall(10 * kSimMillisecond).Respond("body");
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  CallerToken &Head = NewResponse("head", 8);
  ASSERT_EQ(Http->Response(Http, &Head.Token), EFI_SUCCESS);
  EXPECT_FALSE(Head.Done) << "its body receive is posted";
  EXPECT_EQ(Http->Response(Http, &Head.Token), EFI_ACCESS_DENIED);
  ASSERT_TRUE(PollUntil(Head));
  EXPECT_EQ(Head.Delivered(), "body");
  Head.TakeHeaders();
}

// Tokens queued behind one whose body receive is posted are served one at a time, in order,
// each after the one before completed; none reads past the end of the body.
TEST_F(HttpResponse, QueuedBodyCallsAreServedInOrderOneAtATime) {
  auto &Peer = Sim().Accept();
  Peer.AwaitRequest().AwaitRequest().Respond("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
  Peer.Stall(10 * kSimMillisecond).Respond("aaaa");
  Peer.Stall(10 * kSimMillisecond).Respond("aaHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nZ");
  CallerToken &A = NewRequest("req a", HttpMethodGet, kUrl);
  CallerToken &B = NewRequest("req b", HttpMethodGet, kUrl);
  ASSERT_EQ(Http->Request(Http, &A.Token), EFI_SUCCESS);
  ASSERT_EQ(Http->Request(Http, &B.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(B));
  Log.clear();

  CallerToken &Head = NewResponse("head", 0);
  ASSERT_EQ(Http->Response(Http, &Head.Token), EFI_SUCCESS);
  Head.TakeHeaders();
  CallerToken &P1 = NewResponse("p1", 4, false);
  CallerToken &P2 = NewResponse("p2", 4, false);
  CallerToken &P3 = NewResponse("p3", 4, false);
  ASSERT_EQ(Http->Response(Http, &P1.Token), EFI_SUCCESS);
  ASSERT_EQ(Http->Response(Http, &P2.Token), EFI_SUCCESS);
  ASSERT_EQ(Http->Response(Http, &P3.Token), EFI_SUCCESS);
  EXPECT_FALSE(P2.Done);
  ASSERT_TRUE(PollUntil(P3));
  EXPECT_EQ(Log, (std::vector<std::string>{"head", "p1", "p2", "p3"}));
  EXPECT_EQ(P1.Delivered(), "aaaa");
  EXPECT_EQ(P2.Delivered(), "aa");
  EXPECT_EQ(P3.Token.Status, EFI_SUCCESS);
  EXPECT_EQ(P3.Message.BodyLength, 0u);
  Fetched Next = ReadResponse();
  EXPECT_EQ(Next.Body, "Z");
}

}  // namespace
}  // namespace quilvane::test
