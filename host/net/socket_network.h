// TCP4 and TCP6 over the kernel's non-blocking sockets: each child is one socket.
//
//   host::net::SocketNetwork Net;
//   Net.Install();                       // Net.Controller() now carries both service bindings
//   ... ConnectController(Net.Controller(), ...), use the driver ...
//   Net.Uninstall();
#pragma once

#include "host/net/tcp_network.h"

namespace quilvane::host::net {

struct SocketNetworkOptions {
  // Refuse every remote that is not 127.0.0.0/8 or ::1 (EFI_NETWORK_UNREACHABLE at connect):
  // tests turn it on so that nothing they do can leave the machine.
  bool LoopbackOnly = false;
};

class SocketNetwork : public TcpNetwork {
 public:
  explicit SocketNetwork(SocketNetworkOptions Options = {});
  ~SocketNetwork() override;

 protected:
  std::unique_ptr<TcpBackend> CreateBackend(TcpFamily Family) override;

 private:
  SocketNetworkOptions Options_;
};

}  // namespace quilvane::host::net
