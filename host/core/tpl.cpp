#include <cstdio>

#include "host/core/events.h"

namespace quilvane::host {

EFI_TPL EventSystem::Raise(EFI_TPL NewTpl) {
  EFI_TPL Old = Current_;
  if (NewTpl > TPL_HIGH_LEVEL) {
    std::fprintf(stderr, "host: RaiseTPL(%llu) above TPL_HIGH_LEVEL; using TPL_HIGH_LEVEL\n",
                 static_cast<unsigned long long>(NewTpl));
    NewTpl = TPL_HIGH_LEVEL;
  }
  if (NewTpl < Old) {
    // Lowering through RaiseTPL would run notify functions behind the caller's back.
    std::fprintf(stderr, "host: RaiseTPL(%llu) below the current level %llu; ignored\n",
                 static_cast<unsigned long long>(NewTpl), static_cast<unsigned long long>(Old));
    return Old;
  }
  Current_ = NewTpl;
  return Old;
}

EFI_TPL EventSystem::RaiseAtLeast(EFI_TPL Tpl) {
  EFI_TPL Old = Current_;
  if (Tpl > Current_) Current_ = Tpl;
  return Old;
}

void EventSystem::Restore(EFI_TPL OldTpl) {
  if (OldTpl > Current_) {
    std::fprintf(stderr, "host: RestoreTPL(%llu) above the current level %llu; ignored\n",
                 static_cast<unsigned long long>(OldTpl),
                 static_cast<unsigned long long>(Current_));
    return;
  }
  if (OldTpl < TPL_HIGH_LEVEL) FireDueTimers();
  DispatchAbove(OldTpl);
  Current_ = OldTpl;
}

void EventSystem::Tick() {
  if (Current_ < TPL_HIGH_LEVEL) FireDueTimers();
  DispatchAbove(Current_);
}

void EventSystem::DispatchAbove(EFI_TPL Floor) {
  for (;;) {
    EFI_TPL Level = TPL_HIGH_LEVEL;
    while (Level > Floor && Queues_[Level].First == nullptr) Level--;
    if (Level <= Floor) return;
    // Take the event off its queue before the call: the notify function may signal it again,
    // close it, or close others, and nothing here holds on to a record across the call.
    Record *Event = Queues_[Level].First;
    Dequeue(*Event);
    if ((Event->Type & EVT_NOTIFY_SIGNAL) != 0) Event->Signalled = false;
    EFI_EVENT_NOTIFY Notify = Event->Notify;
    VOID *Context = Event->Context;
    EFI_TPL Saved = Current_;
    Current_ = Level;
    Notify(static_cast<EFI_EVENT>(Event), Context);
    Current_ = Saved;
  }
}

}  // namespace quilvane::host
