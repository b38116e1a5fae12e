// "https://" through the whole driver on the simulated network, with a scripted TLS service:
// the TLS child's life across requests, connection reuse, drops and failures, and the body
// path over records.
#include "tests/integration/http_driver.h"
#include "tests/integration/tls_fake_service.h"

namespace quilvane::test {
namespace {

constexpr char kUrl[] = "https://127.0.0.1/";

// The exact bytes the driver is expected to send for a GET, 32 for the default path. Peer scripts
// wait for this size, so a change to the request headers must be made here too.
std::string GetText(const std::string &Path = "/") {
  return "GET " + Path + " HTTP/1.1\r\nHost: server\r\n\r\n";
}

// Sends requests through the HTTP protocol interface while a scripted peer plays the server and a
// fake TLS service stands in for the cryptography. A test first queues the peers in the order in
// which connections will be made, then issues requests, and finally checks the bytes sent, the
// count of connections and the log of each TLS child.
class HttpsRequest : public HttpSimFixture {
 protected:
  void SetUp() override {
    HttpSimFixture::SetUp();
    // A fatal assertion in the base set-up returns only from that function, so it has to be
    // checked for before going on.
    if (HasFatalFailure()) return;
    ASSERT_EQ(Fake.Install(), EFI_SUCCESS);
    // A request needs a stored CA certificate: without the variable, the set-up of the TLS child
    // fails with EFI_NOT_FOUND.
    ASSERT_EQ(CaVariable().List(1).Store(), EFI_SUCCESS);
    ASSERT_EQ(Progress.Install(), EFI_SUCCESS);
  }
  void TearDown() override {
    Progress.Remove();
    // The base tear-down comes before Uninstall because resetting the instance still destroys its
    // TLS child through the fake service.
    HttpSimFixture::TearDown();
    Fake.Uninstall();
  }

  // The server's part of a handshake on Peer, as the scripted TLS protocol expects it.
  static host::net::SimPeer &Handshake(host::net::SimPeer &Peer) {
    // The 64 bytes are the client's first flight and the 32 its finish, each one record with its
    // five header bytes. Each wait counts from where the previous one ended.
    return Peer.AwaitBytes(64).Respond(ServerFlight(4)).AwaitBytes(32);
  }
  // Awaits one encrypted GET and answers it with the records given.
  static host::net::SimPeer &Answer(host::net::SimPeer &Peer, const std::string &Records,
                                    std::vector<size_t> Segments = {}) {
    // The size holds only for a GET of the default path; any other request needs its own
    // AwaitBytes.
    return Peer.AwaitBytes(5 + GetText().size()).Respond(Records, Segments);
  }
  // Extra is inserted as it stands, so each header line in it must bring its own line ending.
  static std::string Ok(const std::string &Body, const std::string &Extra = "") {
    return "HTTP/1.1 200 OK\r\n" + Extra + "Content-Length: " + std::to_string(Body.size()) +
           "\r\n\r\n" + Body;
  }
  // Looks for one event with this exact status anywhere in the log; order and repetition are not
  // checked.
  bool Saw(HTTP_NOTIFY_EVENT Event, EFI_STATUS Status) {
    for (auto &S : Progress.Events()) {
      if (S.Event == Event && S.Status == Status) return true;
    }
    return false;
  }

