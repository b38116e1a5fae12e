#include "host/net/tcp_network.h"

#include <algorithm>
#include <cstdio>

#include "host/core/interrupts.h"
#include "host/core/platform.h"
#include "host/net/tcp_backend.h"
#include "host/net/tcp_child.h"
#include "platform/guids.h"

namespace quilvane::host::net {

namespace {

EFI_BOOT_SERVICES *Bs() { return Platform::Current().BootServices(); }

}  // namespace

TcpNetwork::TcpNetwork() {
  for (Binding *B : {&Tcp4Binding_, &Tcp6Binding_}) {
    B->Protocol.CreateChild = Gated<CreateChildThunk>::Call;
    B->Protocol.DestroyChild = Gated<DestroyChildThunk>::Call;
    B->Network = this;
  }
  Tcp4Binding_.Family = TcpFamily::V4;
  Tcp6Binding_.Family = TcpFamily::V6;
}

TcpNetwork::~TcpNetwork() { Teardown(); }

void TcpNetwork::Teardown() {
  if (Platform *Host = Platform::CurrentOrNull()) Host->GetInterrupts().RemoveSource(this);
  if (Installed() && EFI_ERROR(Uninstall())) {
    std::fprintf(stderr, "host/net: a driver still holds the network being destroyed\n");
  }
  // Whatever could not be uninstalled stays allocated, so that the interfaces still in the
  // protocol database point at live records; they fail every call from now on.
  for (auto &Child : Children_) {
    Child->Kill();
    Child.release();
  }
  Children_.clear();
}

size_t TcpNetwork::LiveChildren(TcpFamily Family) const {
  return std::count_if(Children_.begin(), Children_.end(),
                       [Family](const auto &Child) { return Child->Family() == Family; });
}

EFI_STATUS TcpNetwork::Install() {
  if (Installed()) return EFI_ALREADY_STARTED;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = Bs()->InstallProtocolInterface(&Handle, &gEfiTcp4ServiceBindingProtocolGuid,
                                                     EFI_NATIVE_INTERFACE, &Tcp4Binding_.Protocol);
  if (EFI_ERROR(Status)) return Status;
  Status = Bs()->InstallProtocolInterface(&Handle, &gEfiTcp6ServiceBindingProtocolGuid,
                                          EFI_NATIVE_INTERFACE, &Tcp6Binding_.Protocol);
  if (EFI_ERROR(Status)) {
    Bs()->UninstallProtocolInterface(Handle, &gEfiTcp4ServiceBindingProtocolGuid,
                                     &Tcp4Binding_.Protocol);
    return Status;
  }
  Controller_ = Handle;
  Platform::Current().GetInterrupts().RemoveSource(this);
  Platform::Current().GetInterrupts().AddSource(this, 0, [this] { Interrupt(); });
  return EFI_SUCCESS;
}

void TcpNetwork::Interrupt() {
  // A completion's notify function may end a child (and so change the list): each is looked
  // up again before its turn.
  std::vector<TcpChild *> Snapshot;
  for (auto &Child : Children_) Snapshot.push_back(Child.get());
  for (TcpChild *Child : Snapshot) {
    auto Alive = std::find_if(Children_.begin(), Children_.end(),
                              [Child](const auto &Live) { return Live.get() == Child; });
    if (Alive != Children_.end()) Child->Interrupt();
  }
}

EFI_STATUS TcpNetwork::Uninstall() {
  if (!Installed()) return EFI_NOT_STARTED;
  // Drivers on the controller let go of it (and destroy their children) first.
  if (Bs()->DisconnectController != nullptr) {
    Bs()->DisconnectController(Controller_, nullptr, nullptr);
  }
  while (!Children_.empty()) {
    TcpChild &Child = *Children_.back();
    EFI_STATUS Status = DestroyChild(Child.Family(), Child.Handle);
    if (EFI_ERROR(Status)) return Status;
  }
  EFI_STATUS Status = Bs()->UninstallProtocolInterface(
      Controller_, &gEfiTcp4ServiceBindingProtocolGuid, &Tcp4Binding_.Protocol);
  if (EFI_ERROR(Status)) return Status;
  Status = Bs()->UninstallProtocolInterface(Controller_, &gEfiTcp6ServiceBindingProtocolGuid,
                                            &Tcp6Binding_.Protocol);
  if (EFI_ERROR(Status)) {
    Bs()->InstallProtocolInterface(&Controller_, &gEfiTcp4ServiceBindingProtocolGuid,
                                   EFI_NATIVE_INTERFACE, &Tcp4Binding_.Protocol);
    return Status;
  }
  Controller_ = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TcpNetwork::CreateChildThunk(EFI_SERVICE_BINDING_PROTOCOL *This,
                                               EFI_HANDLE *ChildHandle) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto *B = reinterpret_cast<Binding *>(This);
  return B->Network->CreateChild(B->Family, ChildHandle);
}

EFI_STATUS EFIAPI TcpNetwork::DestroyChildThunk(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                EFI_HANDLE ChildHandle) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto *B = reinterpret_cast<Binding *>(This);
  return B->Network->DestroyChild(B->Family, ChildHandle);
}

EFI_STATUS TcpNetwork::CreateChild(TcpFamily Family, EFI_HANDLE *ChildHandle) {
  if (ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto Child = std::make_unique<TcpChild>(Family, CreateBackend(Family));
  // A non-NULL handle receives the protocol; NULL asks for a new handle.
  EFI_HANDLE Handle = *ChildHandle;
  EFI_STATUS Status = Bs()->InstallProtocolInterface(&Handle, Child->ProtocolGuid(),
                                                     EFI_NATIVE_INTERFACE, Child->Interface());
  if (EFI_ERROR(Status)) return Status;
  Child->Handle = Handle;
  Children_.push_back(std::move(Child));
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS TcpNetwork::DestroyChild(TcpFamily Family, EFI_HANDLE ChildHandle) {
  if (ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto It = std::find_if(Children_.begin(), Children_.end(), [&](const auto &Child) {
    return Child->Handle == ChildHandle && Child->Family() == Family;
  });
  if (It == Children_.end()) return EFI_UNSUPPORTED;  // not a child of this service
  TcpChild &Child = **It;
  // Removing the protocol may call back into a driver's Stop, which destroys this child
  // again: that inner call has nothing left to do.
  if (Child.InDestroy) return EFI_SUCCESS;
  Child.InDestroy = true;
  // The protocol database refuses while a driver still has the protocol open BY_DRIVER.
  EFI_STATUS Status =
      Bs()->UninstallProtocolInterface(ChildHandle, Child.ProtocolGuid(), Child.Interface());
  if (EFI_ERROR(Status)) {
    Child.InDestroy = false;
    return Status;
  }
  // The vector may have moved while the uninstall ran a driver's Stop.
  It = std::find_if(Children_.begin(), Children_.end(),
                    [&](const auto &Entry) { return Entry.get() == &Child; });
  std::unique_ptr<TcpChild> Owned = std::move(*It);
  Children_.erase(It);
  Owned->Kill();
  return EFI_SUCCESS;
}

}  // namespace quilvane::host::net
