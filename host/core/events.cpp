/*
 * Keeps events as records in a reserved address range and turns signals into queued notify calls.
 * Handles passed to the services go through Find, which accepts a record from the moment Create
 * sets its magic until Close clears it. Mark sets the signalled flag and, for signal-type events,
 * puts the record on the queue of its notify level, from which a tick or a restore runs it. Check
 * takes the flag back, and Wait repeats Check while letting time pass. Any call that may run
 * notify functions can close events, so records are looked up again afterwards.
 */
#include "host/core/events.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <thread>
#include <vector>

#include "host/core/platform.h"

namespace quilvane::host {

namespace {

constexpr UINT32 kNotifyBits = EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
constexpr UINT32 kKnownBits = EVT_TIMER | EVT_RUNTIME | kNotifyBits;
constexpr uint32_t kLiveRecord = 0x45564E54;  // "EVNT"
// Address space only; pages are made usable as records are needed.
constexpr size_t kMaxRecords = size_t{1} << 22;
// A record's size is a multiple of 8 bytes because of its 64-bit fields, so 1024 records fill
// whole 4 KiB pages and each growth step starts on a page boundary, as mprotect requires.
constexpr size_t kCommitRecords = 1024;
// Closed records wait this long in line before one is used again.
constexpr size_t kClosedBeforeReuse = 256;

bool ValidType(UINT32 Type, bool InGroup) {
  // The two lifecycle events are whole values of their own; here they are accepted and never
  // fire, since boot services never end on the host.
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    return !InGroup;
  }
  // The lifecycle values have to be handled before this mask: 0x201, for example, contains the bit
  // 0x1, which is not among the known ones.
  if ((Type & ~kKnownBits) != 0) return false;
  // The two notify kinds exclude each other. A type with neither is valid and needs no notify
  // function.
  return (Type & kNotifyBits) != kNotifyBits;
}

}  // namespace

