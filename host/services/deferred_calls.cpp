#include "host/services/deferred_calls.h"

#include "host/core/interrupts.h"

namespace quilvane::host::services {

DeferredCalls::DeferredCalls(Platform &Host)
    : Host_(Host), Interface_{{Gated<QueueThunk>::Call, Gated<DispatchThunk>::Call}, this} {
  // The network stack's timer dispatches the queue; after the networks' own work.
  Host_.GetInterrupts().AddSource(this, 1, [this] { Dispatch(); });
}

// A store may outlive its platform (a test's member); then there is nothing to remove from.
DeferredCalls::~DeferredCalls() {
  if (Platform::CurrentOrNull() == &Host_) Host_.GetInterrupts().RemoveSource(this);
}

EFI_STATUS DeferredCalls::Queue(EFI_TPL Tpl, DEFERRED_CALL_FUNCTION Function, VOID *Context) {
  if (Function == nullptr || Tpl < TPL_APPLICATION || Tpl > TPL_HIGH_LEVEL) {
    return EFI_INVALID_PARAMETER;
  }
  Pending_.push_back({Tpl, Function, Context});
  return EFI_SUCCESS;
}

EFI_STATUS DeferredCalls::Dispatch() {
  EFI_BOOT_SERVICES *BootServices = Host_.BootServices();
  if (BootServices->RaiseTPL == nullptr || BootServices->RestoreTPL == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // Boot services have no query of the priority; raising and restoring at once reads it.
  const EFI_TPL Caller = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices->RestoreTPL(Caller);

  for (;;) {
    // Search again from the head each time: a call may queue more, or dispatch itself.
    auto Due = Pending_.begin();
    while (Due != Pending_.end() && Due->Tpl < Caller) ++Due;
    // With Caller at 8 and levels 4, 16 and 8 queued, the 16 runs, then the 8, and the 4 stays.
    if (Due == Pending_.end()) break;
    const Call Next = *Due;
    // Erased before it runs: Function may change the queue, which would invalidate Due, and a
    // nested dispatch would run the same entry again.
    Pending_.erase(Due);
    const EFI_TPL Previous = BootServices->RaiseTPL(Next.Tpl);
    Next.Function(Next.Context);
    BootServices->RestoreTPL(Previous);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DeferredCalls::QueueThunk(DEFERRED_CALL_PROTOCOL *This, EFI_TPL Tpl,
                                            DEFERRED_CALL_FUNCTION Function, VOID *Context) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<Interface *>(This)->Owner->Queue(Tpl, Function, Context);
}

EFI_STATUS EFIAPI DeferredCalls::DispatchThunk(DEFERRED_CALL_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<Interface *>(This)->Owner->Dispatch();
}

}  // namespace quilvane::host::services