  FakeTlsService Fake;
  ProgressObserver Progress;
};

TEST_F(HttpsRequest, GetOverTheTlsSession) {
  auto &Peer = Handshake(Sim().Accept());
  Answer(Peer, DataRecord(Ok("secret")));
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  Fetched F = ReadResponse();
  EXPECT_EQ(F.Status, EFI_SUCCESS);
  EXPECT_EQ(F.Body, "secret");
  EXPECT_EQ(Peer.RemotePort(), 443);
  EXPECT_TRUE(Saw(HttpNotifyTlsHandshake, EFI_SUCCESS));

  // The request went to the TLS protocol as one plaintext record: type 23, the unset version
  // bytes, the length least significant byte first.
  const std::string Text = GetText();
  // The size is given because the two version bytes are zeros, at which a plain literal would end.
  std::string Plain("\x17\0\0", 3);
  // The 32 bytes of the request fit in the low length byte. A request of 256 bytes or more would
  // also need the high byte, which is fixed at zero below.
  Plain += static_cast<char>(Text.size());
  Plain += '\0';
  EXPECT_EQ(Fake.Log(0).Encrypted, std::vector<std::string>{Plain + Text});
  // The fake encryption keeps the payload and rewrites only the header, so the last 37 bytes on
  // the wire are a regular data record with the same text.
  EXPECT_EQ(Peer.Sent().substr(Peer.Sent().size() - Text.size() - 5), DataRecord(Text));
}

TEST_F(HttpsRequest, RequestsReuseOneSessionAndPipeline) {
  auto &Peer = Handshake(Sim().Accept());
  Answer(Peer, DataRecord(Ok("one")));
  Answer(Peer, DataRecord(Ok("two") + Ok("three")));  // two responses in one record
  // The second pipelined GET is awaited but gets no bytes of its own, as its response has already
  // come in the record before.
  Answer(Peer, "");
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "one");

  CallerToken &A = NewRequest("a", HttpMethodGet, kUrl);
  CallerToken &B = NewRequest("b", HttpMethodGet, kUrl);
  ASSERT_EQ(Http->Request(Http, &A.Token), EFI_SUCCESS);
  ASSERT_EQ(Http->Request(Http, &B.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(A));
  ASSERT_TRUE(PollUntil(B));
  EXPECT_EQ(ReadResponse(2).Body, "two");
  // Nothing more comes from the server, so this response can only be read from the plaintext left
  // over after "two".
  EXPECT_EQ(ReadResponse(2).Body, "three");
  EXPECT_EQ(Sim().ConnectionsMade(), 1u);
  EXPECT_EQ(Fake.ChildrenMade(), 1u);
}

TEST_F(HttpsRequest, RecordsWithoutPlaintextAreSkippedOnTheBodyPath) {
  auto &Peer = Handshake(Sim().Accept());
  const std::string Body(3000, 'b');
  const std::string Response = Ok(Body);
  const size_t Head = Response.size() - Body.size();
  // The headers, 1000 body bytes and the last 2000 come in separate records with empty ones
  // between them. An empty record must be taken neither for the end of the body nor for an error.
  Answer(Peer,
         DataRecord(Response.substr(0, Head)) + DataRecord("") + DataRecord(Body.substr(0, 1000)) +
             DataRecord("") + DataRecord("") + DataRecord(Body.substr(1000)),
         {3});
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  Fetched F = ReadResponse(700);
  EXPECT_EQ(F.Status, EFI_SUCCESS);
  EXPECT_EQ(F.BodyStatus, EFI_SUCCESS);
  EXPECT_EQ(F.Body.size(), Body.size()) << F.BodyCalls;
  EXPECT_EQ(F.Body, Body);
}

TEST_F(HttpsRequest, RecordsWithoutPlaintextDoNotStretchTheTimeout) {
  Settings().Set(IoTimeoutSetting, 100);
  auto &Peer = Handshake(Sim().Accept());
  Answer(Peer, DataRecord("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n"));
  // An empty record every 60 ms: each alone is within the time-out, all of them are not.
  for (int I = 0; I < 10; I++) Peer.Stall(60 * host::net::kSimMillisecond).Respond(DataRecord(""));
  // This comes only after ten stalls, 600 ms in all. A timer restarted for each record would never
  // reach 100 ms and would let the response through.
  Peer.Respond(DataRecord("late"));
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Status, EFI_TIMEOUT);
}

TEST_F(HttpsRequest, ServerClosingAfterEachResponseGetsANewConnectionAndChild) {
  auto &First = Handshake(Sim().Accept());
  // The Connection header is what makes the driver end the session itself; in the next test only
  // the server closes, and the TLS child survives.
  Answer(First, DataRecord(Ok("one", "Connection: close\r\n")));
  First.AwaitBytes(7).Fin();  // the closing alert, then the server's close
  auto &Second = Handshake(Sim().Accept());
  Answer(Second, DataRecord(Ok("two")));

  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "one");
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "two");

  EXPECT_EQ(Sim().ConnectionsMade(), 2u);
  const std::string &Old = First.Sent();
  EXPECT_EQ(Old.substr(Old.size() - 7), AlertRecord(1, 0));  // the old session was closed
  EXPECT_EQ(Fake.ChildrenMade(), 2u);
  EXPECT_TRUE(Fake.Log(0).Destroyed);
  EXPECT_EQ(Fake.ChildrenAlive(), 1u);
  // The new child was set up for its server before its handshake.
  EXPECT_EQ(Fake.Log(1).Certificates.size(), 1u);
}

