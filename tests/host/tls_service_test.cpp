// The platform's TLS service binding: found by LocateProtocol, children with both protocols.
#include "host/tls/tls_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>

#include "common/globals.h"
#include "tests/host/tls_peer.h"
#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

// Each test starts with a freshly installed service on the simulated host and talks to it through
// the boot services table, as a driver would. TearDown adds two leak checks to every test, so a
// test has to destroy the children it makes.
class TlsServiceTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    Service_ = std::make_unique<host::tls::TlsService>();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a service
    // that failed to install.
    ASSERT_EQ(Service_->Install(), EFI_SUCCESS);
  }
  void TearDown() override {
    // The order matters here. Children are counted while the service still exists, and handles
    // only after it is destroyed, because its own handle must be gone by then too.
    EXPECT_EQ(Service_->ChildCount(), 0u) << "TLS children left behind";
    Service_.reset();
    EXPECT_EQ(Host().HandleCount(), 0u) << "handles left behind";
    HostTest::TearDown();
  }

  EFI_SERVICE_BINDING_PROTOCOL *Located() {
    VOID *Binding = nullptr;
    EXPECT_EQ(gBS->LocateProtocol(&gEfiTlsServiceBindingProtocolGuid, nullptr, &Binding),
              EFI_SUCCESS);
    return static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Binding);
  }

  // Opening with GET_PROTOCOL needs no matching CloseProtocol, so a child opened this way can be
  // destroyed directly. T must be the interface type that belongs to Guid, since the cast checks
  // nothing.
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
  // Only the first child is moved to closing. If session state were shared between children, the
  // second would report closing below instead of not started.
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
  // The service's own handle is a real handle in the database but not a child, so being a valid
  // handle is not enough.
  EXPECT_EQ(Binding->DestroyChild(Binding, Service_->Handle()), EFI_INVALID_PARAMETER);
  // The copy holds the same function pointers as the real binding but lives at another address, so
  // the service has to recognise the pointer itself. The fields on either side keep known zero
  // values around the copy, for code that looks next to it.
  struct {
    UINT64 Before = 0;
    EFI_SERVICE_BINDING_PROTOCOL Copy;
    VOID *After = nullptr;
  } Stranger;
  Stranger.Copy = *Binding;
  EFI_HANDLE Child = nullptr;
  EXPECT_EQ(Binding->CreateChild(&Stranger.Copy, &Child), EFI_INVALID_PARAMETER);

  ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
  // A refused uninstall must leave the service working, which the successful DestroyChild after it
  // confirms.
  EXPECT_EQ(Service_->Uninstall(), EFI_ACCESS_DENIED);  // a child is still in use
  EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
  // The handle value is now stale, and a second destroy must be refused, not act on a child that
  // is gone.
  EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service_->Uninstall(), EFI_SUCCESS);
  // TearDown later destroys this already uninstalled service, so its destructor has to cope with
  // that state as well.
  EXPECT_EQ(Service_->Uninstall(), EFI_NOT_STARTED);
  VOID *Gone = nullptr;
  EXPECT_NE(gBS->LocateProtocol(&gEfiTlsServiceBindingProtocolGuid, nullptr, &Gone), EFI_SUCCESS);
}

}  // namespace
}  // namespace quilvane::test
