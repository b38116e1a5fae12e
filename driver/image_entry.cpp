// The image's entry point, the driver's own entry, and its unload.
#include "common/globals.h"
#include "common/memory.h"
#include "common/platform_hooks.h"
#include "driver/driver.h"

namespace {

// Waits for the HTTP utilities protocol while the platform has none; null once it is found.
EFI_EVENT gUtilitiesEvent = nullptr;
VOID *gUtilitiesRegistration = nullptr;

// Harmless when the event is already closed, so the failure paths and the unload can both call it.
// Closing the event also ends the protocol notification registered on it.
VOID CloseUtilitiesEvent() {
  if (gUtilitiesEvent == nullptr) return;
  gBS->CloseEvent(gUtilitiesEvent);
  gUtilitiesEvent = nullptr;
  gUtilitiesRegistration = nullptr;
}

// Takes off the same three interfaces that InstallBindingAndNames put on, in one call, so they go
// together or not at all.
VOID UninstallBindingAndNames(EFI_DRIVER_BINDING_PROTOCOL *Binding) {
  gBS->UninstallMultipleProtocolInterfaces(
      Binding->DriverBindingHandle, &gEfiDriverBindingProtocolGuid, Binding,
      &gEfiComponentNameProtocolGuid, &gHttpComponentName, &gEfiComponentName2ProtocolGuid,
      &gHttpComponentName2, nullptr);
}

// Uninstalling needs the exact interface pointer, so it is looked up first; a handle without the
// protocol is left alone.
VOID UninstallIfPresent(EFI_HANDLE Handle, EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, Guid, &Interface))) return;
  gBS->UninstallProtocolInterface(Handle, Guid, Interface);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  SetSystemTables(ImageHandle, SystemTable);
  ForgetPlatformHooks();

  gBS->LocateProtocol(&gDeferredCallProtocolGuid, nullptr,
                      reinterpret_cast<VOID **>(&gDeferredCall));
  // Without deferred calls no transfer could ever complete.
  if (gDeferredCall == nullptr) return EFI_NOT_FOUND;

  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) return Status;
  if (LoadedImage == nullptr) return EFI_NOT_FOUND;
  // Without an Unload function UEFI refuses to unload a started driver image. It is set before any
  // binding is installed.
  LoadedImage->Unload = DriverUnload;

  return DriverEntry(ImageHandle, SystemTable);
}

// Publishes the two driver bindings. If either install fails, everything done so far is undone
// here, because the image does not stay loaded after its entry point returns an error.
EFI_STATUS DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gBS->LocateProtocol(&gEfiHttpUtilitiesProtocolGuid, nullptr,
                      reinterpret_cast<VOID **>(&gHttpUtilities));
  if (gHttpUtilities == nullptr) {
    // Runs once now and again whenever the protocol is installed; the driver loads without it.
    if (!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, HttpUtilitiesNotify, nullptr,
                                    &gUtilitiesEvent))) {
      gBS->RegisterProtocolNotify(&gEfiHttpUtilitiesProtocolGuid, gUtilitiesEvent,
                                  &gUtilitiesRegistration);
      // The registration reports only later installs. Signalling once by hand catches a protocol
      // that appeared between the lookup above and the registration.
      gBS->SignalEvent(gUtilitiesEvent);
    }
  }

  EFI_STATUS Status = InstallBindingAndNames(ImageHandle, &gHttpIp4DriverBinding, ImageHandle);
  if (EFI_ERROR(Status)) {
    // A notification left open would call into an image that is no longer in memory.
    CloseUtilitiesEvent();
    return Status;
  }
  // A handle can carry just one driver binding protocol, and the image handle already holds the
  // IPv4 one. The null handle makes the platform create a second handle for IPv6.
  Status = InstallBindingAndNames(ImageHandle, &gHttpIp6DriverBinding, nullptr);
  if (EFI_ERROR(Status)) {
    UninstallBindingAndNames(&gHttpIp4DriverBinding);
    CloseUtilitiesEvent();
    return Status;
  }
  return EFI_SUCCESS;
}

// Looks the protocol up afresh on every signal. While there is none the event stays open for the
// next install; once it is found the event has done its work and closes itself.
VOID EFIAPI HttpUtilitiesNotify(EFI_EVENT Event, VOID *Context) {
  gBS->LocateProtocol(&gEfiHttpUtilitiesProtocolGuid, nullptr,
                      reinterpret_cast<VOID **>(&gHttpUtilities));
  if (gHttpUtilities != nullptr && Event != nullptr) {
    gBS->CloseEvent(Event);
    // Forgetting the closed event keeps CloseUtilitiesEvent from closing it a second time at
    // unload.
    if (Event == gUtilitiesEvent) {
      gUtilitiesEvent = nullptr;
      gUtilitiesRegistration = nullptr;
    }
  }
}

EFI_STATUS InstallBindingAndNames(EFI_HANDLE ImageHandle, EFI_DRIVER_BINDING_PROTOCOL *Binding,
                                  EFI_HANDLE Handle) {
  // Filled in before the install, since the platform may read the binding as soon as it is
  // published. DriverBindingHandle is both input and output: a null handle is replaced by the
  // newly created one.
  Binding->ImageHandle = ImageHandle;
  Binding->DriverBindingHandle = Handle;
  return gBS->InstallMultipleProtocolInterfaces(
      &Binding->DriverBindingHandle, &gEfiDriverBindingProtocolGuid, Binding,
      &gEfiComponentNameProtocolGuid, &gHttpComponentName, &gEfiComponentName2ProtocolGuid,
      &gHttpComponentName2, nullptr);
}

// Finds this image's bindings among all handles, disconnects each binding from every handle and
// then removes it with its names. The order matters: StopService must still be reachable while
// controllers are being disconnected.
EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE ImageHandle) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;

  for (UINTN I = 0; I < Count; I++) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    // Comparing ImageHandle picks out this driver's own bindings. Handles without a driver
    // binding, and those of other drivers, are passed over.
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiDriverBindingProtocolGuid,
                                      reinterpret_cast<VOID **>(&Binding))) ||
        Binding == nullptr || Binding->ImageHandle != ImageHandle) {
      continue;
    }
    EFI_HANDLE BindingHandle = Binding->DriverBindingHandle;
    for (UINTN J = 0; J < Count; J++) {
      // A handle that an earlier stop removed answers EFI_INVALID_PARAMETER. Any other
      // failure means a controller is still served: the binding must stay, and so the image.
      Status = gBS->DisconnectController(Handles[J], BindingHandle, nullptr);
      if (EFI_ERROR(Status) && Status != EFI_INVALID_PARAMETER) {
        FreePool(Handles);
        return Status;
      }
    }
    gBS->UninstallProtocolInterface(BindingHandle, &gEfiDriverBindingProtocolGuid, Binding);
    UninstallIfPresent(BindingHandle, &gEfiComponentNameProtocolGuid);
    UninstallIfPresent(BindingHandle, &gEfiComponentName2ProtocolGuid);
  }
  FreePool(Handles);
  // Nothing may call into the image once it is gone.
  CloseUtilitiesEvent();
  return EFI_SUCCESS;
}