TEST_F(HttpsRequest, ServerThatClosedItsSideIsReconnectedWithTheSameChild) {
  auto &First = Handshake(Sim().Accept());
  // The FIN follows the response directly, without a Connection header, so the driver has to
  // notice the closed side when the second request is made.
  Answer(First, DataRecord(Ok("one"))).Fin();
  auto &Second = Handshake(Sim().Accept());
  Answer(Second, DataRecord(Ok("two")));
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "one");
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "two");
  EXPECT_EQ(Sim().ConnectionsMade(), 2u);
  EXPECT_EQ(Fake.ChildrenMade(), 1u);  // a new session on the child, which keeps its set-up
}

// The server's close_notify, in each form it can reach the driver: as an alert record (TLS
// 1.2), inside an application_data record (TLS 1.3), or inside one that the TLS protocol
// refuses while it moves the session to closing.
struct Closure {
  const char *Name;
  std::string Record;
};
const Closure kClosures[] = {
    {"TLS 1.2 alert record", AlertRecord(1, 0)},
    {"TLS 1.3 alert inside application data", Tls13CloseNotify()},
    {"TLS 1.3, refused with the session closing", DataRecord("!closing")},
};

TEST_F(HttpsRequest, CloseNotifyEndsABodyThatRunsToTheClose) {
  for (const Closure &C : kClosures) {
    SCOPED_TRACE(C.Name);
    auto &Peer = Handshake(Sim().Accept());
    Answer(Peer, DataRecord("HTTP/1.1 200 OK\r\n\r\nall of ") + DataRecord("it") + C.Record);
    ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
    Fetched F = ReadResponse(4);
    EXPECT_EQ(F.Status, EFI_SUCCESS);
    EXPECT_EQ(F.BodyStatus, EFI_SUCCESS);
    EXPECT_EQ(F.Body, "all of it");
    EXPECT_EQ(Instance->TlsState, EfiTlsSessionClosing);
    ASSERT_EQ(Http->Configure(Http, nullptr), EFI_SUCCESS);  // the next row starts afresh
    ASSERT_EQ(ConfigureLoopback(Instance, false), EFI_SUCCESS);
  }
}

TEST_F(HttpsRequest, KeptSessionThatTheServerClosedIsReplacedForTheNextRequest) {
  for (const Closure &C : kClosures) {
    SCOPED_TRACE(C.Name);
    const size_t Before = Sim().ConnectionsMade();
    auto &First = Handshake(Sim().Accept());
    // The close comes after a whole response, while the connection is kept: the next request
    // finds that the idle connection spoke, and goes out on a new one.
    Answer(First, DataRecord(Ok("one")) + C.Record);
    auto &Second = Handshake(Sim().Accept());
    Answer(Second, DataRecord(Ok("two")));

    ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
    EXPECT_EQ(ReadResponse().Body, "one");
    ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
    EXPECT_EQ(ReadResponse().Body, "two");
    EXPECT_EQ(Sim().ConnectionsMade(), Before + 2);
    ASSERT_EQ(Http->Configure(Http, nullptr), EFI_SUCCESS);
    ASSERT_EQ(ConfigureLoopback(Instance, false), EFI_SUCCESS);
  }
}

