// QuilvaneNet as a UEFI driver: it binds to every controller with a simple network protocol,
// runs the stack's interface on it and installs on its handle what the HTTP driver needs from
// a platform (IPv4 and IPv6 configuration, the TCP and DNS service bindings of both families). The
// deferred-call and HTTP-utilities protocols are installed once, where the firmware has none.
#include "firmware/services/deferred_calls.h"
#include "firmware/services/http_utilities.h"
#include "net/dns.h"
#include "net/stack.h"
#include "net/tcp.h"

namespace net {

namespace {

constexpr UINTN kControllers = 8;

Controller *gControllers[kControllers];
BOOLEAN gOwnDeferredCalls = FALSE;
BOOLEAN gOwnHttpUtilities = FALSE;

VOID SettleAll() {
  SettleTcp();
  SettleDns();
  for (Controller *Owner : gControllers) {
    if (Owner == nullptr) continue;
    NoteIp4Changes(Owner);
    NoteIp6Changes(Owner);
  }
}

UINTN ControllerCount() {
  UINTN Count = 0;
  for (Controller *Owner : gControllers) Count += Owner != nullptr ? 1 : 0;
  return Count;
}

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *) {
  VOID *Snp = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, &Snp, This->DriverBindingHandle,
                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  gBS->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle,
                     Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Handle,
                        EFI_DEVICE_PATH_PROTOCOL *) {
  UINTN Slot = 0;
  while (Slot < kControllers && gControllers[Slot] != nullptr) Slot++;
  if (Slot == kControllers) return EFI_OUT_OF_RESOURCES;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Handle, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp),
                        This->DriverBindingHandle, Handle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  const BOOLEAN FirstController = ControllerCount() == 0;
  auto Fail = [&](EFI_STATUS Failure, Controller *Owner) {
    if (Owner != nullptr && Owner->Link != nullptr) {
      StackEntry Entry;
      CloseInterface(Owner->Link);
    }
    Free(Owner);
    if (FirstController) StopStack();
    gBS->CloseProtocol(Handle, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, Handle);
    return Failure;
  };
  if (EFI_ERROR(Status = StartStack())) return Fail(Status, nullptr);
  AddSettle(SettleAll);
  auto *Owner = static_cast<Controller *>(Allocate(sizeof(Controller)));
  if (Owner == nullptr) return Fail(EFI_OUT_OF_RESOURCES, nullptr);
  Owner->Handle = Handle;
  Owner->Snp = Snp;
  InitIp4Config(Owner);
  InitIp6Config(Owner);
  InitTcpBindings(Owner);
  InitDnsBindings(Owner);
  {
    StackEntry Entry;
    if (!Entry.Entered()) return Fail(EFI_NOT_READY, Owner);
    if (EFI_ERROR(Status = OpenInterface(Snp, &Owner->Link))) return Fail(Status, Owner);
    StartIp4Config(Owner);
  }
  Status = gBS->InstallMultipleProtocolInterfaces(
      &Owner->Handle, &gEfiIp4Config2ProtocolGuid, &Owner->Ip4Config, &gEfiIp6ConfigProtocolGuid,
      &Owner->Ip6Config, &gEfiTcp4ServiceBindingProtocolGuid, &Owner->Tcp4Binding,
      &gEfiTcp6ServiceBindingProtocolGuid, &Owner->Tcp6Binding, &gEfiDns4ServiceBindingProtocolGuid,
      &Owner->Dns4Binding, &gEfiDns6ServiceBindingProtocolGuid, &Owner->Dns6Binding, nullptr);
  if (EFI_ERROR(Status)) {
    {
      StackEntry Entry;
      CloseIp4Config(Owner);
    }
    return Fail(Status, Owner);
  }
  gControllers[Slot] = Owner;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Handle, UINTN, EFI_HANDLE *) {
  UINTN Slot = 0;
  while (Slot < kControllers &&
         (gControllers[Slot] == nullptr || gControllers[Slot]->Handle != Handle)) {
    Slot++;
  }
  if (Slot == kControllers) return EFI_DEVICE_ERROR;
  Controller *Owner = gControllers[Slot];
  DestroyTcpChildren(Owner);
  DestroyDnsChildren(Owner);
  if (Owner->Children != 0) return EFI_DEVICE_ERROR;  // a child is still open by its user
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      Handle, &gEfiIp4Config2ProtocolGuid, &Owner->Ip4Config, &gEfiIp6ConfigProtocolGuid,
      &Owner->Ip6Config, &gEfiTcp4ServiceBindingProtocolGuid, &Owner->Tcp4Binding,
      &gEfiTcp6ServiceBindingProtocolGuid, &Owner->Tcp6Binding, &gEfiDns4ServiceBindingProtocolGuid,
      &Owner->Dns4Binding, &gEfiDns6ServiceBindingProtocolGuid, &Owner->Dns6Binding, nullptr);
  if (EFI_ERROR(Status)) return Status;
  // Out of the list first: leaving the stack settles every listed controller.
  gControllers[Slot] = nullptr;
  {
    StackEntry Entry;
    CloseIp4Config(Owner);
    CloseInterface(Owner->Link);
  }
  Free(Owner);
  gBS->CloseProtocol(Handle, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, Handle);
  if (ControllerCount() == 0) {
    StopStack();
    ForgetDnsLookups();
  }
  return EFI_SUCCESS;
}

EFI_DRIVER_BINDING_PROTOCOL gBinding = {Supported, Start, Stop, 0x10, nullptr, nullptr};

EFI_STATUS InstallServices() {
  VOID *Present = nullptr;
  services::SetEnvironment({gBS, Allocate, Free, Allocate, Free});
  EFI_STATUS Status;
  if (EFI_ERROR(gBS->LocateProtocol(&gDeferredCallProtocolGuid, nullptr, &Present))) {
    if (EFI_ERROR(Status = services::InstallDeferredCalls())) return Status;
    gOwnDeferredCalls = TRUE;
  }
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiHttpUtilitiesProtocolGuid, nullptr, &Present))) {
    if (EFI_ERROR(Status = services::InstallHttpUtilities())) return Status;
    gOwnHttpUtilities = TRUE;
  }
  return EFI_SUCCESS;
}

VOID RemoveServices() {
  if (gOwnHttpUtilities) services::UninstallHttpUtilities();
  if (gOwnDeferredCalls) services::UninstallDeferredCalls();
  gOwnHttpUtilities = gOwnDeferredCalls = FALSE;
}

EFI_STATUS EFIAPI Unload(EFI_HANDLE ImageHandle) {
  for (Controller *Owner : gControllers) {
    if (Owner != nullptr) gBS->DisconnectController(Owner->Handle, ImageHandle, nullptr);
  }
  if (ControllerCount() != 0) return EFI_ACCESS_DENIED;  // a controller is still in use
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(ImageHandle, &gEfiDriverBindingProtocolGuid, &gBinding);
  if (EFI_ERROR(Status)) return Status;
  RemoveServices();
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS StartDriver(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SetTables(ImageHandle, SystemTable);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                        reinterpret_cast<VOID **>(&Loaded), ImageHandle, nullptr,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  if (EFI_ERROR(Status = InstallServices())) {
    RemoveServices();
    return Status;
  }
  gBinding.ImageHandle = ImageHandle;
  gBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  Status = gBS->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &gBinding);
  if (EFI_ERROR(Status)) {
    RemoveServices();
    return Status;
  }
  Loaded->Unload = Unload;
  return EFI_SUCCESS;
}

}  // namespace net
