/*
 * Looks up the handles that carry the HTTP event notify protocol and calls their observers one
 * after another, within the caller's own call. Nothing is returned, so a failed lookup does not
 * fail the connection set-up.
 */
#include "transport/progress.h"

#include "common/globals.h"
#include "common/memory.h"

VOID NotifyProgress(HTTP_NOTIFY_EVENT Event, EFI_STATUS EventStatus) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gHttpEventNotifyProtocolGuid, nullptr, &Count,
                                        &Handles))) {
    return;  // no observer
  }
  for (UINTN I = 0; I < Count; I++) {
    HTTP_EVENT_NOTIFY_PROTOCOL *Observer = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gHttpEventNotifyProtocolGuid,
                                      reinterpret_cast<VOID **>(&Observer))) ||
        Observer == nullptr) {
      // One handle without a usable interface does not keep the others from being told.
      continue;
    }
    Observer->NotifyEvent(Observer, Event, EventStatus);
  }
  // LocateHandleBuffer allocates the array and leaves it to its caller to free.
  FreePool(Handles);
}