// A bare TCP close, without the server's close_notify, right after a header block: the head is
// delivered (a redirect can still be followed), and the body call reports the close, which
// anyone on the path could have made.
TEST_F(HttpsRequest, AHeadBeforeABareCloseIsDeliveredAndTheBodyCallReportsTheClose) {
  const std::string kHeads[] = {
      "HTTP/1.1 301 Moved\r\nLocation: /there\r\n\r\n",  // the body runs to the close
      "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n",
  };
  for (const std::string &Head : kHeads) {
    SCOPED_TRACE(Head);
    Answer(Handshake(Sim().Accept()), DataRecord(Head)).Fin();
    ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
    Fetched F = ReadResponse();
    EXPECT_EQ(F.StatusNumber, Head[9] == '3' ? 301u : 200u);
    EXPECT_EQ(F.Status, Head[9] == '3' ? EFI_HTTP_ERROR : EFI_SUCCESS);
    EXPECT_EQ(F.Headers.size(), 1u);
    EXPECT_EQ(F.Body, "");
    CallerToken &Body = NewResponse("body", 64, false);
    EXPECT_EQ(Http->Response(Http, &Body.Token), EFI_CONNECTION_FIN);
    EXPECT_TRUE(Body.Done);
    EXPECT_EQ(Body.Token.Status, EFI_CONNECTION_FIN);
  }
  EXPECT_EQ(Sim().ConnectionsMade(), 2u);
}

// A response that no request had asked for yet, in the record of the one before it or in a
// record of its own, never answers the next request: that goes out on a new connection.
TEST_F(HttpsRequest, ResponsesNobodyAskedForNeverAnswerTheNextRequest) {
  const std::string kAnswers[] = {
      DataRecord(Ok("one") + Ok("evil")),
      DataRecord(Ok("one")) + DataRecord(Ok("evil")),
  };
  size_t Connections = 0;
  for (const std::string &Records : kAnswers) {
    Answer(Handshake(Sim().Accept()), Records);
    Answer(Handshake(Sim().Accept()), DataRecord(Ok("two", "Connection: close\r\n")));
    ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
    EXPECT_EQ(ReadResponse().Body, "one");
    ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
    EXPECT_EQ(ReadResponse().Body, "two");
    Connections += 2;
    EXPECT_EQ(Sim().ConnectionsMade(), Connections);
  }
}

TEST_F(HttpsRequest, HttpsThenPlainHttpEndsTheSession) {
  auto &First = Handshake(Sim().Accept());
  Answer(First, DataRecord(Ok("secure")));
  // The seven bytes are the closing alert, a five-byte header with level and description.
  First.AwaitBytes(7);
  Sim().Accept().Reply(Ok("plain"));
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "secure");
  ASSERT_EQ(Get("http://127.0.0.1/"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "plain");
  EXPECT_EQ(Sim().Peer(1).Sent(), GetText());
  // A plain request has no use for a TLS child, so the one from the first request must be gone and
  // not merely idle.
  EXPECT_EQ(Fake.ChildrenAlive(), 0u);
  EXPECT_EQ(First.Sent().substr(First.Sent().size() - 7), AlertRecord(1, 0));
}

TEST_F(HttpsRequest, PlainHttpThenHttpsSendsNoTlsBytesToThePlainServer) {
  Sim().Accept().Reply(Ok("plain"));
  auto &Second = Handshake(Sim().Accept());
  Answer(Second, DataRecord(Ok("secure")));
  ASSERT_EQ(Get("http://127.0.0.1/"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "plain");
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "secure");
  // Comparing everything the first peer received shows that no closing alert followed the plain
  // request when the driver moved on to HTTPS.
  EXPECT_EQ(Sim().Peer(0).Sent(), GetText());
}

