// Events, timers and task priorities of the host platform. There is one processor context:
// notify functions run from Tick, from RestoreTPL and from the services that tick (SignalEvent,
// CheckEvent, WaitForEvent, Stall), each at its own notify level, the highest level first.
//
// An event is the address of its record. The records live in one address range that the event
// system reserves for its lifetime, so any handle can be checked without a lookup: outside the
// range, or not on a record's boundary, it is refused without being read; inside, the record
// must be in use. A closed record is used again only after many others have been closed since,
// so that a stale handle is refused for a good while rather than taken for a new event.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "platform/uefi.h"

namespace quilvane::host {

class Platform;

class EventSystem {
 public:
  explicit EventSystem(Platform &Owner);
  EventSystem(const EventSystem &) = delete;
  EventSystem &operator=(const EventSystem &) = delete;
  ~EventSystem();

  // The boot services, with their statuses.
  EFI_STATUS Create(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                    const EFI_GUID *Group, EFI_EVENT *Event);
  EFI_STATUS Signal(EFI_EVENT Event);
  EFI_STATUS Check(EFI_EVENT Event);
  EFI_STATUS Wait(UINTN Count, EFI_EVENT *Events, UINTN *Index);
  EFI_STATUS Close(EFI_EVENT Event);
  EFI_STATUS SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  // Busy-waits on the real clock (ticking as it goes) or moves the virtual one on.
  EFI_STATUS Stall(UINTN Microseconds);
  EFI_TPL Raise(EFI_TPL NewTpl);
  void Restore(EFI_TPL OldTpl);

  // Fires due timers (unless the level is TPL_HIGH_LEVEL) and runs the notify functions that
  // the current level allows.
  void Tick();
  EFI_TPL CurrentTpl() const { return Current_; }
  // Raises to Tpl unless the level is already higher; returns the level to restore.
  EFI_TPL RaiseAtLeast(EFI_TPL Tpl);

  // Signals without running any notify function; the next tick or restore runs them.
  EFI_STATUS MarkSignalled(EFI_EVENT Event);
  bool IsEvent(EFI_EVENT Event) const { return Find(Event) != nullptr; }
  size_t Count() const { return Live_; }
  // The earliest deadline of an armed timer later than Time, if any.
  std::optional<uint64_t> NextDeadlineAfter(uint64_t Time) const;

 private:
  struct Record {
    uint32_t Magic = 0;  // kLiveRecord while the event exists
    UINT32 Type = 0;
    EFI_TPL NotifyTpl = 0;
    EFI_EVENT_NOTIFY Notify = nullptr;
    VOID *Context = nullptr;
    bool InGroup = false;
    EFI_GUID Group{};
    uint64_t Serial = 0;
    bool Signalled = false;
    bool Queued = false;
    bool TimerArmed = false;
    bool Periodic = false;
    uint64_t TriggerTime = 0;
    uint64_t Period = 0;
    Record *QueuePrev = nullptr;  // in Queues_[NotifyTpl] while Queued
    Record *QueueNext = nullptr;
    Record *TimerPrev = nullptr;  // in the armed timers while TimerArmed
    Record *TimerNext = nullptr;
  };
  // A list threaded through the records, oldest first.
  struct Chain {
    Record *First = nullptr;
    Record *Last = nullptr;
  };

  Record *Find(EFI_EVENT Event) const;
  Record *NewRecord();
  void Mark(Record &Event);
  void Enqueue(Record &Event);
  void Dequeue(Record &Event);
  void Arm(Record &Event);
  void Disarm(Record &Event);
  void FireDueTimers();
  // Runs queued notify functions whose level is above Floor, highest first.
  void DispatchAbove(EFI_TPL Floor);
  bool AnyTimerArmed() const { return Armed_.First != nullptr; }

  Platform &Owner_;
  Record *Records_ = nullptr;  // the reserved range
  size_t Used_ = 0;            // records handed out so far, live or closed
  size_t Committed_ = 0;       // records' worth of the range made readable and writable
  size_t Live_ = 0;
  std::deque<Record *> Closed_;  // closed records, the longest closed first
  std::array<Chain, TPL_HIGH_LEVEL + 1> Queues_;
  Chain Armed_;
  uint64_t NextSerial_ = 1;
  EFI_TPL Current_ = TPL_APPLICATION;
  // No armed timer is due before this time: FireDueTimers runs on every tick, restore and
  // signal, and reading the clock and looking at the timers each time is wasted while none is
  // due. Arming lowers it; a look at the timers raises it again to the earliest deadline.
  uint64_t NoTimerDueBefore_ = UINT64_MAX;
};

}  // namespace quilvane::host
