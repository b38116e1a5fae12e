// A network controller of the host platform: one handle carrying the TCP4 and TCP6 service
// bindings, whose children each carry one EFI_TCP4_PROTOCOL or EFI_TCP6_PROTOCOL. What moves
// the bytes underneath (kernel sockets, or a scripted in-process peer) is the subclass's.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/uefi.h"

namespace quilvane::host::net {

enum class TcpFamily { V4, V6 };

class TcpBackend;
class TcpChild;

class TcpNetwork {
 public:
  TcpNetwork(const TcpNetwork &) = delete;
  TcpNetwork &operator=(const TcpNetwork &) = delete;
  virtual ~TcpNetwork();

  // Creates the controller handle with both service bindings.
  EFI_STATUS Install();
  // Destroys the children still alive and removes both service bindings. Fails, and leaves
  // everything in place, when a child's protocol is still held by a driver.
  EFI_STATUS Uninstall();
  bool Installed() const { return Controller_ != nullptr; }

  // The controller handle; NULL while not installed.
  EFI_HANDLE Controller() const { return Controller_; }
  // Children created and not yet destroyed.
  size_t LiveChildren() const { return Children_.size(); }
  size_t LiveChildren(TcpFamily Family) const;

 protected:
  TcpNetwork();
  // The transport of one new child.
  virtual std::unique_ptr<TcpBackend> CreateBackend(TcpFamily Family) = 0;
  // Uninstalls and ends every child; a subclass calls it first in its destructor, while the
  // backends can still reach it.
  void Teardown();

 private:
  struct Binding {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;  // first: the service recovers the record from it
    TcpNetwork *Network;
    TcpFamily Family;
  };
  static EFI_STATUS EFIAPI CreateChildThunk(EFI_SERVICE_BINDING_PROTOCOL *This,
                                            EFI_HANDLE *ChildHandle);
  static EFI_STATUS EFIAPI DestroyChildThunk(EFI_SERVICE_BINDING_PROTOCOL *This,
                                             EFI_HANDLE ChildHandle);
  EFI_STATUS CreateChild(TcpFamily Family, EFI_HANDLE *ChildHandle);
  EFI_STATUS DestroyChild(TcpFamily Family, EFI_HANDLE ChildHandle);
  // The interrupt's work: every child completes what it can.
  void Interrupt();

  EFI_HANDLE Controller_ = nullptr;
  Binding Tcp4Binding_{};
  Binding Tcp6Binding_{};
  std::vector<std::unique_ptr<TcpChild>> Children_;
};

}  // namespace quilvane::host::net
