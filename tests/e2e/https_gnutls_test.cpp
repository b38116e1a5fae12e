// The driver against gnutls-serv, a second TLS implementation: both protocol versions, small
// records, and its HTTP/1.0 answers that close the connection after each response.
#include "tests/e2e/https_fixture.h"
#include "tests/e2e/https_gnutls_server.h"

namespace quilvane::test {
namespace {

class HttpsGnutls : public HttpsFixture {
 protected:
  // The skip returns before the base SetUp has run, but TearDown still follows, so it has to cope
  // with a TLS service that was never created.
  void SetUp() override {
    if (!GnutlsServer::Available()) GTEST_SKIP() << "gnutls-serv is not installed";
    HttpsFixture::SetUp();
  }
  void TearDown() override {
    // The base resets the HTTP instance and its TLS child while the server is still running; the
    // server goes last.
    HttpsFixture::TearDown();
    Server.Stop();
  }
  void StartServer(const std::string &Body, const std::string &Priority, unsigned RecordSize = 0) {
    const IssuedCertificate Certificate = ServerCertificate();
    // The values are matched by position, so their order must follow the fields of GnutlsOptions.
    GnutlsOptions Options{Certificate.ChainPem, Certificate.PrivateKeyPem, Body, Priority,
                          RecordSize};
    ASSERT_EQ(Server.Start(Options), "");
    Url = "https://127.0.0.1:" + std::to_string(Server.Port()) + "/";
  }

  GnutlsServer Server;
  std::string Url;
};

TEST_F(HttpsGnutls, EachVersionAndRecordSize) {
  struct Case {
    const char *Name;
    const char *Priority;
    unsigned RecordSize;
    int Minor;
  };
  // TLS 1.2 and 1.3 report themselves as versions 3.3 and 3.4, hence the minor numbers. With
  // 512-byte records the 300 KiB body takes at least 600 of them, and the 10000-byte buffers are
  // no multiple of that size.
  const Case kCases[] = {
      {"TLS 1.3", "NORMAL:-VERS-ALL:+VERS-TLS1.3", 0, 4},
      {"TLS 1.2", "NORMAL:-VERS-ALL:+VERS-TLS1.2", 0, 3},
      {"TLS 1.3, records of 512 bytes", "NORMAL:-VERS-ALL:+VERS-TLS1.3", 512, 4},
      {"TLS 1.2, records of 512 bytes", "NORMAL:-VERS-ALL:+VERS-TLS1.2", 512, 3},
  };
  const std::string Body = RandomBytes(300 * 1024, 11);
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    ASSERT_NO_FATAL_FAILURE(StartServer(Body, C.Priority, C.RecordSize));
    Fetched F = Fetch(Url, 10000);
    EXPECT_EQ(F.Status, EFI_SUCCESS);
    EXPECT_EQ(F.BodyStatus, EFI_SUCCESS);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 300 KiB bodies.
    EXPECT_TRUE(F.Body == Body);
    EXPECT_EQ(SessionVersion(), std::make_pair(3, C.Minor));
    Server.Stop();
  }
}

TEST_F(HttpsGnutls, EveryRequestAfterAClosingResponseGetsAFreshSession) {
  ASSERT_NO_FATAL_FAILURE(StartServer("again and again", "NORMAL"));
  for (int I = 0; I < 3; I++) {
    SCOPED_TRACE(I);
    Fetched F = Fetch(Url);
    EXPECT_EQ(F.Status, EFI_SUCCESS);
    EXPECT_EQ(F.Body, "again and again");
  }
  // One handshake per request shows that no closed session was used again.
  EXPECT_EQ(Handshakes(), 3u);
}

}  // namespace
}  // namespace quilvane::test
