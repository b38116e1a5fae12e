// What HTTPS must refuse, against a real nginx: a certificate for another host, one from a CA
// that is not trusted, an expired one, and a missing or malformed "TlsCaCertificate" variable.
// After each refusal the same instance works once things are put right.
#include "tests/e2e/https_fixture.h"
#include "tests/support/nginx.h"

namespace quilvane::test {
namespace {

class HttpsRefusal : public HttpsFixture {
 protected:
  void SetUp() override {
    if (!Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    HttpsFixture::SetUp();
  }
  void TearDown() override {
    HttpsFixture::TearDown();
    Server.Stop();
  }
  void StartServer(const IssuedCertificate &Certificate) {
    Server.Stop();
    NginxOptions Options;
    Options.CertificatePem = Certificate.ChainPem;
    Options.KeyPem = Certificate.PrivateKeyPem;
    ASSERT_EQ(Server.Start(Options), "");
    Server.WriteFile("page.bin", "trusted");
    Url = "https://127.0.0.1:" + std::to_string(Server.Port()) + "/page.bin";
  }
  // The request is refused with Status, its connection is not kept, and once the server has a
  // good certificate (and the variable the trusted CA) the next request on it works.
  void ExpectRefusedThenRecovered(EFI_STATUS Status) {
    EXPECT_EQ(Send(Url), Status);
    EXPECT_EQ(Instance->TlsChild, nullptr);
    EXPECT_EQ(Tls->ChildCount(), 0u);
    ASSERT_EQ(StoreCaVariable(CaVariableOf({&Ca.CertificateDer()})), EFI_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(StartServer(ServerCertificate()));
    Fetched F = Fetch(Url);
    EXPECT_EQ(F.Status, EFI_SUCCESS);
    EXPECT_EQ(F.Body, "trusted");
  }

  Nginx Server;
  std::string Url;
};

TEST_F(HttpsRefusal, CertificateForAnotherHostName) {
  CertificateOptions Options;
  Options.CommonName = "other.example";
  Options.DnsNames = {"other.example"};
  ASSERT_NO_FATAL_FAILURE(StartServer(Ca.Issue(Options)));
  ExpectRefusedThenRecovered(EFI_ABORTED);
  bool SawFailedHandshake = false;
  for (auto &S : Progress.Events()) {
    SawFailedHandshake |= S.Event == HttpNotifyTlsHandshake && S.Status == EFI_ABORTED;
  }
  EXPECT_TRUE(SawFailedHandshake);
}

TEST_F(HttpsRefusal, CertificateFromAnUntrustedCa) {
  TestCa Stranger("Stranger CA");
  CertificateOptions Options;
  Options.IpAddresses = {"127.0.0.1"};
  ASSERT_NO_FATAL_FAILURE(StartServer(Stranger.Issue(Options)));
  ExpectRefusedThenRecovered(EFI_ABORTED);
}

TEST_F(HttpsRefusal, ExpiredCertificate) {
  CertificateOptions Options;
  Options.IpAddresses = {"127.0.0.1"};
  Options.NotBeforeOffset = -2 * 86400;
  Options.NotAfterOffset = -86400;
  ASSERT_NO_FATAL_FAILURE(StartServer(Ca.Issue(Options)));
  ExpectRefusedThenRecovered(EFI_ABORTED);
}

TEST_F(HttpsRefusal, CaVariableMissingOrMalformed) {
  const std::string Good = CaVariableOf({&Ca.CertificateDer()});
  std::string WrongType = Good;
  WrongType[0] ^= 1;  // the list's type GUID is no longer X.509
  struct Case {
    const char *Name;
    std::string Content;  // empty: no variable at all
    EFI_STATUS Status;
  };
  const Case kCases[] = {
      {"no variable", "", EFI_NOT_FOUND},
      {"one byte short", Good.substr(0, Good.size() - 1), EFI_INVALID_PARAMETER},
      {"trailing bytes", Good + std::string(27, '\0'), EFI_INVALID_PARAMETER},
      {"a list of another type", WrongType, EFI_UNSUPPORTED},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    // A new server: the variable is read for the child of a new connection only.
    ASSERT_NO_FATAL_FAILURE(StartServer(ServerCertificate()));
    ASSERT_EQ(StoreCaVariable(C.Content), EFI_SUCCESS);
    ExpectRefusedThenRecovered(C.Status);
  }
}

TEST_F(HttpsRefusal, ChainThroughAnIntermediateIsAccepted) {
  TestCa Intermediate = Ca.IssueIntermediate("Quilvane Test Intermediate");
  CertificateOptions Options;
  Options.IpAddresses = {"127.0.0.1"};
  ASSERT_NO_FATAL_FAILURE(StartServer(Intermediate.Issue(Options)));
  Fetched F = Fetch(Url);
  EXPECT_EQ(F.Status, EFI_SUCCESS);
  EXPECT_EQ(F.Body, "trusted");
}

}  // namespace
}  // namespace quilvane::test
