/*
 * Publishes the DNS4 and DNS6 service bindings on a controller handle and manages the children
 * created through them. A call on a binding enters through a thunk, which casts the protocol
 * pointer back to its BindingRecord and so finds the DnsService and the address family.
 * CreateChild and DestroyChild then keep the installed child protocols and Children_ in step.
 * Install puts the IP configuration protocols in place before the bindings and stores its state
 * once all have succeeded; Uninstall works in reverse, children first. A non-null Controller_
 * marks the service as installed.
 */
#include "host/dns/dns_service.h"

#include <algorithm>

#include "host/core/interrupts.h"
#include "host/core/platform.h"
#include "host/dns/dns_child.h"
#include "platform/guids.h"

namespace quilvane::host::dns {

namespace {

EFI_BOOT_SERVICES *BootServices() { return Platform::Current().BootServices(); }

EFI_GUID *BindingGuid(int Family) {
  return Family == AF_INET ? &gEfiDns4ServiceBindingProtocolGuid
                           : &gEfiDns6ServiceBindingProtocolGuid;
}

// The cast holds because Protocol is the first member of BindingRecord, so the interface pointer
// and the record share one address. A field placed in front of it would break the calls through
// both bindings.
DnsService::BindingRecord *RecordOf(EFI_SERVICE_BINDING_PROTOCOL *This) {
  return reinterpret_cast<DnsService::BindingRecord *>(This);
}

EFI_STATUS EFIAPI CreateChildThunk(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto *Record = RecordOf(This);
  // Creating a child allocates memory, and the caller of a protocol function expects a status, so
  // an exception such as std::bad_alloc is turned into one here.
  try {
    return Record->Owner->CreateChild(Record->Family, ChildHandle);
  } catch (...) {
    return EFI_OUT_OF_RESOURCES;
  }
}

EFI_STATUS EFIAPI DestroyChildThunk(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto *Record = RecordOf(This);
  return Record->Owner->DestroyChild(Record->Family, ChildHandle);
}

}  // namespace

DnsService::DnsService()
    : Binding4_{{Gated<CreateChildThunk>::Call, Gated<DestroyChildThunk>::Call}, this, AF_INET},
      Binding6_{{Gated<CreateChildThunk>::Call, Gated<DestroyChildThunk>::Call}, this, AF_INET6} {}

DnsService::~DnsService() { Uninstall(); }

EFI_STATUS DnsService::Install(EFI_HANDLE Controller, Options Opts) {
  if (Controller == nullptr) return EFI_INVALID_PARAMETER;
  if (Controller_ != nullptr) return EFI_ALREADY_STARTED;
  // A list given by the caller wins even when it is empty; the file is read just for a family
  // whose optional is unset.
  auto Servers4 = Opts.Servers4 ? *Opts.Servers4 : ReadResolvConf(Opts.ResolvConf, AF_INET);
  auto Servers6 = Opts.Servers6 ? *Opts.Servers6 : ReadResolvConf(Opts.ResolvConf, AF_INET6);
  if (!Opts.Now) Opts.Now = [] { return std::chrono::steady_clock::now(); };
  auto Config = std::make_unique<IpConfig>(std::move(Servers4), std::move(Servers6));
  EFI_STATUS Status = Config->Install(Controller);
  if (EFI_ERROR(Status)) return Status;

  EFI_BOOT_SERVICES *BS = BootServices();
  EFI_HANDLE Handle = Controller;
  Status = BS->InstallProtocolInterface(&Handle, BindingGuid(AF_INET), EFI_NATIVE_INTERFACE,
                                        &Binding4_.Protocol);
  if (EFI_ERROR(Status)) return Status;  // Config uninstalls itself as it goes
  Status = BS->InstallProtocolInterface(&Handle, BindingGuid(AF_INET6), EFI_NATIVE_INTERFACE,
                                        &Binding6_.Protocol);
  // The DNS4 binding is the one thing to undo by hand; Config still owns the rest.
  if (EFI_ERROR(Status)) {
    BS->UninstallProtocolInterface(Controller, BindingGuid(AF_INET), &Binding4_.Protocol);
    return Status;
  }
  // Opts.Now is read here, so the cache has to be built before Opts is moved from.
  Cache_ = std::make_unique<DnsCache>(Opts.Now);
  Options_ = std::move(Opts);
  IpConfig_ = std::move(Config);
  Controller_ = Controller;
  return EFI_SUCCESS;
}

EFI_STATUS DnsService::Uninstall() {
  if (Controller_ == nullptr) return EFI_SUCCESS;
  // DestroyChild erases the front entry on success, so the loop ends with an empty list. A refusal
  // leaves the bindings installed and the remaining children listed, and Uninstall can be called
  // again later.
  while (!Children_.empty()) {
    auto &Child = *Children_.front();
    if (EFI_STATUS Status = DestroyChild(Child.Family(), Child.Handle); EFI_ERROR(Status)) {
      return Status;
    }
  }
  EFI_BOOT_SERVICES *BS = BootServices();
  EFI_STATUS Status =
      BS->UninstallProtocolInterface(Controller_, BindingGuid(AF_INET6), &Binding6_.Protocol);
  if (EFI_ERROR(Status)) return Status;
  Status = BS->UninstallProtocolInterface(Controller_, BindingGuid(AF_INET), &Binding4_.Protocol);
  if (EFI_ERROR(Status)) return Status;
  Status = IpConfig_->Uninstall();
  if (EFI_ERROR(Status)) return Status;
  IpConfig_.reset();
  Cache_.reset();
  Controller_ = nullptr;
  return EFI_SUCCESS;
}

size_t DnsService::ChildCount(int Family) const {
  return static_cast<size_t>(std::count_if(Children_.begin(), Children_.end(), [&](const auto &C) {
    return Family == 0 || C->Family() == Family;
  }));
}

EFI_STATUS DnsService::CreateChild(int Family, EFI_HANDLE *ChildHandle) {
  auto Child = MakeDnsChild(*this, Family);
  EFI_HANDLE Handle = *ChildHandle;  // NULL: a new handle; else the protocol joins that one
  EFI_STATUS Status = BootServices()->InstallProtocolInterface(
      &Handle, Child->ProtocolGuid(), EFI_NATIVE_INTERFACE, Child->Interface());
  // On failure Child is freed without having been listed, and the caller's handle keeps its old
  // value.
  if (EFI_ERROR(Status)) return Status;
  Child->Handle = Handle;
  Children_.push_back(std::move(Child));
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS DnsService::DestroyChild(int Family, EFI_HANDLE ChildHandle) {
  // The handle alone does not identify a child: CreateChild can join an existing handle, so one
  // handle may carry both a DNS4 and a DNS6 child.
  auto It = std::find_if(Children_.begin(), Children_.end(), [&](const auto &C) {
    return C->Handle == ChildHandle && C->Family() == Family;
  });
  if (It == Children_.end()) return EFI_UNSUPPORTED;  // not a child of this service
  auto &Child = **It;
  // Refused while someone still has the protocol open by driver; the child then stays whole.
  EFI_STATUS Status = BootServices()->UninstallProtocolInterface(ChildHandle, Child.ProtocolGuid(),
                                                                 Child.Interface());
  if (EFI_ERROR(Status)) return Status;
  // The child leaves the list before Reset, so code that runs while its tokens end no longer finds
  // or counts it. Gone keeps the object alive until Reset has returned.
  std::unique_ptr<DnsChildBase> Gone = std::move(*It);
  Children_.erase(It);
  Gone->Reset();
  return EFI_SUCCESS;
}

}  // namespace quilvane::host::dns
