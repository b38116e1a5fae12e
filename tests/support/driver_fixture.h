// A host platform with its services, a network controller and the linked-in driver: what a
// firmware caller of the driver finds. Leaves no pool allocation behind (HostTest).
#pragma once

#include <memory>

#include "common/http_instance.h"
#include "common/http_service.h"
#include "host/net/tcp_network.h"
#include "host/services/services.h"
#include "tests/support/host_test.h"
#include "tests/support/loaded_driver.h"

namespace quilvane::test {

class DriverFixture : public HostTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The network the controller handle comes from; the socket network on loopback by default.
  virtual std::unique_ptr<host::net::TcpNetwork> MakeNetwork();
  // Services to leave out, for the cases that need a platform without one.
  virtual host::services::Options ServiceOptions() { return {}; }

  // ImageEntry of the linked-in driver.
  EFI_STATUS LoadDriver() { return Driver.Load(Host().SystemTable()); }
  // ConnectController of the network's controller with every driver present.
  EFI_STATUS ConnectNetwork();

  // The HTTP service on the network controller, or null.
  HttpService *Service();
  // CreateChild through the controller's HTTP service binding; the instance behind it.
  HttpInstance *CreateHttpChild(EFI_HANDLE *Handle = nullptr);
  EFI_STATUS DestroyHttpChild(HttpInstance *Instance);
  // Configure for loopback on the given family with the default local address.
  EFI_STATUS ConfigureLoopback(HttpInstance *Instance, bool Ipv6);
  // Handles carrying Guid (0 when none).
  static UINTN CountHandles(EFI_GUID *Guid);

  std::unique_ptr<host::services::Services> Services;
  std::unique_ptr<host::net::TcpNetwork> Net;
  LoadedDriver Driver;
};

}  // namespace quilvane::test
