#include "host/core/events.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "host/core/platform.h"

namespace quilvane::host {

namespace {

constexpr UINT32 kNotifyBits = EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
constexpr UINT32 kKnownBits = EVT_TIMER | EVT_RUNTIME | kNotifyBits;

bool ValidType(UINT32 Type, bool InGroup) {
  // The two lifecycle events are whole values of their own; here they are accepted and never
  // fire, since boot services never end on the host.
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    return !InGroup;
  }
  if ((Type & ~kKnownBits) != 0) return false;
  return (Type & kNotifyBits) != kNotifyBits;
}

}  // namespace

EventSystem::EventSystem(Platform &Owner) : Owner_(Owner) {}
EventSystem::~EventSystem() = default;

EventSystem::Record *EventSystem::Find(EFI_EVENT Event) const {
  auto It = Events_.find(Event);
  return It == Events_.end() ? nullptr : It->second.get();
}

EFI_STATUS EventSystem::Create(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify,
                               const VOID *Context, const EFI_GUID *Group, EFI_EVENT *Event) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  if (!ValidType(Type, Group != nullptr)) return EFI_INVALID_PARAMETER;
  auto New = std::make_unique<Record>();
  New->Type = Type;
  if ((Type & kNotifyBits) != 0) {
    if (Notify == nullptr) return EFI_INVALID_PARAMETER;
    if (NotifyTpl <= TPL_APPLICATION || NotifyTpl > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
    New->NotifyTpl = NotifyTpl;
    New->Notify = Notify;
    New->Context = const_cast<VOID *>(Context);
  }
  if (Group != nullptr) {
    New->InGroup = true;
    New->Group = *Group;
  }
  New->Serial = NextSerial_++;
  EFI_EVENT Handle = New.get();
  Events_.emplace(Handle, std::move(New));
  *Event = Handle;
  return EFI_SUCCESS;
}

void EventSystem::Enqueue(Record &Event) {
  if (Event.Queued) return;
  Event.Queued = true;
  Queues_[Event.NotifyTpl].push_back(&Event);
}

void EventSystem::Dequeue(Record &Event) {
  if (!Event.Queued) return;
  auto &Queue = Queues_[Event.NotifyTpl];
  Queue.erase(std::remove(Queue.begin(), Queue.end(), &Event), Queue.end());
  Event.Queued = false;
}

void EventSystem::Mark(Record &Event) {
  std::vector<Record *> Targets;
  if (Event.InGroup) {
    // Signalling one member of a group signals them all, in the order they were made.
    for (auto &[Handle, Other] : Events_) {
      if (Other->InGroup && GuidEquals(Other->Group, Event.Group)) Targets.push_back(Other.get());
    }
    std::sort(Targets.begin(), Targets.end(),
              [](const Record *A, const Record *B) { return A->Serial < B->Serial; });
  } else {
    Targets.push_back(&Event);
  }
  for (Record *Target : Targets) {
    if (Target->Signalled) continue;
    Target->Signalled = true;
    if ((Target->Type & EVT_NOTIFY_SIGNAL) != 0) Enqueue(*Target);
  }
}

EFI_STATUS EventSystem::MarkSignalled(EFI_EVENT Event) {
  Record *Found = Find(Event);
  if (Found == nullptr) return EFI_INVALID_PARAMETER;
  Mark(*Found);
  return EFI_SUCCESS;
}

EFI_STATUS EventSystem::Signal(EFI_EVENT Event) {
  EFI_STATUS Status = MarkSignalled(Event);
  if (Status == EFI_SUCCESS) Tick();
  return Status;
}

EFI_STATUS EventSystem::Check(EFI_EVENT Event) {
  Record *Found = Find(Event);
  if (Found == nullptr) return EFI_INVALID_PARAMETER;
  if ((Found->Type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
  Tick();
  // A notify function may have closed the event meanwhile; look it up again after each call out.
  if ((Found = Find(Event)) == nullptr) return EFI_INVALID_PARAMETER;
  if (!Found->Signalled && (Found->Type & EVT_NOTIFY_WAIT) != 0) {
    Enqueue(*Found);
    DispatchAbove(Current_);
    if ((Found = Find(Event)) == nullptr) return EFI_INVALID_PARAMETER;
  }
  if (!Found->Signalled) return EFI_NOT_READY;
  Found->Signalled = false;
  return EFI_SUCCESS;
}

EFI_STATUS EventSystem::Wait(UINTN Count, EFI_EVENT *Events, UINTN *Index) {
  if (Count == 0 || Events == nullptr || Index == nullptr) return EFI_INVALID_PARAMETER;
  if (Current_ != TPL_APPLICATION) return EFI_UNSUPPORTED;
  for (;;) {
    bool CanProgress = AnyTimerArmed();
    for (UINTN I = 0; I < Count; I++) {
      EFI_STATUS Status = Check(Events[I]);
      if (Status != EFI_NOT_READY) {
        *Index = I;
        return Status;
      }
      Record *Found = Find(Events[I]);
      if (Found != nullptr && (Found->Type & EVT_NOTIFY_WAIT) != 0) CanProgress = true;
    }
    if (!CanProgress) {
      // Nothing armed and nothing polled: no event in this process can ever be signalled.
      std::fprintf(stderr, "host: WaitForEvent would wait forever; returning EFI_NOT_READY\n");
      return EFI_NOT_READY;
    }
    Clock &Time = Owner_.GetClock();
    uint64_t Now = Time.Now();
    auto Next = NextDeadlineAfter(Now);
    if (Time.IsVirtual()) {
      Time.Advance(Next ? *Next - Now : 1);
    } else {
      uint64_t Slice = std::min<uint64_t>(Next ? *Next - Now : 10000, 10000);  // at most 1 ms
      std::this_thread::sleep_for(std::chrono::nanoseconds(Slice * 100));
    }
  }
}

EFI_STATUS EventSystem::Close(EFI_EVENT Event) {
  Record *Found = Find(Event);
  if (Found == nullptr) return EFI_INVALID_PARAMETER;
  Dequeue(*Found);
  Owner_.Protocols().ForgetEvent(Event);
  Events_.erase(Event);
  return EFI_SUCCESS;
}

}  // namespace quilvane::host
