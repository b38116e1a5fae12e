// The driver against a real nginx over HTTPS on loopback, once with a TLS 1.2-only and once
// with a TLS 1.3-only server: files compared byte for byte over one session, pipelined
// requests, and a server that closes after each response.
#include <chrono>
#include <sstream>
#include <thread>

#include "tests/e2e/https_fixture.h"
#include "tests/support/nginx.h"

namespace quilvane::test {
namespace {

struct Version {
  const char *Name;
  const char *Protocols;
  int Minor;  // of the record version the session reports: 3 for TLS 1.2, 4 for TLS 1.3
};

class HttpsNginx : public HttpsFixture, public ::testing::WithParamInterface<Version> {
 protected:
  void SetUp() override {
    if (!Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    HttpsFixture::SetUp();
  }
  void TearDown() override {
    HttpsFixture::TearDown();
    Server.Stop();
  }
  void StartServer(bool KeepAlive = true) {
    const IssuedCertificate Certificate = ServerCertificate();
    NginxOptions Options;
    Options.CertificatePem = Certificate.ChainPem;
    Options.KeyPem = Certificate.PrivateKeyPem;
    Options.Protocols = GetParam().Protocols;
    Options.KeepAlive = KeepAlive;
    ASSERT_EQ(Server.Start(Options), "");
    Base = "https://127.0.0.1:" + std::to_string(Server.Port());
  }
  // The connection serial of each logged request. nginx logs a request after it has sent the
  // response, so the client can be faster than the log: wait a little for the lines expected.
  std::vector<std::string> Connections(size_t Expected) {
    std::vector<std::string> Out;
    for (int Try = 0; Try < 200; Try++) {
      Out.clear();
      std::istringstream Lines(Server.AccessLog());
      for (std::string Line; std::getline(Lines, Line);) {
        Out.push_back(Line.substr(0, Line.find(' ')));
      }
      if (Out.size() >= Expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Out;
  }

  Nginx Server;
  std::string Base;
};

TEST_P(HttpsNginx, FilesArriveByteForByteOverOneSession) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string Ten = RandomBytes(10 * 1024 * 1024, 7);
  Server.WriteFile("ten-mebi.bin", Ten);
  Server.WriteFile("small.bin", "tiny");
  Server.WriteFile("empty.bin", "");

  Fetched Big = Fetch(Base + "/ten-mebi.bin");
  ASSERT_EQ(Big.Status, EFI_SUCCESS);
  EXPECT_EQ(Big.BodyStatus, EFI_SUCCESS);
  ASSERT_EQ(Big.Body.size(), Ten.size());
  EXPECT_TRUE(Big.Body == Ten);
  EXPECT_EQ(SessionVersion(), std::make_pair(3, GetParam().Minor));

  EXPECT_EQ(Fetch(Base + "/small.bin", 3).Body, "tiny");
  EXPECT_EQ(Fetch(Base + "/empty.bin").Body, "");
  Fetched Missing = Fetch(Base + "/missing");
  EXPECT_EQ(Missing.Status, EFI_HTTP_ERROR);
  EXPECT_EQ(Missing.Code, HTTP_STATUS_404_NOT_FOUND);

  const auto Serials = Connections(4);
  ASSERT_EQ(Serials.size(), 4u);
  for (const auto &S : Serials) EXPECT_EQ(S, Serials[0]);  // one connection, one session
  EXPECT_EQ(Handshakes(), 1u);
}

TEST_P(HttpsNginx, PipelinedRequests) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string Names[] = {"a.bin", "b.bin", "c.bin"};
  for (size_t I = 0; I < 3; I++) Server.WriteFile(Names[I], RandomBytes(20000 * (I + 1), I));
  ASSERT_EQ(Fetch(Base + "/a.bin").Status, EFI_SUCCESS);  // the session is up

  std::vector<CallerToken *> Requests;
  for (const auto &N : Names) {
    CallerToken &T = NewRequest(N, HttpMethodGet, Base + "/" + N, {{"Host", "127.0.0.1"}});
    ASSERT_EQ(Http->Request(Http, &T.Token), EFI_SUCCESS);
    Requests.push_back(&T);
  }
  for (CallerToken *T : Requests) {
    ASSERT_TRUE(PollUntil(*T));
    EXPECT_EQ(T->Token.Status, EFI_SUCCESS);
  }
  for (size_t I = 0; I < 3; I++) {
    Fetched F = ReadResponse(5000);
    EXPECT_EQ(F.Status, EFI_SUCCESS);
    EXPECT_TRUE(F.Body == RandomBytes(20000 * (I + 1), I)) << Names[I];
  }
  const auto Serials = Connections(4);
  ASSERT_EQ(Serials.size(), 4u);
  for (const auto &S : Serials) EXPECT_EQ(S, Serials[0]);
}

TEST_P(HttpsNginx, ServerClosingAfterEachResponse) {
  ASSERT_NO_FATAL_FAILURE(StartServer(false));
  Server.WriteFile("page.bin", "page");
  for (int I = 0; I < 3; I++) {
    SCOPED_TRACE(I);
    Fetched F = Fetch(Base + "/page.bin");
    EXPECT_EQ(F.Status, EFI_SUCCESS);
    EXPECT_EQ(F.Body, "page");
  }
  const auto Serials = Connections(3);
  ASSERT_EQ(Serials.size(), 3u);
  EXPECT_NE(Serials[0], Serials[1]);
  EXPECT_NE(Serials[1], Serials[2]);
  EXPECT_EQ(Handshakes(), 3u);
  EXPECT_EQ(Tls->ChildCount(), 1u);  // each old child went with its connection
}

// Firmware pays for every allocation. A body call that takes one full record costs four of the
// pool's, driver and platform together, all for the record (its buffer, the TLS protocol's
// table, plaintext header and payload): the call's envelope is the one the instance kept.
TEST_P(HttpsNginx, ABodyCallOfOneRecordCostsAtMostFourPoolAllocations) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  constexpr size_t kRecords = 256;  // nginx fills records of 16 KiB
  const std::string Body = RandomBytes(kRecords * 16384, 11);
  Server.WriteFile("records.bin", Body);
  ASSERT_EQ(Fetch(Base + "/records.bin", 65536).Body.size(), Body.size());  // the session stands
  const uint64_t Before = HostPool().AllocationCount();
  Fetched F = Fetch(Base + "/records.bin", 65536);
  const uint64_t Made = HostPool().AllocationCount() - Before;
  ASSERT_EQ(F.Status, EFI_SUCCESS);
  EXPECT_TRUE(F.Body == Body);
  // What one request and its header block cost comes on top, well below one record's share.
  EXPECT_LE(Made, 4 * kRecords + 100) << Made << " allocations for " << kRecords << " records";
}

INSTANTIATE_TEST_SUITE_P(Versions, HttpsNginx,
                         ::testing::Values(Version{"Tls12", "TLSv1.2", 3},
                                           Version{"Tls13", "TLSv1.3", 4}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace quilvane::test