TEST_F(HttpsRequest, SetUpFailuresEndTheChildAndTheNextRequestStartsAfresh) {
  struct Case {
    const char *Name;
    std::function<void()> Break;
    EFI_STATUS Status;
  };
  // Static, so that the lambda below can use it without a capture.
  static CHAR16 kCa[] = u"TlsCaCertificate";
  // Setting a variable with no attributes and no data deletes it. The cipher list is refused for
  // its three bytes, since cipher suite identifiers take two each.
  const Case kCases[] = {
      {"no CA variable", [] { gRT->SetVariable(kCa, &gEfiTlsCaCertificateGuid, 0, 0, nullptr); },
       EFI_NOT_FOUND},
      {"a malformed CA variable", [] { CaVariable().List(1).Raw("x").Store(); },
       EFI_INVALID_PARAMETER},
      {"an odd cipher list", [] { StoreCipherList("abc"); }, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    C.Break();
    const size_t Made = Fake.ChildrenMade();
    EXPECT_EQ(Get(kUrl), C.Status);
    // The child is created before its configuration is read, so each failure makes one more and
    // has to destroy it again.
    EXPECT_EQ(Fake.ChildrenMade(), Made + 1);
    EXPECT_EQ(Fake.ChildrenAlive(), 0u);
    // Both settings are put back after each case, so that the next one fails only for what it
    // breaks itself.
    StoreCipherList("");
    CaVariable().List(1).Store();
  }
  EXPECT_EQ(Sim().ConnectAttempts(), 0u);  // nothing was connected without a set-up

  auto &Peer = Handshake(Sim().Accept());
  Answer(Peer, DataRecord(Ok("fine")));
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "fine");
}

TEST_F(HttpsRequest, FailedHandshakeEndsTheChildAndTheNextRequestHandshakesAnew) {
  Sim().Accept().AwaitBytes(64).Respond(HandshakeRecord("s0") + AlertRecord(2, 42));
  auto &Second = Handshake(Sim().Accept());
  Answer(Second, DataRecord(Ok("again")));
  // The handshake runs inside the request call, so its failure is returned here and not through
  // the token.
  EXPECT_EQ(Get(kUrl), EFI_ABORTED);
  EXPECT_TRUE(Saw(HttpNotifyTlsHandshake, EFI_ABORTED));
  EXPECT_EQ(Fake.ChildrenAlive(), 0u);
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "again");
  EXPECT_EQ(Fake.ChildrenMade(), 2u);
}

TEST_F(HttpsRequest, AbortedSessionIsNotReused) {
  auto &First = Handshake(Sim().Accept());
  // The fake TLS protocol answers a payload starting with "!alert" as a fatal error on decryption.
  // The request has gone out by then, so the failure appears when the response is read.
  Answer(First, DataRecord("!alert"));
  First.AwaitBytes(7);
  auto &Second = Handshake(Sim().Accept());
  Answer(Second, DataRecord(Ok("recovered")));
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Status, EFI_ABORTED);
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "recovered");
  EXPECT_EQ(Sim().ConnectionsMade(), 2u);
}

TEST_F(HttpsRequest, NoTlsServiceIsADeviceError) {
  // TearDown calls Uninstall once more, so a second call has to do no harm.
  Fake.Uninstall();
  EXPECT_EQ(Get(kUrl), EFI_DEVICE_ERROR);
  EXPECT_EQ(Sim().ConnectAttempts(), 0u);
}

