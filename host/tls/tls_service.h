// The platform's TLS service: one EFI_TLS_SERVICE_BINDING_PROTOCOL on a handle of its own (the
// driver finds it with LocateProtocol); every child handle carries EFI_TLS_PROTOCOL and
// EFI_TLS_CONFIGURATION_PROTOCOL over its own OpenSSL client session.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "host/tls/tls_session.h"
#include "platform/uefi.h"

namespace quilvane::host::tls {

class TlsService {
 public:
  TlsService();
  TlsService(const TlsService &) = delete;
  TlsService &operator=(const TlsService &) = delete;
  // Destroys any children left and uninstalls; the platform must still be current.
  ~TlsService();

  // Installs the service binding on a new handle of the current platform.
  EFI_STATUS Install();
  // EFI_ACCESS_DENIED while children live; EFI_NOT_STARTED when not installed.
  EFI_STATUS Uninstall();

  EFI_HANDLE Handle() const { return Handle_; }
  EFI_SERVICE_BINDING_PROTOCOL *Binding() { return &Record_.Protocol; }
  size_t ChildCount() const { return Children_.size(); }
  // The session of a child handle, or nullptr when the handle is not a child of this service.
  TlsSession *FindChild(EFI_HANDLE Child) const;
  // The latest handshake of any child, kept after the child is gone; Forget clears it.
  const HandshakeReport &LatestHandshake() const { return Latest_; }
  void ForgetHandshake() { Latest_ = {}; }

 private:
  struct BindingRecord {
    UINT64 Signature;
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    TlsService *Owner;
  };
  static TlsService *FromBinding(EFI_SERVICE_BINDING_PROTOCOL *This);
  static EFI_STATUS EFIAPI CreateChildEntry(EFI_SERVICE_BINDING_PROTOCOL *This,
                                            EFI_HANDLE *ChildHandle);
  static EFI_STATUS EFIAPI DestroyChildEntry(EFI_SERVICE_BINDING_PROTOCOL *This,
                                             EFI_HANDLE ChildHandle);
  EFI_STATUS CreateChild(EFI_HANDLE *ChildHandle);
  EFI_STATUS DestroyChild(EFI_HANDLE ChildHandle);

  BindingRecord Record_;
  EFI_HANDLE Handle_ = nullptr;
  HandshakeReport Latest_;  // before the children, which write to it
  std::vector<std::unique_ptr<TlsSession>> Children_;
};

}  // namespace quilvane::host::tls
