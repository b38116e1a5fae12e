// Response framing as HTTP/1.1 orders it, on the simulated network, plain and HTTPS, each case
// sent whole and then split in two at every byte: interim 1xx responses, transfer codings,
// lengths that are no one number, bodies that run to the close. Each row says what the caller
// gets (header call, status code, body bytes, how the body ends) and whether the next request
// may go on the same connection.
#include <cstdio>
#include <cstdlib>

#include "tests/integration/scheme_fixture.h"

namespace quilvane::test {
namespace {

constexpr size_t kPiece = 7;  // header and body calls take 7 bytes at a time
const std::string kNext = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";

struct FramingCase {
  const char *Name;
  std::string Response;                             // what the server sends for the first request
  enum { Stays, Closes, ClosesBare, Resets } Then;  // Closes: over HTTPS after a close_notify
  EFI_STATUS Header;                                // the header call's status
  EFI_HTTP_STATUS_CODE Code;
  std::string Body;  // the body bytes the caller gets, framing included
  EFI_STATUS Ends;   // EFI_SUCCESS: a body call reported its end; else the body call's failure
  bool Reused;       // the next request goes on the same connection
};

const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kChunk = "4\r\nWiki\r\n0\r\n\r\n";

const FramingCase kFramingCases[] = {
    // Interim responses: no body, never in the final response's place.
    {"100 Continue nobody asked for",
     "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "Content-Length: 2\r\n\r\nok", FramingCase::Stays,
     EFI_SUCCESS, HTTP_STATUS_200_OK, "ok", EFI_SUCCESS, true},
    {"103 Early Hints with fields",
     "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n" + kOk +
         "Content-Length: 2\r\n\r\nok",
     FramingCase::Stays, EFI_SUCCESS, HTTP_STATUS_200_OK, "ok", EFI_SUCCESS, true},
    {"102, 103 and 104 before a chunked 200",
     "HTTP/1.1 102 Processing\r\n\r\n"
     "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 104 Upload Resumption Supported\r\n\r\n" +
         kOk + "Transfer-Encoding: chunked\r\n\r\n" + kChunk,
     FramingCase::Stays, EFI_SUCCESS, HTTP_STATUS_200_OK, kChunk, EFI_SUCCESS, true},
    {"101 Switching Protocols is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
     FramingCase::Stays, EFI_SUCCESS, HTTP_STATUS_101_SWITCHING_PROTOCOLS, "", EFI_SUCCESS, true},
    // Transfer codings: chunked frames only as the final coding.
    {"gzip, chunked", kOk + "Transfer-Encoding: gzip, chunked\r\n\r\n" + kChunk, FramingCase::Stays,
     EFI_SUCCESS, HTTP_STATUS_200_OK, kChunk, EFI_SUCCESS, true},
    {"chunked, gzip runs to the close", kOk + "Transfer-Encoding: chunked, gzip\r\n\r\n" + kChunk,
     FramingCase::Closes, EFI_SUCCESS, HTTP_STATUS_200_OK, kChunk, EFI_SUCCESS, false},
    {"identity, identity runs to the close",
     kOk + "Transfer-Encoding: identity, identity\r\n\r\nbody", FramingCase::Closes, EFI_SUCCESS,
     HTTP_STATUS_200_OK, "body", EFI_SUCCESS, false},
    {"identityx runs to the close", kOk + "Transfer-Encoding: identityx\r\n\r\nbody",
     FramingCase::Closes, EFI_SUCCESS, HTTP_STATUS_200_OK, "body", EFI_SUCCESS, false},
    {"chunked wins over a length, once",
     kOk + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunk, FramingCase::Stays,
     EFI_SUCCESS, HTTP_STATUS_200_OK, kChunk, EFI_SUCCESS, false},
    // Lengths.
    {"crap as a length", kOk + "Content-Length: crap\r\n\r\nbody", FramingCase::Stays,
     EFI_PROTOCOL_ERROR, HTTP_STATUS_200_OK, "", EFI_SUCCESS, false},
    {"-6 as a length", kOk + "Content-Length: -6\r\n\r\nbody", FramingCase::Stays,
     EFI_PROTOCOL_ERROR, HTTP_STATUS_200_OK, "", EFI_SUCCESS, false},
    {"6badness as a length", kOk + "Content-Length: 6badness\r\n\r\nbodies", FramingCase::Stays,
     EFI_PROTOCOL_ERROR, HTTP_STATUS_200_OK, "", EFI_SUCCESS, false},
    {"an overflowing length", kOk + "Content-Length: 18446744073709551616\r\n\r\nbody",
     FramingCase::Stays, EFI_PROTOCOL_ERROR, HTTP_STATUS_200_OK, "", EFI_SUCCESS, false},
    {"two lengths in one field", kOk + "Content-Length: 4, 5\r\n\r\nbody!", FramingCase::Stays,
     EFI_PROTOCOL_ERROR, HTTP_STATUS_200_OK, "", EFI_SUCCESS, false},
    {"two fields of different lengths", kOk + "Content-Length: 4\r\nContent-Length: 5\r\n\r\nbody!",
     FramingCase::Stays, EFI_PROTOCOL_ERROR, HTTP_STATUS_200_OK, "", EFI_SUCCESS, false},
    {"a length repeated in one field", kOk + "Content-Length: 4, 4\r\n\r\nbody", FramingCase::Stays,
     EFI_SUCCESS, HTTP_STATUS_200_OK, "body", EFI_SUCCESS, true},
    {"a length repeated in two fields", kOk + "Content-Length: 4\r\nContent-Length: 4\r\n\r\nbody",
     FramingCase::Stays, EFI_SUCCESS, HTTP_STATUS_200_OK, "body", EFI_SUCCESS, true},
    {"a length of 0 is an empty body", kOk + "Content-Length: 0\r\n\r\n", FramingCase::Stays,
     EFI_SUCCESS, HTTP_STATUS_200_OK, "", EFI_SUCCESS, true},
    // Bodies without a length end at the close, and their connection is not used again.
    {"HTTP/1.0 without a length", "HTTP/1.0 200 OK\r\nServer: old\r\n\r\nall of it",
     FramingCase::Closes, EFI_SUCCESS, HTTP_STATUS_200_OK, "all of it", EFI_SUCCESS, false},
    {"Connection: close without a length", kOk + "Connection: close\r\n\r\nall of it",
     FramingCase::Closes, EFI_SUCCESS, HTTP_STATUS_200_OK, "all of it", EFI_SUCCESS, false},
    {"HTTP/1.1 without any framing field", kOk + "Server: x\r\n\r\nall of it", FramingCase::Closes,
     EFI_SUCCESS, HTTP_STATUS_200_OK, "all of it", EFI_SUCCESS, false},
    {"no fields at all", kOk + "\r\nall of it", FramingCase::Closes, EFI_SUCCESS,
     HTTP_STATUS_200_OK, "all of it", EFI_SUCCESS, false},
    {"an empty body to the close", "HTTP/1.0 404 Not Found\r\nServer: old\r\n\r\n",
     FramingCase::Closes, EFI_HTTP_ERROR, HTTP_STATUS_404_NOT_FOUND, "", EFI_HTTP_ERROR, false},
    {"a body to the close, then a reset", kOk + "Server: x\r\n\r\ncut", FramingCase::Resets,
     EFI_SUCCESS, HTTP_STATUS_200_OK, "cut", EFI_CONNECTION_RESET, false},
    // Over HTTPS a bare TCP close may be a cut made by anyone on the path.
    {"a body to the close without close_notify", kOk + "Server: x\r\n\r\nall of it",
     FramingCase::ClosesBare, EFI_SUCCESS, HTTP_STATUS_200_OK, "all of it", EFI_SUCCESS, false},
};

class ResponseFraming : public HttpAndHttpsSimFixture {
 protected:
  std::string Url() const { return Https() ? "https://127.0.0.1/" : "http://127.0.0.1/"; }
  size_t RequestBytes() const {
    return std::string("GET / HTTP/1.1\r\nHost: server\r\n\r\n").size() + (Https() ? 5 : 0);
  }
  // The server's side of a connection: Pieces for the next request, each in a segment (over
  // HTTPS a record) of its own.
  void Serve(host::net::SimPeer &Peer, const std::vector<std::string> &Pieces) const {
    if (Https()) Peer.AwaitBytes(64).Respond(ServerFlight(4)).AwaitBytes(32);
    Peer.AwaitBytes(RequestBytes());
    for (const std::string &Piece : Pieces) Peer.Respond(Https() ? DataRecord(Piece) : Piece);
  }

