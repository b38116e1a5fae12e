// The driver with the host platform's TLS service over the kernel's TCP, a CA made for the
// test and its certificate in the "TlsCaCertificate" variable: what an HTTPS caller finds.
#pragma once

#include <memory>
#include <random>
#include <string>

#include "host/tls/tls_service.h"
#include "tests/integration/http_driver.h"
#include "tests/support/test_certs.h"

namespace quilvane::test {

inline std::string RandomBytes(size_t Size, uint32_t Seed) {
  std::mt19937 Random(Seed);
  std::string Out(Size, '\0');
  for (char &C : Out) C = static_cast<char>(Random());
  return Out;
}

// A variable of one X.509 signature list per certificate.
inline std::string CaVariableOf(const std::vector<const std::vector<uint8_t> *> &Certificates) {
  std::string Out;
  for (const auto *Der : Certificates) {
    EFI_SIGNATURE_LIST List{gEfiCertX509Guid, static_cast<UINT32>(28 + 16 + Der->size()), 0,
                            static_cast<UINT32>(16 + Der->size())};
    Out.append(reinterpret_cast<const char *>(&List), sizeof(List));
    Out.append(16, '\x5a');  // owner
    Out.append(reinterpret_cast<const char *>(Der->data()), Der->size());
  }
  return Out;
}

class HttpsFixture : public HttpFixture {
 protected:
  void SetUp() override {
    HttpFixture::SetUp();
    if (HasFatalFailure()) return;
    Tls = std::make_unique<host::tls::TlsService>();
    ASSERT_EQ(Tls->Install(), EFI_SUCCESS);
    ASSERT_EQ(StoreCaVariable(CaVariableOf({&Ca.CertificateDer()})), EFI_SUCCESS);
    ASSERT_EQ(Progress.Install(), EFI_SUCCESS);
  }
  void TearDown() override {
    Progress.Remove();
    // The instance's TLS child goes with its reset, before the TLS service does.
    if (Http != nullptr) EXPECT_EQ(Http->Configure(Http, nullptr), EFI_SUCCESS);
    if (Tls != nullptr) {
      EXPECT_EQ(Tls->ChildCount(), 0u);
      Tls.reset();
    }
    HttpFixture::TearDown();
  }

  static EFI_STATUS StoreCaVariable(const std::string &Content) {
    static CHAR16 kName[] = u"TlsCaCertificate";
    return gRT->SetVariable(kName, &gEfiTlsCaCertificateGuid,
                            EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_NON_VOLATILE,
                            Content.size(), const_cast<char *>(Content.data()));
  }

  // A server certificate for 127.0.0.1 from the trusted CA.
  IssuedCertificate ServerCertificate() const {
    CertificateOptions Options;
    Options.IpAddresses = {"127.0.0.1"};
    return Ca.Issue(Options);
  }

  // Sends a GET and waits for its transmission; the request's status.
  EFI_STATUS Send(const std::string &Url) {
    CallerToken &T = NewRequest(Url, HttpMethodGet, Url, {{"Host", "127.0.0.1"}});
    EFI_STATUS Status = Http->Request(Http, &T.Token);
    if (EFI_ERROR(Status)) return Status;
    if (!PollUntil(T)) return EFI_TIMEOUT;
    return T.Token.Status;
  }
  // A GET and its response, read whole through PieceSize-byte buffers.
  Fetched Fetch(const std::string &Url, size_t PieceSize = 65536) {
    Fetched F;
    F.Status = Send(Url);
    if (F.Status != EFI_SUCCESS) return F;
    return ReadResponse(PieceSize);
  }

  size_t Handshakes() {
    size_t N = 0;
    for (auto &S : Progress.Events()) N += S.Event == HttpNotifyTlsHandshake ? 1 : 0;
    return N;
  }
  // The TLS version the instance's session agreed on, as {major, minor}.
  std::pair<int, int> SessionVersion() {
    EFI_TLS_VERSION Version = {0, 0};
    UINTN Size = sizeof(Version);
    if (Instance->TlsProtocol == nullptr ||
        EFI_ERROR(Instance->TlsProtocol->GetSessionData(Instance->TlsProtocol, EfiTlsVersion,
                                                        &Version, &Size))) {
      return {0, 0};
    }
    return {Version.Major, Version.Minor};
  }

  TestCa Ca;
  std::unique_ptr<host::tls::TlsService> Tls;
  ProgressObserver Progress;
};

}  // namespace quilvane::test
