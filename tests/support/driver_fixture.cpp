/*
 * Puts together what a firmware caller needs around the driver: the base platform, boot services
 * on top of it, and a network whose controller handle the driver can be connected to. A test loads
 * the driver, calls ConnectNetwork, and then reaches the HTTP service and its children through
 * protocols found on handles. Each protocol pointer is mapped back to the structure that contains
 * it, so a test can look at driver state directly. Teardown runs in the reverse order of setup.
 */
#include "tests/support/driver_fixture.h"

#include "common/memory.h"
#include "host/net/socket_network.h"

namespace quilvane::test {

void DriverFixture::SetUp() {
  HostTest::SetUp();
  ASSERT_EQ(host::services::Install(Host(), ServiceOptions(), Services), EFI_SUCCESS);
  Net = MakeNetwork();
  ASSERT_EQ(Net->Install(), EFI_SUCCESS);
}

void DriverFixture::TearDown() {
  // The driver goes while the network and services it uses still exist. EXPECT instead of ASSERT
  // lets the rest of the teardown run after a failure.
  if (Driver.Loaded()) EXPECT_EQ(Driver.Unload(), EFI_SUCCESS);
  Driver.Reset();
  // Net is null when an assertion in SetUp failed before MakeNetwork.
  if (Net) {
    EXPECT_EQ(Net->Uninstall(), EFI_SUCCESS);
    Net.reset();
  }
  host::services::Uninstall(Services);
  HostTest::TearDown();
}

std::unique_ptr<host::net::TcpNetwork> DriverFixture::MakeNetwork() {
  return std::make_unique<host::net::SocketNetwork>(
      host::net::SocketNetworkOptions{.LoopbackOnly = true});
}

EFI_STATUS DriverFixture::ConnectNetwork() {
  return gBS->ConnectController(Net->Controller(), nullptr, nullptr, FALSE);
}

HttpService *DriverFixture::Service() {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Net->Controller(), &gEfiHttpServiceBindingProtocolGuid,
                                    reinterpret_cast<VOID **>(&Binding)))) {
    return nullptr;
  }
  return HTTP_SERVICE_FROM_BINDING(Binding);
}

HttpInstance *DriverFixture::CreateHttpChild(EFI_HANDLE *HandleOut) {
  HttpService *S = Service();
  if (S == nullptr) return nullptr;
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(S->HttpServiceBinding.CreateChild(&S->HttpServiceBinding, &Handle))) {
    return nullptr;
  }
  // Stored before the protocol lookup, so the caller has the child's handle even if null is
  // returned below.
  if (HandleOut != nullptr) *HandleOut = Handle;
  EFI_HTTP_PROTOCOL *Http = nullptr;
  if (EFI_ERROR(
          gBS->HandleProtocol(Handle, &gEfiHttpProtocolGuid, reinterpret_cast<VOID **>(&Http)))) {
    return nullptr;
  }
  return HTTP_INSTANCE_FROM_PROTOCOL(Http);
}

EFI_STATUS DriverFixture::DestroyHttpChild(HttpInstance *Instance) {
  HttpService *S = Instance->Service;
  return S->HttpServiceBinding.DestroyChild(&S->HttpServiceBinding, Instance->Handle);
}

EFI_STATUS DriverFixture::ConfigureLoopback(HttpInstance *Instance, bool Ipv6) {
  EFI_HTTPv4_ACCESS_POINT V4{};
  V4.UseDefaultAddress = TRUE;
  EFI_HTTPv6_ACCESS_POINT V6{};
  EFI_HTTP_CONFIG_DATA Config{};
  Config.HttpVersion = HttpVersion11;
  Config.TimeOutMillisec = 1000;
  Config.LocalAddressIsIPv6 = Ipv6 ? TRUE : FALSE;
  // The access point is a union of pointers, so one member is set. Both nodes live on this stack
  // frame and are valid only during the Configure call.
  if (Ipv6) {
    Config.AccessPoint.IPv6Node = &V6;
  } else {
    Config.AccessPoint.IPv4Node = &V4;
  }
  return Instance->Http.Configure(&Instance->Http, &Config);
}

UINTN DriverFixture::CountHandles(EFI_GUID *Guid) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Guid, nullptr, &Count, &Handles))) return 0;
  // The handle buffer comes from the pool, and HostTest would report it as left behind if it were
  // kept.
  gBS->FreePool(Handles);
  return Count;
}

}  // namespace quilvane::test