  void Check(const FramingCase &C, const std::vector<std::string> &Pieces) {
    ASSERT_EQ(Http->Configure(Http, nullptr), EFI_SUCCESS);  // a fresh connection for each
    ASSERT_EQ(ConfigureLoopback(Instance, false), EFI_SUCCESS);
    const size_t Before = Sim().ConnectionsMade();
    // The first connection carries the case; any later one answers with the next response.
    Sim().OnConnect([this, &C, Pieces, Before](host::net::SimPeer &Peer) {
      if (Sim().ConnectionsMade() > Before) {
        Serve(Peer, {kNext});
        return host::net::SimVerdict::Accept;
      }
      Serve(Peer, Pieces);
      switch (C.Then) {
        case FramingCase::Stays:
          break;
        case FramingCase::Closes:
          if (Https()) Peer.Respond(AlertRecord(1, 0));
          Peer.Fin();
          break;
        case FramingCase::ClosesBare:
          Peer.Fin();
          break;
        case FramingCase::Resets:
          Peer.Reset();
          break;
      }
      if (C.Then == FramingCase::Stays) {
        Peer.AwaitBytes(RequestBytes()).Respond(Https() ? DataRecord(kNext) : kNext);
      }
      return host::net::SimVerdict::Accept;
    });

    ASSERT_EQ(Get(Url()), EFI_SUCCESS);
    Fetched F = ReadResponse(kPiece);
    Saw = "header call " + StatusName(F.Status) + ", code " + std::to_string(F.Code) + ", body " +
          testing::PrintToString(F.Body) + ", " +
          (EFI_ERROR(F.BodyStatus) ? "body call " + StatusName(F.BodyStatus) : "end");
    // Over HTTPS a body that runs to the close ends only with a close_notify.
    const bool Truncated = C.Then == FramingCase::ClosesBare && Https();
    EXPECT_EQ(F.Status, C.Header);
    if (C.Header == EFI_SUCCESS || C.Header == EFI_HTTP_ERROR) {
      EXPECT_EQ(F.Code, C.Code);
      EXPECT_EQ(F.Body, C.Body);
      const EFI_STATUS Ends = Truncated ? EFI_CONNECTION_FIN : C.Ends;
      EXPECT_EQ(F.BodyStatus, Ends == EFI_HTTP_ERROR ? EFI_SUCCESS : Ends);
    } else {
      EXPECT_TRUE(F.Headers.empty());
    }

    ASSERT_EQ(Get(Url()), EFI_SUCCESS);
    Fetched Next = ReadResponse(kPiece);
    EXPECT_EQ(Next.Status, EFI_SUCCESS);
    EXPECT_EQ(Next.Body, "next");
    EXPECT_EQ(Sim().ConnectionsMade(), Before + (C.Reused ? 1 : 2))
        << (C.Reused ? "the connection was not used again" : "the connection was used again");
    Saw += Sim().ConnectionsMade() == Before + 1 ? "; reused" : "; not reused";
  }

