// Events, timers and task priorities of the host platform. There is one processor context:
// notify functions run from Tick, from RestoreTPL and from the services that tick (SignalEvent,
// CheckEvent, WaitForEvent, Stall), each at its own notify level, the highest level first.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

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
  size_t Count() const { return Events_.size(); }
  // The earliest deadline of an armed timer later than Time, if any.
  std::optional<uint64_t> NextDeadlineAfter(uint64_t Time) const;

 private:
  struct Record {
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
  };

  Record *Find(EFI_EVENT Event) const;
  void Mark(Record &Event);
  void Enqueue(Record &Event);
  void Dequeue(Record &Event);
  void FireDueTimers();
  // Runs queued notify functions whose level is above Floor, highest first.
  void DispatchAbove(EFI_TPL Floor);
  bool AnyTimerArmed() const;

  Platform &Owner_;
  std::unordered_map<EFI_EVENT, std::unique_ptr<Record>> Events_;
  std::array<std::deque<Record *>, TPL_HIGH_LEVEL + 1> Queues_;
  uint64_t NextSerial_ = 1;
  EFI_TPL Current_ = TPL_APPLICATION;
  // No armed timer is due before this time: FireDueTimers runs on every tick, restore and
  // signal, and scanning every event each time made a thousand pending tokens cost a million
  // visits. Arming lowers it; a scan raises it again to the earliest deadline it saw.
  uint64_t NoTimerDueBefore_ = UINT64_MAX;
};

}  // namespace quilvane::host