EventSystem::EventSystem(Platform &Owner) : Owner_(Owner) {
  void *Range = mmap(nullptr, kMaxRecords * sizeof(Record), PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // If the reservation fails, Records_ stays null: Find then refuses every handle and Create
  // reports EFI_OUT_OF_RESOURCES.
  if (Range != MAP_FAILED) Records_ = static_cast<Record *>(Range);
}

EventSystem::~EventSystem() {
  if (Records_ != nullptr) munmap(Records_, kMaxRecords * sizeof(Record));
}

EventSystem::Record *EventSystem::Find(EFI_EVENT Event) const {
  const auto Address = reinterpret_cast<uintptr_t>(Event);
  const auto Base = reinterpret_cast<uintptr_t>(Records_);
  // The upper bound is Used_, not the reserved size. Pages beyond the committed part are
  // inaccessible, and reading Magic there would fault.
  if (Records_ == nullptr || Address < Base || Address >= Base + Used_ * sizeof(Record)) {
    return nullptr;
  }
  if ((Address - Base) % sizeof(Record) != 0) return nullptr;
  Record *Found = static_cast<Record *>(Event);  // in the range: a record, live or closed
  return Found->Magic == kLiveRecord ? Found : nullptr;
}

EventSystem::Record *EventSystem::NewRecord() {
  // Reuse starts with 257 closed records in line, when the front one has seen 256 others closed
  // after it.
  if (Closed_.size() > kClosedBeforeReuse) {
    Record *Reused = Closed_.front();
    Closed_.pop_front();
    // Constructing anew resets all fields, including old links and flags. Magic stays 0, so the
    // handle is not valid until Create has filled the record in.
    return new (Reused) Record();
  }
  if (Records_ == nullptr || Used_ == kMaxRecords) return nullptr;
  if (Used_ == Committed_) {
    const size_t Grown = std::min(kMaxRecords, Committed_ + kCommitRecords);
    if (mprotect(Records_ + Committed_, (Grown - Committed_) * sizeof(Record),
                 PROT_READ | PROT_WRITE) != 0) {
      return nullptr;
    }
    Committed_ = Grown;
  }
  return new (&Records_[Used_++]) Record();
}

EFI_STATUS EventSystem::Create(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify,
                               const VOID *Context, const EFI_GUID *Group, EFI_EVENT *Event) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  if (!ValidType(Type, Group != nullptr)) return EFI_INVALID_PARAMETER;
  if ((Type & kNotifyBits) != 0) {
    if (Notify == nullptr) return EFI_INVALID_PARAMETER;
    // The level is also the index into Queues_, which ends at TPL_HIGH_LEVEL.
    if (NotifyTpl <= TPL_APPLICATION || NotifyTpl > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  Record *New = NewRecord();
  if (New == nullptr) return EFI_OUT_OF_RESOURCES;
  New->Type = Type;
  if ((Type & kNotifyBits) != 0) {
    New->NotifyTpl = NotifyTpl;
    New->Notify = Notify;
    New->Context = const_cast<VOID *>(Context);
  }
  if (Group != nullptr) {
    New->InGroup = true;
    New->Group = *Group;
  }
  New->Serial = NextSerial_++;
  New->Magic = kLiveRecord;
  Live_++;
  *Event = New;
  return EFI_SUCCESS;
}

void EventSystem::Enqueue(Record &Event) {
  // A record has one pair of queue links, so linking it a second time would break the chain.
  if (Event.Queued) return;
  Event.Queued = true;
  Chain &Queue = Queues_[Event.NotifyTpl];
  Event.QueuePrev = Queue.Last;
  Event.QueueNext = nullptr;
  (Queue.Last != nullptr ? Queue.Last->QueueNext : Queue.First) = &Event;
  Queue.Last = &Event;
}

void EventSystem::Dequeue(Record &Event) {
  if (!Event.Queued) return;
  Chain &Queue = Queues_[Event.NotifyTpl];
  (Event.QueuePrev != nullptr ? Event.QueuePrev->QueueNext : Queue.First) = Event.QueueNext;
  (Event.QueueNext != nullptr ? Event.QueueNext->QueuePrev : Queue.Last) = Event.QueuePrev;
  Event.QueuePrev = Event.QueueNext = nullptr;
  Event.Queued = false;
}

void EventSystem::Mark(Record &Event) {
  auto MarkOne = [this](Record &Target) {
    // While the flag is set, further signals merge into the first: two in a row queue the notify
    // function once.
    if (Target.Signalled) return;
    Target.Signalled = true;
    if ((Target.Type & EVT_NOTIFY_SIGNAL) != 0) Enqueue(Target);
  };
  if (!Event.InGroup) {
    MarkOne(Event);
    return;
  }
  // Signalling one member of a group signals them all, in the order they were made.
  std::vector<Record *> Targets;
  for (size_t I = 0; I < Used_; I++) {
    Record &Other = Records_[I];
    if (Other.Magic == kLiveRecord && Other.InGroup && GuidEquals(Other.Group, Event.Group)) {
      Targets.push_back(&Other);
    }
  }
  // Slots are reused, so address order is not creation order: slot 0 reused with serial 300 must
  // come after slot 5 with serial 6.
  std::sort(Targets.begin(), Targets.end(),
            [](const Record *A, const Record *B) { return A->Serial < B->Serial; });
  for (Record *Target : Targets) MarkOne(*Target);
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
  // A wait-type event gets its notify function called so that it can signal the event. It runs now
  // only if its level is above the current one; otherwise it stays queued and the answer is
  // EFI_NOT_READY.
  if (!Found->Signalled && (Found->Type & EVT_NOTIFY_WAIT) != 0) {
    Enqueue(*Found);
    DispatchAbove(Current_);
    if ((Found = Find(Event)) == nullptr) return EFI_INVALID_PARAMETER;
  }
  if (!Found->Signalled) return EFI_NOT_READY;
  // A successful check consumes the signal, so the next one needs a new signal.
  Found->Signalled = false;
  return EFI_SUCCESS;
}

EFI_STATUS EventSystem::Wait(UINTN Count, EFI_EVENT *Events, UINTN *Index) {
  if (Count == 0 || Events == nullptr || Index == nullptr) return EFI_INVALID_PARAMETER;
  if (Current_ != TPL_APPLICATION) return EFI_UNSUPPORTED;
  for (;;) {
    // Read before the checks, since a timer that fires during them may signal an event already
    // passed over; the true value then grants another round.
    bool CanProgress = AnyTimerArmed();
    for (UINTN I = 0; I < Count; I++) {
      EFI_STATUS Status = Check(Events[I]);
      // Errors end the wait as well, with Index naming the event that caused them.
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
      // With no deadline ahead, time still moves by one unit, so polled events see it pass.
      Time.Advance(Next ? *Next - Now : 1);
    } else {
      // A deadline 2500 units away gives a sleep of 250 µs; one 50000 away is cut to 1 ms, after
      // which the events are polled again.
      uint64_t Slice = std::min<uint64_t>(Next ? *Next - Now : 10000, 10000);  // at most 1 ms
      std::this_thread::sleep_for(std::chrono::nanoseconds(Slice * 100));
    }
  }
}

EFI_STATUS EventSystem::Close(EFI_EVENT Event) {
  Record *Found = Find(Event);
  if (Found == nullptr) return EFI_INVALID_PARAMETER;
  // The record must leave the queue and the timer list before it joins Closed_, because both lists
  // run through its own links. Registrations go too, so later arrivals do not mark a closed event.
  Dequeue(*Found);
  Disarm(*Found);
  Owner_.Protocols().ForgetEvent(Event);
  Found->Magic = 0;
  Live_--;
  Closed_.push_back(Found);
  return EFI_SUCCESS;
}

}  // namespace quilvane::host
