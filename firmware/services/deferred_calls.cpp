#include "firmware/services/deferred_calls.h"

namespace services {

namespace {

constexpr UINTN kCapacity = 256;

struct Call {
  EFI_TPL Tpl;
  DEFERRED_CALL_FUNCTION Function;
  VOID *Context;
};

Call gCalls[kCapacity];
UINTN gCount = 0;
EFI_HANDLE gHandle = nullptr;
DeferredCallWatch gWatch = nullptr;

EFI_STATUS EFIAPI Queue(DEFERRED_CALL_PROTOCOL *This, EFI_TPL Tpl, DEFERRED_CALL_FUNCTION Function,
                        VOID *Context) {
  if (This == nullptr || Function == nullptr || Tpl < TPL_APPLICATION || Tpl > TPL_HIGH_LEVEL) {
    return EFI_INVALID_PARAMETER;
  }
  if (gCount == kCapacity) return EFI_OUT_OF_RESOURCES;
  // Queued at notify time, perhaps above a dispatch that is reading the list.
  EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gCalls[gCount++] = {Tpl, Function, Context};
  gBS->RestoreTPL(Old);
  return EFI_SUCCESS;
}

// Takes the oldest call due at the caller's priority off the list.
BOOLEAN TakeDue(EFI_TPL Caller, Call *Due) {
  EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  BOOLEAN Found = FALSE;
  for (UINTN I = 0; I < gCount; I++) {
    if (gCalls[I].Tpl < Caller) continue;
    *Due = gCalls[I];
    CopyBytes(&gCalls[I], &gCalls[I + 1], (gCount - I - 1) * sizeof(Call));
    gCount--;
    Found = TRUE;
    break;
  }
  gBS->RestoreTPL(Old);
  return Found;
}

EFI_STATUS EFIAPI Dispatch(DEFERRED_CALL_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // Boot services cannot be asked for the priority; raising and restoring at once reads it.
  const EFI_TPL Caller = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Caller);
  Call Due;
  while (TakeDue(Caller, &Due)) {
    const EFI_TPL Previous = gBS->RaiseTPL(Due.Tpl);
    Due.Function(Due.Context);
    if (gWatch != nullptr) gWatch(Due.Tpl);  // the work must give the level back as it had it
    gBS->RestoreTPL(Previous);
  }
  return EFI_SUCCESS;
}

DEFERRED_CALL_PROTOCOL gProtocol = {Queue, Dispatch};

}  // namespace

EFI_STATUS InstallDeferredCalls() {
  return gBS->InstallProtocolInterface(&gHandle, &gDeferredCallProtocolGuid, EFI_NATIVE_INTERFACE,
                                       &gProtocol);
}

EFI_STATUS UninstallDeferredCalls() {
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(gHandle, &gDeferredCallProtocolGuid, &gProtocol);
  if (!EFI_ERROR(Status)) gHandle = nullptr;
  return Status;
}

UINTN DeferredCallsPending() { return gCount; }

VOID WatchDeferredCalls(DeferredCallWatch Watch) { gWatch = Watch; }

}  // namespace services
