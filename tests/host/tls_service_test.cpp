// The platform's TLS service binding: found by LocateProtocol, children with both protocols.
#include "host/tls/tls_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "common/globals.h"
#include "tests/host/tls_peer.h"
#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

// Until the platform's protocol database is there, a minimal one stands in for the four
// members the service needs; with the real one present it is not used.
struct GuidLess {
  bool operator()(const EFI_GUID &A, const EFI_GUID &B) const {
    return std::memcmp(&A, &B, sizeof A) < 0;
  }
};
std::map<EFI_HANDLE, std::map<EFI_GUID, VOID *, GuidLess>> gFakeDatabase;

EFI_STATUS EFIAPI FakeInstall(EFI_HANDLE *Handle, EFI_GUID *Guid, EFI_INTERFACE_TYPE, VOID *Iface) {
  if (*Handle == nullptr) *Handle = new char;
  auto &Protocols = gFakeDatabase[*Handle];
  if (Protocols.count(*Guid) != 0) return EFI_INVALID_PARAMETER;
  Protocols[*Guid] = Iface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeUninstall(EFI_HANDLE Handle, EFI_GUID *Guid, VOID *Iface) {
  auto It = gFakeDatabase.find(Handle);
  if (It == gFakeDatabase.end() || It->second.count(*Guid) == 0 || It->second[*Guid] != Iface) {
    return EFI_NOT_FOUND;
  }
  It->second.erase(*Guid);
  if (It->second.empty()) {
    delete static_cast<char *>(Handle);
    gFakeDatabase.erase(It);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeLocate(EFI_GUID *Guid, VOID *, VOID **Iface) {
  for (auto &[Handle, Protocols] : gFakeDatabase) {
    if (Protocols.count(*Guid) != 0) {
      *Iface = Protocols[*Guid];
      return EFI_SUCCESS;
    }
  }
  *Iface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakeOpen(EFI_HANDLE Handle, EFI_GUID *Guid, VOID **Iface, EFI_HANDLE, EFI_HANDLE,
                           UINT32) {
  auto It = gFakeDatabase.find(Handle);
  if (It == gFakeDatabase.end() || It->second.count(*Guid) == 0) return EFI_UNSUPPORTED;
  *Iface = It->second[*Guid];
  return EFI_SUCCESS;
}

class TlsServiceTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    EFI_BOOT_SERVICES *Bs = Host().BootServices();
    if (Bs->InstallProtocolInterface == nullptr) {
      Bs->InstallProtocolInterface = FakeInstall;
      Bs->UninstallProtocolInterface = FakeUninstall;
      Bs->LocateProtocol = FakeLocate;
      Bs->OpenProtocol = FakeOpen;
    }
    Service_ = std::make_unique<host::tls::TlsService>();
    ASSERT_EQ(Service_->Install(), EFI_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(Service_->ChildCount(), 0u) << "TLS children left behind";
    Service_.reset();
    EXPECT_TRUE(gFakeDatabase.empty());
    HostTest::TearDown();
  }

  EFI_SERVICE_BINDING_PROTOCOL *Located() {
    VOID *Binding = nullptr;
    EXPECT_EQ(gBS->LocateProtocol(&gEfiTlsServiceBindingProtocolGuid, nullptr, &Binding),
              EFI_SUCCESS);
    return static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Binding);
  }

  template <typename T>
  T *Open(EFI_HANDLE Child, EFI_GUID &Guid) {
    VOID *Iface = nullptr;
    EXPECT_EQ(gBS->OpenProtocol(Child, &Guid, &Iface, Service_->Handle(), Child,
                                EFI_OPEN_PROTOCOL_GET_PROTOCOL),
              EFI_SUCCESS);
    return static_cast<T *>(Iface);
  }

  std::unique_ptr<host::tls::TlsService> Service_;
};

// The driver's way in: locate the binding, make a child, open both protocols, run a session.
TEST_F(TlsServiceTest, ChildCarriesAWorkingSession) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = Located();
  ASSERT_EQ(Binding, Service_->Binding());
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
  ASSERT_NE(Child, nullptr);
  EXPECT_EQ(Service_->ChildCount(), 1u);
  auto *Tls = Open<EFI_TLS_PROTOCOL>(Child, gEfiTlsProtocolGuid);
  auto *Config = Open<EFI_TLS_CONFIGURATION_PROTOCOL>(Child, gEfiTlsConfigurationProtocolGuid);
  ASSERT_NE(Tls, nullptr);
  ASSERT_NE(Config, nullptr);

  TestCa Ca;
  TlsTestServer Server(Ca.Issue({.DnsNames = {"server.test"}}));
  TlsTestClient Client(Tls, Config);
  ASSERT_EQ(Client.Configure({.CaCertificates = {Ca.CertificateDer()}}), EFI_SUCCESS);
  EXPECT_EQ(RunHandshake(Client, Server).State, EfiTlsSessionDataTransferring);

  EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
  EXPECT_EQ(Service_->ChildCount(), 0u);
}

TEST_F(TlsServiceTest, ChildrenAreIndependent) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = Located();
  EFI_HANDLE First = nullptr;
  EFI_HANDLE Second = nullptr;
  ASSERT_EQ(Binding->CreateChild(Binding, &First), EFI_SUCCESS);
  ASSERT_EQ(Binding->CreateChild(Binding, &Second), EFI_SUCCESS);
  EXPECT_NE(First, Second);
  auto *One = Open<EFI_TLS_PROTOCOL>(First, gEfiTlsProtocolGuid);
  auto *Two = Open<EFI_TLS_PROTOCOL>(Second, gEfiTlsProtocolGuid);
  UINT32 Closing = EfiTlsSessionClosing;
  ASSERT_EQ(One->SetSessionData(One, EfiTlsSessionState, &Closing, sizeof Closing), EFI_SUCCESS);
  UINT32 State = 0;
  UINTN Size = sizeof State;
  ASSERT_EQ(Two->GetSessionData(Two, EfiTlsSessionState, &State, &Size), EFI_SUCCESS);
  EXPECT_EQ(State, static_cast<UINT32>(EfiTlsSessionNotStarted));
  EXPECT_EQ(Binding->DestroyChild(Binding, First), EFI_SUCCESS);
  EXPECT_EQ(Binding->DestroyChild(Binding, Second), EFI_SUCCESS);
}

TEST_F(TlsServiceTest, RefusesWhatIsNotItsOwn) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = Located();
  EXPECT_EQ(Binding->CreateChild(Binding, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Binding->DestroyChild(Binding, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Binding->DestroyChild(Binding, Service_->Handle()), EFI_INVALID_PARAMETER);
  struct {
    UINT64 Before = 0;
    EFI_SERVICE_BINDING_PROTOCOL Copy;
    VOID *After = nullptr;
  } Stranger;
  Stranger.Copy = *Binding;
  EFI_HANDLE Child = nullptr;
  EXPECT_EQ(Binding->CreateChild(&Stranger.Copy, &Child), EFI_INVALID_PARAMETER);

  ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
  EXPECT_EQ(Service_->Uninstall(), EFI_ACCESS_DENIED);  // a child is still in use
  EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
  EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service_->Uninstall(), EFI_SUCCESS);
  EXPECT_EQ(Service_->Uninstall(), EFI_NOT_STARTED);
  VOID *Gone = nullptr;
  EXPECT_NE(gBS->LocateProtocol(&gEfiTlsServiceBindingProtocolGuid, nullptr, &Gone), EFI_SUCCESS);
}

}  // namespace
}  // namespace quilvane::test