TEST_F(HttpsRequest, LargeRequestGoesOutAsRecordsOfAtMost16384Bytes) {
  // 32778 bytes of body and 50 of headers make a message of 32828. It is cut without regard to
  // where the body starts: the first record holds the headers and 16334 body bytes, and the third
  // the last 60 bytes.
  const std::string Body(16384 * 2 + 10, 'u');
  CallerToken &Put =
      NewRequest("put", HttpMethodPut, kUrl,
                 {{"Host", "h"}, {"Content-Length", std::to_string(Body.size())}}, Body);
  const std::string Head = "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 32778\r\n\r\n";
  const std::string Message = Head + Body;
  auto &Peer = Handshake(Sim().Accept());
  // Each of the three records adds a five-byte header, so the server waits for 32843 bytes before
  // it answers.
  Peer.AwaitBytes(Message.size() + 3 * 5).Respond(DataRecord(Ok("stored")));
  ASSERT_EQ(Http->Request(Http, &Put.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(Put));
  ASSERT_EQ(Put.Token.Status, EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "stored");
  const auto &Encrypted = Fake.Log(0).Encrypted;
  ASSERT_EQ(Encrypted.size(), 3u);
  EXPECT_EQ(Encrypted[0].size(), 5u + 16384);
  EXPECT_EQ(Encrypted[1].size(), 5u + 16384);
  EXPECT_EQ(Encrypted[2].size(), 5u + Message.size() - 2 * 16384);
}

// A request of one record goes to TCP in the buffer the TLS protocol encrypted it into: what a
// deep pipeline holds per request in flight is that record, not a buffer sized for the bound.
TEST_F(HttpsRequest, OneRecordRequestHoldsOnlyItsRecordWhileInFlight) {
  auto &Peer = Handshake(Sim().Accept());
  // Taking one byte per poll keeps the queued requests in flight long enough to measure their
  // memory.
  Peer.TakePerPoll(1);
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);  // the session is up; the next requests reuse it
  HostPool().ResetHighWater();
  // What the session already holds is subtracted later, so that only the growth caused by the
  // eight requests counts.
  const uint64_t Before = HostPool().OutstandingBytes();
  std::vector<CallerToken *> Queued;
  for (int I = 0; I < 8; I++) {
    Queued.push_back(&NewRequest("get", HttpMethodGet, kUrl));
    ASSERT_EQ(Http->Request(Http, &Queued.back()->Token), EFI_SUCCESS);
  }
  // Twenty polls move about 20 bytes, less than the first 37-byte record, so the last request
  // cannot have completed yet.
  for (int I = 0; I < 20 && !Queued.back()->Done; I++) Http->Poll(Http);  // all go out slowly
  EXPECT_FALSE(Queued.back()->Done);
  // The limit for all eight together is 16384 bytes, which even one buffer of the full bound would
  // exceed.
  EXPECT_LT(HostPool().HighWaterBytes() - Before, 8u * 2048) << "per request, far below 18437";
  ASSERT_TRUE(PollUntil(*Queued.back()));
  EXPECT_EQ(Queued.back()->Token.Status, EFI_SUCCESS);
}

TEST_F(HttpsRequest, CiphertextLargerThanItsBoundStillGoesOutWhole) {
  Fake.Script.EncryptionGrowth = 20000;  // beyond the 18437 bytes a record is expected to take
  const std::string Text = GetText();
  auto &Peer = Handshake(Sim().Accept());
  // The wait covers the header, 32 bytes of text and 20000 of growth, 20037 in all, so a cut-off
  // record would get no answer.
  Peer.AwaitBytes(5 + Text.size() + 20000).Respond(DataRecord(Ok("grown")));
  ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "grown");
  const std::string &Sent = Peer.Sent();
  EXPECT_EQ(Sent.substr(Sent.size() - Text.size() - 20005),
            DataRecord(Text + std::string(20000, 'g')));
}

// Runs the same fixture over TCP6 by overriding the switch for the address family.
class HttpsRequestIpv6 : public HttpsRequest {
 protected:
  bool UseIpv6() override { return true; }
};

TEST_F(HttpsRequestIpv6, GetOverTcp6) {
  auto &Peer = Handshake(Sim().Accept());
  Answer(Peer, DataRecord(Ok("six")));
  ASSERT_EQ(Get("https://[::1]/"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "six");
  EXPECT_EQ(Peer.Family(), host::net::TcpFamily::V6);
  // Only the receive token of the family in use gets an event; the other stays empty.
  EXPECT_NE(Instance->TlsReceiveToken6.Token.CompletionToken.Event, nullptr);
  EXPECT_EQ(Instance->TlsReceiveToken4.Token.CompletionToken.Event, nullptr);
  // The index relies on the order in which the driver configures a child, with the host check
  // third. The type is asserted before the bytes are read as that structure.
  const auto &Verify = Fake.Log(0).SessionItems[2];
  ASSERT_EQ(Verify.Type, EfiTlsVerifyHost);
  EFI_TLS_VERIFY_HOST Host;
  std::memcpy(&Host, Verify.Data.data(), sizeof(Host));
  // The log holds a copy of the structure and not of the name, so the string it points to must
  // still be alive after the request.
  const CHAR8 *Name = Host.HostName;
  EXPECT_STREQ(Name, "::1");  // the brackets are not part of the name checked
}

}  // namespace
}  // namespace quilvane::test
