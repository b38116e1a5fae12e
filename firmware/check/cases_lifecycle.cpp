// The driver as firmware treats it: loaded from the check's volume, started, connected to the
// network controller; at the end disconnected and unloaded, leaving nothing behind.
#include "firmware/check/cases.h"
#include "firmware/check/pool_accounting.h"
#include "firmware/check/scripted_tcp.h"
#include "firmware/services/deferred_calls.h"

namespace check {

namespace {

#if defined(__x86_64__)
CHAR16 kDriverFile[] = u"\\EFI\\BOOT\\QuilvaneX64.efi";
#elif defined(__aarch64__)
CHAR16 kDriverFile[] = u"\\EFI\\BOOT\\QuilvaneAA64.efi";
#elif defined(__riscv)
CHAR16 kDriverFile[] = u"\\EFI\\BOOT\\QuilvaneRISCV64.efi";
#else
#error "an architecture the firmware check is not built for"
#endif

// Not const, since GetDriverName takes its language as a plain CHAR8 pointer.
CHAR8 kEnglish[] = "en";

// The driver's two bindings, as the firmware's protocol database has them.
VOID ExpectBindings(Verdict &V) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // The firmware returns every handle with a driver binding, its own drivers' included, in a pool
  // buffer that is the caller's to free. On failure there is no buffer, so the early return leaks
  // nothing.
  if (!V.Status("driver bindings located",
                gBS->LocateHandleBuffer(ByProtocol, &gEfiDriverBindingProtocolGuid, nullptr, &Count,
                                        &Handles),
                EFI_SUCCESS)) {
    return;
  }
  UINTN Ours = 0;
  for (UINTN I = 0; I < Count; I++) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    // Only bindings whose ImageHandle is the loaded driver count. Those of other images are
    // skipped without a verdict.
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiDriverBindingProtocolGuid,
                                      reinterpret_cast<VOID **>(&Binding))) ||
        Binding == nullptr || Binding->ImageHandle != gRig.Driver.Handle) {
      continue;
    }
    Ours++;
    V.Count("binding version", Binding->Version, 0x0A);
    V.True("binding handle", Binding->DriverBindingHandle == Handles[I]);
    EFI_COMPONENT_NAME2_PROTOCOL *Names = nullptr;
    CHAR16 *Name = nullptr;
    // The && keeps Names from being used when the protocol was not found.
    if (V.Status("component name 2",
                 gBS->HandleProtocol(Handles[I], &gEfiComponentName2ProtocolGuid,
                                     reinterpret_cast<VOID **>(&Names)),
                 EFI_SUCCESS) &&
        V.Status("GetDriverName", Names->GetDriverName(Names, kEnglish, &Name), EFI_SUCCESS)) {
      CHAR8 Narrow[16] = {};
      // Copies at most 15 characters, so the zeroed buffer stays terminated. The expected name has
      // 8; a longer one is cut but still differs in length and fails the comparison.
      for (UINTN C = 0; C + 1 < sizeof(Narrow) && Name[C] != 0; C++) {
        Narrow[C] = static_cast<CHAR8>(Name[C]);
      }
      V.Same("driver name", Narrow, TextLength(Narrow), "Quilvane", 8);
    }
  }
  gBS->FreePool(Handles);
  V.Count("driver bindings of the image", Ours, 2);
}

}  // namespace

// Each stage needs the one before, so a failure returns at once and gRig records how far it came.
// Started is set only after the entry point succeeded, and HttpService only when the service was
// found; RunCase refuses exchange cases while HttpService is null.
VOID LoadAndConnect(Verdict &V) {
  if (!V.Status("LoadImage", LoadDriver(kDriverFile, &gRig.Driver), EFI_SUCCESS)) return;
  EFI_STATUS EntryStatus = EFI_SUCCESS;
  StartDriver(gRig.Driver, &EntryStatus);
  if (!V.Status("StartImage", EntryStatus, EFI_SUCCESS)) {
    // A driver whose entry failed was unloaded by the firmware already.
    gRig.Driver.Handle = nullptr;
    return;
  }
  gRig.Started = TRUE;
  ExpectBindings(V);
  // With no driver handles given, the firmware itself picks among the installed bindings, as it
  // would at boot; TRUE makes it connect child controllers too.
  if (!V.Status("ConnectController",
                gBS->ConnectController(gRig.Controller, nullptr, nullptr, TRUE), EFI_SUCCESS)) {
    return;
  }
  EFI_SERVICE_BINDING_PROTOCOL *Service = nullptr;
  if (V.Status("HTTP service binding on the controller",
               gBS->HandleProtocol(gRig.Controller, &gEfiHttpServiceBindingProtocolGuid,
                                   reinterpret_cast<VOID **>(&Service)),
               EFI_SUCCESS)) {
    gRig.HttpService = Service;
  }
  V.Count("TCP children of the service", LiveTcpChildren(), 2);
  // Taken after connecting, so it holds what the idle service itself keeps allocated.
  gRig.ServiceAllocations = DriverAllocationsOutstanding();
}

// Disconnects first, then unloads, then counts: blocks and protocols that the driver releases only
// while unloading must be gone before the totals are compared with zero.
VOID DisconnectAndUnload(Verdict &V) {
  if (!V.True("the driver was started", gRig.Started)) return;
  // The handles the driver manages are its service's TCP children.
  EFI_HANDLE Handles[8];
  // The handles are copied out before the loop because disconnecting makes the live set shrink,
  // from 2 to 0 when all goes well.
  UINTN Count = LiveTcpChildHandles(Handles, 8);
  V.Count("TCP children before", Count, 2);
  for (UINTN I = 0; I < Count; I++) {
    V.Status("DisconnectController", gBS->DisconnectController(Handles[I], nullptr, nullptr),
             EFI_SUCCESS);
  }
  VOID *Service = nullptr;
  // EFI_UNSUPPORTED is HandleProtocol's answer for a valid handle that lacks the protocol, so the
  // controller must still exist here.
  V.Status("HTTP service binding after disconnecting",
           gBS->HandleProtocol(gRig.Controller, &gEfiHttpServiceBindingProtocolGuid, &Service),
           EFI_UNSUPPORTED);
  // Cleared so that a later exchange case reports that the driver is not running, rather than
  // calling through a stale pointer.
  gRig.HttpService = nullptr;
  V.Count("TCP children after disconnecting", LiveTcpChildren(), 0);
  V.Status("UnloadImage", UnloadDriver(gRig.Driver), EFI_SUCCESS);
  // RunCheck unloads a driver that is still marked as started; clearing this keeps it from
  // unloading the image a second time.
  gRig.Started = FALSE;
  V.Count("pool blocks of the driver outstanding", DriverAllocationsOutstanding(), 0);
  V.Count("frees of blocks that were no one's", StrayFrees(), 0);
  V.Count("deferred calls left queued", services::DeferredCallsPending(), 0);
  V.Count("protocols of the driver still installed", DriverProtocolsInstalled(gRig.Driver), 0);
}

}  // namespace check
