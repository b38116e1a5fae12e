/*
 * Keeps the armed timers in a doubly linked list threaded through the event records and turns
 * those that come due into marked events. SetTimer computes an absolute deadline and links the
 * record; FireDueTimers, reached from Tick and Restore, collects the due ones, re-arms or unlinks
 * them and marks them. NoTimerDueBefore_ is a lower bound on the deadlines that lets most of that
 * work be skipped. Times are in units of 100 ns.
 */
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "host/core/events.h"
#include "host/core/platform.h"

namespace quilvane::host {

// Appends at the tail. The early return keeps a record from being linked twice, which would
// corrupt the list.
void EventSystem::Arm(Record &Event) {
  if (Event.TimerArmed) return;
  Event.TimerArmed = true;
  Event.TimerPrev = Armed_.Last;
  Event.TimerNext = nullptr;
  (Armed_.Last != nullptr ? Armed_.Last->TimerNext : Armed_.First) = &Event;
  Armed_.Last = &Event;
}

// Does nothing for an event that is not armed, so SetTimer can call it without a test.
void EventSystem::Disarm(Record &Event) {
  if (!Event.TimerArmed) return;
  (Event.TimerPrev != nullptr ? Event.TimerPrev->TimerNext : Armed_.First) = Event.TimerNext;
  (Event.TimerNext != nullptr ? Event.TimerNext->TimerPrev : Armed_.Last) = Event.TimerPrev;
  Event.TimerPrev = Event.TimerNext = nullptr;
  Event.TimerArmed = false;
}

EFI_STATUS EventSystem::SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  Record *Found = Find(Event);
  if (Found == nullptr || (Found->Type & EVT_TIMER) == 0) return EFI_INVALID_PARAMETER;
  if (Type != TimerCancel && Type != TimerPeriodic && Type != TimerRelative) {
    return EFI_INVALID_PARAMETER;
  }
  Disarm(*Found);
  // A cancel leaves NoTimerDueBefore_ alone: a bound that is too early costs one needless scan,
  // which then recomputes it.
  if (Type == TimerCancel) return EFI_SUCCESS;
  // The sum below saturates, so a huge delay becomes a deadline at UINT64_MAX instead of wrapping
  // round into the past.
  uint64_t Now = Owner_.GetClock().Now();
  // A zero time fires on the next tick; a zero period fires on every tick.
  Found->TriggerTime = TriggerTime > UINT64_MAX - Now ? UINT64_MAX : Now + TriggerTime;
  Found->Periodic = Type == TimerPeriodic;
  Found->Period = Found->Periodic ? TriggerTime : 0;
  Arm(*Found);
  NoTimerDueBefore_ = std::min(NoTimerDueBefore_, Found->TriggerTime);
  return EFI_SUCCESS;
}

// Strictly later than Time; a timer due exactly then is passed over. Empty when no armed timer
// qualifies.
std::optional<uint64_t> EventSystem::NextDeadlineAfter(uint64_t Time) const {
  std::optional<uint64_t> Next;
  for (const Record *Event = Armed_.First; Event != nullptr; Event = Event->TimerNext) {
    if (Event->TriggerTime <= Time) continue;
    if (!Next || Event->TriggerTime < *Next) Next = Event->TriggerTime;
  }
  return Next;
}

void EventSystem::FireDueTimers() {
  if (!AnyTimerArmed()) return;  // nothing to ask the clock for
  if (Owner_.GetClock().Before(NoTimerDueBefore_)) return;
  uint64_t Now = Owner_.GetClock().Now();
  std::vector<Record *> Due;
  uint64_t Earliest = UINT64_MAX;
  for (Record *Event = Armed_.First; Event != nullptr; Event = Event->TimerNext) {
    if (Event->TriggerTime <= Now) {
      Due.push_back(Event);
    } else {
      Earliest = std::min(Earliest, Event->TriggerTime);
    }
  }
  // Earlier deadlines first, so that notifications at one level keep the order of their timers.
  std::sort(Due.begin(), Due.end(), [](const Record *A, const Record *B) {
    // std::sort is not stable, so equal deadlines need the serial number to give a fixed order.
    return A->TriggerTime != B->TriggerTime ? A->TriggerTime < B->TriggerTime
                                            : A->Serial < B->Serial;
  });
  // Marking calls nothing out, so the records stay valid through this loop.
  for (Record *Event : Due) {
    if (!Event->Periodic) {
      Disarm(*Event);
    } else if (Event->Period == 0) {
      // The due test includes equality, so a deadline of Now is due again at the next call.
      Event->TriggerTime = Now;
    } else {
      // A periodic timer that fell behind (real time, a long stall) skips the periods it missed.
      uint64_t Next = Event->TriggerTime + Event->Period;
      // With a deadline of 100, a period of 50 and Now at 260, Next is 150 and already past, so
      // the timer moves to 310 and fires once, not four times.
      Event->TriggerTime = Next > Now ? Next : Now + Event->Period;
    }
    if (Event->TimerArmed) Earliest = std::min(Earliest, Event->TriggerTime);
    Mark(*Event);
  }
  NoTimerDueBefore_ = Earliest;
}

EFI_STATUS EventSystem::Stall(UINTN Microseconds) {
  Clock &Time = Owner_.GetClock();
  // One microsecond is ten units; the product saturates instead of overflowing.
  uint64_t Units = Microseconds > UINT64_MAX / 10 ? UINT64_MAX : uint64_t{Microseconds} * 10;
  if (Time.IsVirtual()) {
    Time.Advance(Units);
    return EFI_SUCCESS;
  }
  uint64_t Start = Time.Now();
  for (uint64_t Now = Start; Now - Start < Units; Now = Time.Now()) {
    Tick();
    uint64_t Slice = std::min<uint64_t>(Units - (Now - Start), 10000);  // at most 1 ms
    std::this_thread::sleep_for(std::chrono::nanoseconds(Slice * 100));
  }
  // Catches the timers that came due during the last sleep.
  Tick();
  return EFI_SUCCESS;
}

}  // namespace quilvane::host
