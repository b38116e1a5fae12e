// HTTPS through the whole driver on the simulated network: records that are not application
// data never reach the HTTP layer, a session whose exchange failed is not reused, and every new
// server is verified on a child set up for its own host name.
#include <algorithm>
#include <cstring>

#include "tests/dns/scripted_dns.h"
#include "tests/integration/http_driver.h"
#include "tests/integration/tls_fake_service.h"

namespace quilvane::test {
namespace {

std::string GetText(const std::string &Path = "/") {
  return "GET " + Path + " HTTP/1.1\r\nHost: server\r\n\r\n";
}

std::string Ok(const std::string &Body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

class HttpsDataPath : public HttpSimFixture {
 protected:
  void SetUp() override {
    HttpSimFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Fake.Install(), EFI_SUCCESS);
    ASSERT_EQ(CaVariable().List(1).Store(), EFI_SUCCESS);
  }
  void TearDown() override {
    HttpSimFixture::TearDown();
    Fake.Uninstall();
  }

  static host::net::SimPeer &Handshake(host::net::SimPeer &Peer) {
    return Peer.AwaitBytes(64).Respond(ServerFlight(4)).AwaitBytes(32);
  }
  static host::net::SimPeer &Answer(host::net::SimPeer &Peer, const std::string &Records) {
    return Peer.AwaitBytes(5 + GetText().size()).Respond(Records);
  }
  // The host name that child Index was told to verify. The TLS protocol was given the address
  // of the instance's own text, so this is read while that child's connection is current.
  std::string VerifiedHost(size_t Index) {
    for (const auto &Item : Fake.Log(Index).SessionItems) {
      if (Item.Type != EfiTlsVerifyHost) continue;
      EFI_TLS_VERIFY_HOST Host;
      std::memcpy(&Host, Item.Data.data(), sizeof(Host));
      const CHAR8 *Name = Host.HostName;
      return Name;
    }
    return "(none)";
  }

  FakeTlsService Fake;
};

// Plaintext records of other types carry nothing the server's keys vouch for: whatever they
// hold, the caller gets only what came in application data.
TEST_F(HttpsDataPath, RecordsOtherThanApplicationDataNeverBecomeResponseBytes) {
  const std::string Forged = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil";
  const std::string Head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  struct Case {
    const char *Name;
    std::string Before, Odd, After;  // Odd is the record that is not application data
  };
  const Case kCases[] = {
      {"a handshake record before the header block", "", HandshakeRecord(Forged),
       DataRecord(Ok("good"))},
      {"a change_cipher_spec record before the header block", "",
       TlsRecord(TLS_CONTENT_TYPE_CHANGE_CIPHER_SPEC, Forged), DataRecord(Ok("good"))},
      {"a handshake record inside the header block", DataRecord("HTTP/1.1 200 OK\r\n"),
       HandshakeRecord("X-Evil: 1\r\n"), DataRecord("Content-Length: 4\r\n\r\ngood")},
      {"a handshake record on the body path", DataRecord(Head), HandshakeRecord("evil"),
       DataRecord("good")},
      {"a change_cipher_spec record on the body path", DataRecord(Head),
       TlsRecord(TLS_CONTENT_TYPE_CHANGE_CIPHER_SPEC, "ev"), DataRecord("good")},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    Answer(Handshake(Sim().Accept()), C.Before + C.Odd + C.After);
    // Each case on a connection of its own.
    ASSERT_EQ(Get("https://127.0.0.1:" + std::to_string(1000 + Sim().ConnectionsMade()) + "/"),
              EFI_SUCCESS);
    Fetched F = ReadResponse(2);
    EXPECT_EQ(F.Status, EFI_SUCCESS);
    EXPECT_EQ(F.BodyStatus, EFI_SUCCESS);
    EXPECT_EQ(F.Body, "good");
    for (const auto &H : F.Headers) EXPECT_NE(H.first, "X-Evil");
    // The record went to the TLS protocol instead, as it came.
    const auto &Inputs = Fake.Log(Fake.ChildrenMade() - 1).BuildInputs;
    EXPECT_NE(std::find(Inputs.begin(), Inputs.end(), C.Odd), Inputs.end());
  }
}

// A response that timed out leaves its answer on the way: the next request must not read it
// as its own, so it gets a new connection and session.
TEST_F(HttpsDataPath, SessionWhoseResponseTimedOutIsNotReused) {
  Settings().Set(IoTimeoutSetting, 100);
  auto &First = Handshake(Sim().Accept());
  First.AwaitBytes(5 + GetText().size())
      .Stall(500 * host::net::kSimMillisecond)
      .Respond(DataRecord(Ok("late")));
  Answer(Handshake(Sim().Accept()), DataRecord(Ok("fresh")));

  ASSERT_EQ(Get("https://127.0.0.1/"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Status, EFI_TIMEOUT);
  ASSERT_EQ(Get("https://127.0.0.1/"), EFI_SUCCESS);
  Fetched F = ReadResponse();
  EXPECT_EQ(F.Status, EFI_SUCCESS);
  EXPECT_EQ(F.Body, "fresh");
  EXPECT_EQ(Sim().ConnectionsMade(), 2u);
  EXPECT_EQ(Fake.ChildrenMade(), 2u);
}

// The same for a record cut off by the time-out: the bytes of it already taken are gone.
TEST_F(HttpsDataPath, SessionWithARecordCutByTheTimeoutIsNotReused) {
  Settings().Set(IoTimeoutSetting, 100);
  const std::string Record = DataRecord(Ok("late"));
  auto &First = Handshake(Sim().Accept());
  First.AwaitBytes(5 + GetText().size())
      .Respond(Record.substr(0, 9))
      .Stall(500 * host::net::kSimMillisecond)
      .Respond(Record.substr(9));
  Answer(Handshake(Sim().Accept()), DataRecord(Ok("fresh")));

  ASSERT_EQ(Get("https://127.0.0.1/"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Status, EFI_TIMEOUT);
  ASSERT_EQ(Get("https://127.0.0.1/"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "fresh");
  EXPECT_EQ(Sim().ConnectionsMade(), 2u);
}

TEST_F(HttpsDataPath, EveryNewServerIsVerifiedOnAChildSetUpForItsName) {
  Answer(Handshake(Sim().Accept()), DataRecord(Ok("one")));
  Answer(Handshake(Sim().Accept()), DataRecord(Ok("two")));
  Answer(Handshake(Sim().Accept()), DataRecord(Ok("three")));
  const std::string Urls[] = {"https://127.0.0.1/", "https://127.0.0.2/",
                              "https://127.0.0.1:8443/"};  // the same name at another port
  const char *Names[] = {"127.0.0.1", "127.0.0.2", "127.0.0.1"};
  const char *Bodies[] = {"one", "two", "three"};
  for (size_t I = 0; I < 3; I++) {
    SCOPED_TRACE(Urls[I]);
    ASSERT_EQ(Get(Urls[I]), EFI_SUCCESS);
    EXPECT_EQ(ReadResponse().Body, Bodies[I]);
    ASSERT_EQ(Fake.ChildrenMade(), I + 1);
    EXPECT_EQ(VerifiedHost(I), Names[I]);
    EXPECT_EQ(Fake.ChildrenAlive(), 1u);
  }
  for (size_t I = 0; I < 3; I++) EXPECT_EQ(Fake.Log(I).Certificates.size(), 1u);
}

// A lookup that fails forgets the old server but leaves its connection and child; the request
// after it must still get a child set up for its own server, never the old one.
TEST_F(HttpsDataPath, AfterAFailedLookupTheNextServerGetsAChildOfItsOwn) {
  ScriptedDns<Dns4Types> Dns(Host());
  ScriptedDns<Dns4Types>::Script S;
  S.Addresses = {Dns4Types::Nth(1)};
  ASSERT_EQ(Dns.Install(Net->Controller(), S), EFI_SUCCESS);

  Answer(Handshake(Sim().Accept()), DataRecord(Ok("first")));
  Answer(Handshake(Sim().Accept()), DataRecord(Ok("second")));
  ASSERT_EQ(Get("https://first.test/"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "first");
  EXPECT_EQ(VerifiedHost(0), "first.test");

  Dns.Next().Completion = EFI_NOT_FOUND;
  EXPECT_EQ(Get("https://missing.test/"), EFI_NOT_FOUND);
  EXPECT_EQ(Fake.ChildrenMade(), 1u);

  Dns.Next().Completion = EFI_SUCCESS;
  ASSERT_EQ(Get("https://second.test/"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "second");
  ASSERT_EQ(Fake.ChildrenMade(), 2u);
  EXPECT_TRUE(Fake.Log(0).Destroyed);
  EXPECT_EQ(VerifiedHost(1), "second.test");
  EXPECT_EQ(Dns.ChildrenAlive(), 0u);
}

// On an HTTPS instance the response queue is not searched: any token, or none, cancels the TLS
// receive, which nothing waits on between calls, so the session goes on.
TEST_F(HttpsDataPath, CancelOnAnHttpsInstanceFindsEveryTokenAndAbortsNothingIdle) {
  auto &Peer = Handshake(Sim().Accept());
  Answer(Peer, DataRecord(Ok("one")));
  Answer(Peer, DataRecord(Ok("two")));
  ASSERT_EQ(Get("https://127.0.0.1/"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "one");
  CallerToken &Stranger = NewToken("never given");
  EXPECT_EQ(Http->Cancel(Http, &Stranger.Token), EFI_SUCCESS);
  EXPECT_EQ(Http->Cancel(Http, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Stranger.Done);
  ASSERT_EQ(Get("https://127.0.0.1/"), EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Body, "two");
  EXPECT_EQ(Sim().ConnectionsMade(), 1u);
}

// A TCP that completes a receive at once when data is waiting, as firmware TCP stacks do: the
// driver then never polls while it reads records back to back.
EFI_TCP4_RECEIVE gPlatformReceive = nullptr;
EFI_STATUS EFIAPI ReceiveCompletingAtOnce(EFI_TCP4_PROTOCOL *This, EFI_TCP4_IO_TOKEN *Token) {
  EFI_STATUS Status = gPlatformReceive(This, Token);
  while (!EFI_ERROR(Status) && Token->CompletionToken.Status == EFI_NOT_READY) This->Poll(This);
  return Status;
}

TEST_F(HttpsDataPath, RecordsWithoutPlaintextFromATcpThatCompletesAtOnceStillTimeOut) {
  Settings().Set(IoTimeoutSetting, 100);
  auto &Peer = Handshake(Sim().Accept());
  Answer(Peer, DataRecord("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n"));
  for (int I = 0; I < 10; I++) Peer.Stall(60 * host::net::kSimMillisecond).Respond(DataRecord(""));
  Peer.Respond(DataRecord("late"));
  ASSERT_EQ(Get("https://127.0.0.1/"), EFI_SUCCESS);
  gPlatformReceive = Instance->Tcp4Protocol->Receive;
  Instance->Tcp4Protocol->Receive = ReceiveCompletingAtOnce;
  Fetched F = ReadResponse();
  Instance->Tcp4Protocol->Receive = gPlatformReceive;
  EXPECT_EQ(F.Status, EFI_TIMEOUT);  // the header call goes on to the first body bytes
}

// A request message of exactly one piece is one record; one byte more is a second record.
TEST_F(HttpsDataPath, RequestsAroundOnePieceAreCutAtExactly16384Bytes) {
  struct Case {
    size_t MessageSize;
    std::vector<size_t> Payloads;
  };
  const Case kCases[] = {{16384, {16384}}, {16385, {16384, 1}}, {16383, {16383}}};
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.MessageSize);
    // The head's length depends on the digits of the body's length: find the body that fits.
    std::string Head, Body;
    for (size_t BodySize = C.MessageSize; BodySize-- > 0;) {
      Head =
          "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(BodySize) + "\r\n\r\n";
      if (Head.size() + BodySize == C.MessageSize) {
        Body.assign(BodySize, 'u');
        break;
      }
    }
    ASSERT_EQ(Head.size() + Body.size(), C.MessageSize);
    CallerToken &Put = NewRequest(
        "put", HttpMethodPut, "https://127.0.0.1:" + std::to_string(2000 + C.MessageSize) + "/",
        {{"Host", "h"}, {"Content-Length", std::to_string(Body.size())}}, Body);
    auto &Peer = Handshake(Sim().Accept());
    Peer.AwaitBytes(C.MessageSize + 5 * C.Payloads.size()).Respond(DataRecord(Ok("stored")));
    ASSERT_EQ(Http->Request(Http, &Put.Token), EFI_SUCCESS);
    ASSERT_TRUE(PollUntil(Put));
    ASSERT_EQ(Put.Token.Status, EFI_SUCCESS);
    EXPECT_EQ(ReadResponse().Body, "stored");
    const auto &Encrypted = Fake.Log(Fake.ChildrenMade() - 1).Encrypted;
    ASSERT_EQ(Encrypted.size(), C.Payloads.size());
    std::string Joined;
    for (size_t I = 0; I < Encrypted.size(); I++) {
      EXPECT_EQ(Encrypted[I].size(), 5 + C.Payloads[I]);
      Joined += Encrypted[I].substr(5);
    }
    EXPECT_EQ(Joined, Head + Body);
  }
}

}  // namespace
}  // namespace quilvane::test
