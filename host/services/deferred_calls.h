// DEFERRED_CALL_PROTOCOL of the host platform: work queued at event-notify time and run by a
// later dispatch. Only Dispatch (the protocol member or the C++ method) runs queued calls; the
// platform does not run them by itself when the priority is lowered.
#pragma once

#include <cstddef>
#include <deque>

#include "host/core/platform.h"
#include "platform/uefi.h"

namespace quilvane::host::services {

class DeferredCalls {
 public:
  explicit DeferredCalls(Platform &Host);
  ~DeferredCalls();
  DeferredCalls(const DeferredCalls &) = delete;
  DeferredCalls &operator=(const DeferredCalls &) = delete;

  DEFERRED_CALL_PROTOCOL *Protocol() { return &Interface_.Protocol; }

  // Function runs later, with Context, at priority Tpl. EFI_INVALID_PARAMETER for a NULL
  // function or a Tpl outside TPL_APPLICATION..TPL_HIGH_LEVEL (a call below the application
  // level could never become due).
  EFI_STATUS Queue(EFI_TPL Tpl, DEFERRED_CALL_FUNCTION Function, VOID *Context);

  // Runs, oldest first, every queued call whose priority is at or above the caller's, each
  // at its own priority; calls queued meanwhile run too when they are due. Calls below the
  // caller's priority stay queued. EFI_UNSUPPORTED when the platform has no priority services.
  EFI_STATUS Dispatch();

  size_t PendingCount() const { return Pending_.size(); }

 private:
  struct Call {
    EFI_TPL Tpl;
    DEFERRED_CALL_FUNCTION Function;
    VOID *Context;
  };
  // The protocol comes first so that an interface pointer leads back to its owner.
  struct Interface {
    DEFERRED_CALL_PROTOCOL Protocol;
    DeferredCalls *Owner;
  };

  static EFI_STATUS EFIAPI QueueThunk(DEFERRED_CALL_PROTOCOL *This, EFI_TPL Tpl,
                                      DEFERRED_CALL_FUNCTION Function, VOID *Context);
  static EFI_STATUS EFIAPI DispatchThunk(DEFERRED_CALL_PROTOCOL *This);

  Platform &Host_;
  Interface Interface_;
  std::deque<Call> Pending_;
};

}  // namespace quilvane::host::services
