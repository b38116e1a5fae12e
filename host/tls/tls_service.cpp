/*
 * Publishes a service binding whose children are TLS sessions, and owns those sessions. A call on
 * the binding passes through a static entry that recovers the service from the interface pointer,
 * then creates or destroys a child. A child's two protocols sit on one handle, which also
 * identifies it in Children_. Sessions must be gone before the binding can be uninstalled, and the
 * destructor keeps that order.
 */
#include "host/tls/tls_service.h"

#include <algorithm>
#include <new>

#include "host/core/interrupts.h"
#include "host/core/platform.h"

namespace quilvane::host::tls {

namespace {

constexpr UINT64 kBindingSignature = 0x4253534c54534f48;

EFI_BOOT_SERVICES *Bs() { return Platform::Current().BootServices(); }

}  // namespace

TlsService::TlsService() {
  Record_.Signature = kBindingSignature;
  Record_.Protocol.CreateChild = Gated<CreateChildEntry>::Call;
  Record_.Protocol.DestroyChild = Gated<DestroyChildEntry>::Call;
  Record_.Owner = this;
}

// Children go first because Uninstall refuses while there are any. Each pass removes one child
// whether or not DestroyChild succeeds, so the loop ends.
TlsService::~TlsService() {
  while (!Children_.empty()) {
    EFI_HANDLE Child = Children_.back()->Handle();
    if (EFI_ERROR(DestroyChild(Child))) Children_.pop_back();  // the session must go regardless
  }
  if (Handle_ != nullptr) (void)Uninstall();
  Record_.Signature = 0;
}

EFI_STATUS TlsService::Install() {
  if (Handle_ != nullptr) return EFI_ALREADY_STARTED;
  EFI_HANDLE Handle = nullptr;
  // The handle starts as nullptr, so the boot services make a new one; Handle_ is set only on
  // success, which leaves a failed install free to be tried again.
  EFI_STATUS Status = Bs()->InstallProtocolInterface(&Handle, &gEfiTlsServiceBindingProtocolGuid,
                                                     EFI_NATIVE_INTERFACE, Binding());
  if (EFI_ERROR(Status)) return Status;
  Handle_ = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS TlsService::Uninstall() {
  if (Handle_ == nullptr) return EFI_NOT_STARTED;
  if (!Children_.empty()) return EFI_ACCESS_DENIED;  // their users still hold the protocols
  EFI_STATUS Status =
      Bs()->UninstallProtocolInterface(Handle_, &gEfiTlsServiceBindingProtocolGuid, Binding());
  if (EFI_ERROR(Status)) return Status;
  Handle_ = nullptr;
  return EFI_SUCCESS;
}

// The result is borrowed and lasts only until that child is destroyed.
TlsSession *TlsService::FindChild(EFI_HANDLE Child) const {
  if (Child == nullptr) return nullptr;
  for (const auto &Session : Children_) {
    if (Session->Handle() == Child) return Session.get();
  }
  return nullptr;
}

// Steps back from the Protocol member to the record around it, so This must point into a
// BindingRecord. A wrong signature gives nullptr, which the entries turn into
// EFI_INVALID_PARAMETER.
TlsService *TlsService::FromBinding(EFI_SERVICE_BINDING_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  auto *Record = reinterpret_cast<BindingRecord *>(reinterpret_cast<char *>(This) -
                                                   offsetof(BindingRecord, Protocol));
  return Record->Signature == kBindingSignature ? Record->Owner : nullptr;
}

EFI_STATUS EFIAPI TlsService::CreateChildEntry(EFI_SERVICE_BINDING_PROTOCOL *This,
                                               EFI_HANDLE *ChildHandle) {
  TlsService *Service = FromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  return Service->CreateChild(ChildHandle);
}

EFI_STATUS EFIAPI TlsService::DestroyChildEntry(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                EFI_HANDLE ChildHandle) {
  TlsService *Service = FromBinding(This);
  if (Service == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  return Service->DestroyChild(ChildHandle);
}

EFI_STATUS TlsService::CreateChild(EFI_HANDLE *ChildHandle) {
  // The local pointer owns the session until it is stored, so each early return below destroys it.
  std::unique_ptr<TlsSession> Session(new (std::nothrow) TlsSession());
  if (Session == nullptr || !Session->Ready()) return EFI_OUT_OF_RESOURCES;
  try {
    // Room is made before anything is published: the push_back below then cannot throw and leave
    // protocols installed for a session that nobody owns.
    Children_.reserve(Children_.size() + 1);
  } catch (const std::bad_alloc &) {
    return EFI_OUT_OF_RESOURCES;
  }

  // A handle given by the caller receives the protocols; otherwise a new one is made.
  EFI_HANDLE Handle = *ChildHandle;
  EFI_STATUS Status = Bs()->InstallProtocolInterface(&Handle, &gEfiTlsProtocolGuid,
                                                     EFI_NATIVE_INTERFACE, Session->Protocol());
  if (EFI_ERROR(Status)) return Status;
  // Reuses the handle the first call may have just made, so both protocols end up together. The
  // caller's handle is not written until both are in place.
  Status = Bs()->InstallProtocolInterface(&Handle, &gEfiTlsConfigurationProtocolGuid,
                                          EFI_NATIVE_INTERFACE, Session->Configuration());
  if (EFI_ERROR(Status)) {
    // Takes the first protocol off again, because the session behind it is destroyed on return.
    Bs()->UninstallProtocolInterface(Handle, &gEfiTlsProtocolGuid, Session->Protocol());
    return Status;
  }
  // FindChild and DestroyChild recognise the session by this handle.
  Session->SetHandle(Handle);
  // All children share one report, which belongs to the service and so outlasts them.
  Session->SetReportSink(&Latest_);
  Children_.push_back(std::move(Session));
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS TlsService::DestroyChild(EFI_HANDLE ChildHandle) {
  auto It = std::find_if(Children_.begin(), Children_.end(),
                         [&](const auto &Session) { return Session->Handle() == ChildHandle; });
  if (It == Children_.end()) return EFI_INVALID_PARAMETER;  // not a child of this service
  TlsSession &Session = **It;
  // Removed in the reverse order of CreateChild. If this first step fails, nothing has changed and
  // the child stays usable.
  EFI_STATUS Status = Bs()->UninstallProtocolInterface(
      ChildHandle, &gEfiTlsConfigurationProtocolGuid, Session.Configuration());
  if (EFI_ERROR(Status)) return Status;
  Status = Bs()->UninstallProtocolInterface(ChildHandle, &gEfiTlsProtocolGuid, Session.Protocol());
  if (EFI_ERROR(Status)) {
    // Still in use: the child stays whole.
    Bs()->InstallProtocolInterface(&ChildHandle, &gEfiTlsConfigurationProtocolGuid,
                                   EFI_NATIVE_INTERFACE, Session.Configuration());
    return Status;
  }
  // Destroys the session, which is why both of its interfaces had to come off the handle first.
  Children_.erase(It);
  return EFI_SUCCESS;
}

}  // namespace quilvane::host::tls
