// The "TlsCaCertificate" walk: which fault of a list is named first, sizes at their extremes
// (no division by a zero signature size, no walk past the variable), and lists without entries
// beside lists with them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/http_instance.h"
#include "tests/integration/tls_fake_service.h"
#include "tests/support/host_test.h"
#include "tls/tls_config.h"
#include "tls/tls_session.h"

namespace quilvane::test {
namespace {

const EFI_GUID kOtherType = {
    0x3c5766e8, 0x269c, 0x4e34, {0xaa, 0x14, 0xed, 0x77, 0x6e, 0x85, 0xb3, 0xb6}};

// A list header as written, followed by Body bytes.
std::string ListHeader(const EFI_GUID &Type, uint32_t ListSize, uint32_t HeaderSize,
                       uint32_t SignatureSize, size_t Body) {
  EFI_SIGNATURE_LIST H{Type, ListSize, HeaderSize, SignatureSize};
  return std::string(reinterpret_cast<const char *>(&H), sizeof(H)) + std::string(Body, 'x');
}

class TlsCaVariableWalk : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(Fake.Install(), EFI_SUCCESS);
    Instance = std::make_unique<HttpInstance>();
    std::memset(Instance.get(), 0, sizeof(HttpInstance));
    Instance->TlsChild =
        CreateTlsSessionChild(gImageHandle, &Instance->TlsServiceBinding, &Instance->TlsProtocol,
                              &Instance->TlsConfigProtocol);
    ASSERT_NE(Instance->TlsChild, nullptr);
  }
  void TearDown() override {
    DestroyTlsSessionChild(Instance.get());
    Fake.Uninstall();
    HostTest::TearDown();
  }
  FakeTlsService Fake;
  std::unique_ptr<HttpInstance> Instance;
};

TEST_F(TlsCaVariableWalk, CaVariableWalk) {
  const uint32_t kMax = 0xFFFFFFFFu;
  struct Case {
    const char *Name;
    std::string Bytes;
    EFI_STATUS Status;
    size_t Certificates;
  };
  const Case kCases[] = {
      // The first failing check names the status.
      {"other type and a list size beyond the variable",
       ListHeader(kOtherType, 28 + 100, 0, 24, 24), EFI_INVALID_PARAMETER, 0},
      {"other type and a list size below 28", ListHeader(kOtherType, 20, 0, 24, 0),
       EFI_INVALID_PARAMETER, 0},
      {"other type and a header size", ListHeader(kOtherType, 28 + 24, 4, 24, 24), EFI_UNSUPPORTED,
       0},
      {"other type and a signature size of 16", ListHeader(kOtherType, 28 + 32, 0, 16, 32),
       EFI_UNSUPPORTED, 0},
      {"a header size and a signature size of 0", ListHeader(gEfiCertX509Guid, 28 + 24, 4, 0, 24),
       EFI_INVALID_PARAMETER, 0},
      // Sizes at their extremes.
      {"signature size 0", ListHeader(gEfiCertX509Guid, 28 + 24, 0, 0, 24), EFI_INVALID_PARAMETER,
       0},
      {"list size of all ones", ListHeader(gEfiCertX509Guid, kMax, 0, 24, 24),
       EFI_INVALID_PARAMETER, 0},
      {"a good list, then a list size of all ones",
       CaVariable().List(1).Bytes() + ListHeader(gEfiCertX509Guid, kMax, 0, 24, 24),
       EFI_INVALID_PARAMETER, 0},
      {"a good list, then a header cut short",
       CaVariable().List(2).Bytes() + ListHeader(gEfiCertX509Guid, 28, 0, 24, 0).substr(0, 20),
       EFI_INVALID_PARAMETER, 0},
      {"signature size of all ones over an empty list",
       ListHeader(gEfiCertX509Guid, 28, 0, kMax, 0), EFI_INVALID_PARAMETER, 0},
      // Lists without entries count for nothing, but do not spoil the others.
      {"a good list, then one of all-ones signatures without entries",
       CaVariable().List(1).Bytes() + ListHeader(gEfiCertX509Guid, 28, 0, kMax, 0), EFI_SUCCESS, 1},
      {"an empty list, then a good one", CaVariable().List(0).List(2).Bytes(), EFI_SUCCESS, 2},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    Fake.Log(0).Certificates.clear();
    ASSERT_EQ(CaVariable().Raw(C.Bytes).Store(), EFI_SUCCESS);
    EXPECT_EQ(LoadTlsCaCertificates(Instance.get()), C.Status);
    EXPECT_EQ(Fake.Log(0).Certificates.size(), C.Certificates);
  }
}

}  // namespace
}  // namespace quilvane::test