  static std::string StatusName(EFI_STATUS Status) {
    switch (Status) {
      case EFI_SUCCESS:
        return "EFI_SUCCESS";
      case EFI_HTTP_ERROR:
        return "EFI_HTTP_ERROR";
      case EFI_PROTOCOL_ERROR:
        return "EFI_PROTOCOL_ERROR";
      case EFI_CONNECTION_FIN:
        return "EFI_CONNECTION_FIN";
      case EFI_CONNECTION_RESET:
        return "EFI_CONNECTION_RESET";
      case EFI_TIMEOUT:
        return "EFI_TIMEOUT";
      case EFI_ABORTED:
        return "EFI_ABORTED";
      default:
        return "status " + std::to_string(Status & ~(UINTN{1} << 63));
    }
  }

  std::string Saw;  // what the caller saw in the latest Check
};

// QUILVANE_FRAMING_TABLE=1 prints what the caller saw of each case sent whole.
TEST_P(ResponseFraming, WholeAndSplitAtEveryByte) {
  const bool Print = std::getenv("QUILVANE_FRAMING_TABLE") != nullptr;
  for (const FramingCase &C : kFramingCases) {
    SCOPED_TRACE(C.Name);
    const bool FailedBefore = HasFailure();
    {
      SCOPED_TRACE("whole");
      Check(C, {C.Response});
      if (Print) std::printf("%s, %s: %s\n", Https() ? "HTTPS" : "plain", C.Name, Saw.c_str());
    }
    for (size_t Split = 1; Split < C.Response.size(); Split++) {
      SCOPED_TRACE("split at " + std::to_string(Split));
      Check(C, {C.Response.substr(0, Split), C.Response.substr(Split)});
      if (HasFailure() && !FailedBefore) break;  // one split tells enough
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, ResponseFraming, ::testing::Bool(),
                         [](const auto &Info) { return Info.param ? "Https" : "Plain"; });

class InterimResponse : public HttpSimFixture {};

// A caller that sends "Expect: 100-continue" gets the 100, sends the body, and then gets the
// final response; a server that answers at once is answered at once.
TEST_F(InterimResponse, AFirmwareUploadWaitsForTheHundred) {
  const std::string Head =
      "PUT /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  for (bool ServerSkipsIt : {false, true}) {
    SCOPED_TRACE(ServerSkipsIt ? "the server answers at once" : "the server says continue");
    auto &Peer = Sim().Accept();
    Peer.AwaitBytes(Head.size());
    if (ServerSkipsIt) {
      Peer.Respond("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
    } else {
      Peer.Respond("HTTP/1.1 100 Continue\r\n\r\n")
          .AwaitBytes(5)
          .Respond("HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone");
    }
    const std::string Url = "http://127.0.0." + std::to_string(Sim().ConnectionsMade() + 1) + "/up";
    CallerToken &Put =
        NewRequest("put", HttpMethodPut, Url,
                   {{"Host", "h"}, {"Expect", "100-continue"}, {"Content-Length", "5"}});
    ASSERT_EQ(Http->Request(Http, &Put.Token), EFI_SUCCESS);
    ASSERT_TRUE(PollUntil(Put));
    Fetched First = ReadResponse(64);
    if (ServerSkipsIt) {
      EXPECT_EQ(First.Status, EFI_HTTP_ERROR);
      EXPECT_EQ(First.Code, HTTP_STATUS_417_EXPECTATION_FAILED);
      continue;
    }
    EXPECT_EQ(First.Status, EFI_SUCCESS);
    EXPECT_EQ(First.Code, HTTP_STATUS_100_CONTINUE);
    EXPECT_EQ(First.Body, "");
    CallerToken &Body = NewToken("body");
    Body.Buffer = "hello";
    Body.Message.Body = Body.Buffer.data();
    Body.Message.BodyLength = Body.Buffer.size();
    ASSERT_EQ(Http->Request(Http, &Body.Token), EFI_SUCCESS);
    ASSERT_TRUE(PollUntil(Body));
    Fetched Final = ReadResponse(64);
    EXPECT_EQ(Final.Status, EFI_SUCCESS);
    EXPECT_EQ(Final.Code, HTTP_STATUS_201_CREATED);
    EXPECT_EQ(Final.Body, "done");
    EXPECT_EQ(Peer.Sent(), Head + "hello");
  }
}

// The final response answers the request the interim one did: a HEAD behind it still gets
// its own response, without a body. What follows that response came before any request asked
// for it: it answers nothing, and the next request goes out on a new connection.
TEST_F(InterimResponse, NeverConsumesTheRequestItAnswers) {
  Sim().Accept().AwaitRequest().AwaitRequest().Respond(
      "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + kOk + "Content-Length: 3\r\n\r\nabc" +
      kOk + "Content-Length: 5\r\n\r\n" + kNext);
  CallerToken &Get = NewRequest("get", HttpMethodGet, "http://127.0.0.1/");
  CallerToken &Head = NewRequest("head", HttpMethodHead, "http://127.0.0.1/");
  ASSERT_EQ(Http->Request(Http, &Get.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(Get));
  ASSERT_EQ(Http->Request(Http, &Head.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(Head));
  EXPECT_EQ(ReadResponse(64).Body, "abc");
  Fetched ToHead = ReadResponse(64);
  EXPECT_EQ(ToHead.Headers, (HeaderList{{"Content-Length", "5"}}));
  EXPECT_EQ(ToHead.Body, "") << "a response to HEAD has no body";
  Sim().Accept().Reply(kOk + "Content-Length: 5\r\n\r\nfresh");
  CallerToken &Again = NewRequest("again", HttpMethodGet, "http://127.0.0.1/");
  ASSERT_EQ(Http->Request(Http, &Again.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(Again));
  EXPECT_EQ(ReadResponse(64).Body, "fresh");
  EXPECT_EQ(Sim().ConnectionsMade(), 2u);
}

// Interim responses without end cannot hold the caller past one I/O time-out.
TEST_F(InterimResponse, EndlessInterimResponsesEndAtTheTimeOut) {
  Settings().Set(IoTimeoutSetting, 100);
  auto &Peer = Sim().Accept().AwaitRequest();
  for (int I = 0; I < 200; I++) {
    Peer.Respond("HTTP/1.1 102 Processing\r\n\r\n").Stall(10 * host::net::kSimMillisecond);
  }
  ASSERT_EQ(Get("http://127.0.0.1/"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse(64).Status, EFI_TIMEOUT);
  Settings().Reset(IoTimeoutSetting);
}

}  // namespace
}  // namespace quilvane::test
