// Events and task priorities: creation rules, CheckEvent, and when notify functions run.
#include <gtest/gtest.h>

#include <vector>

#include "tests/host/probe.h"
#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

using EventTest = HostTest;

// A valid function for cases where creation is tested and the notify call itself does not matter.
VOID EFIAPI Nothing(EFI_EVENT, VOID *) {}

struct CreateCase {
  const char *Name;
  UINT32 Type;
  EFI_TPL Tpl;
  // Selects between Nothing and a null function, so a row can ask for a notify type and leave out
  // its function.
  bool WithNotify;
  EFI_STATUS Want;
};
// The accepted rows show that level 0 is fine as long as no notify function is involved. With one,
// the level must lie above TPL_APPLICATION and not exceed TPL_HIGH_LEVEL.
const CreateCase kCreateCases[] = {
    {"plain event", 0, 0, false, EFI_SUCCESS},
    {"timer without notify", EVT_TIMER, 0, false, EFI_SUCCESS},
    {"notify-signal at callback", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
    {"timer with notify-wait", EVT_TIMER | EVT_NOTIFY_WAIT, TPL_NOTIFY, true, EFI_SUCCESS},
    {"signal and wait together", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true,
     EFI_INVALID_PARAMETER},
    {"notify type without function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
    {"notify at application level", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true,
     EFI_INVALID_PARAMETER},
    {"notify above high level", EVT_NOTIFY_WAIT, TPL_HIGH_LEVEL + 1, true, EFI_INVALID_PARAMETER},
    {"unknown type bit", 0x00000400u, 0, false, EFI_INVALID_PARAMETER},
};

TEST_F(EventTest, CreateEventChecksTypeLevelAndFunction) {
  for (const auto &Case : kCreateCases) {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(
        gBS->CreateEvent(Case.Type, Case.Tpl, Case.WithNotify ? Nothing : nullptr, nullptr, &Event),
        Case.Want)
        << Case.Name;
    // Only an accepted case has produced an event to close.
    if (Case.Want == EFI_SUCCESS) EXPECT_EQ(gBS->CloseEvent(Event), EFI_SUCCESS) << Case.Name;
  }
  EXPECT_EQ(gBS->CreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The rest of the call is valid, so the refusal comes from joining an exit-boot-services event
  // to an explicit group.
  EFI_GUID Group = {1, 2, 3, {4}};
  EFI_EVENT Event = nullptr;
  EXPECT_EQ(gBS->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Nothing, nullptr,
                               &Group, &Event),
            EFI_INVALID_PARAMETER)
      << "a lifecycle event is a group of its own";
  // Zero proves two things: the refused calls left no event behind, and each created one was
  // closed.
  EXPECT_EQ(Host().EventCount(), 0u);
}

TEST_F(EventTest, CheckEventReportsASignalOnce) {
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(gBS->CreateEvent(0, 0, nullptr, nullptr, &Event), EFI_SUCCESS);
  EXPECT_EQ(gBS->CheckEvent(Event), EFI_NOT_READY);
  EXPECT_EQ(gBS->SignalEvent(Event), EFI_SUCCESS);
  // Signalling sets a state and does not count. Two signals are therefore used up by the one
  // successful check that follows.
  EXPECT_EQ(gBS->SignalEvent(Event), EFI_SUCCESS) << "signals do not add up";
  EXPECT_EQ(gBS->CheckEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(gBS->CheckEvent(Event), EFI_NOT_READY) << "the check cleared the signal";
  EXPECT_EQ(gBS->CloseEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(gBS->CheckEvent(Event), EFI_INVALID_PARAMETER) << "closed";
  EXPECT_EQ(gBS->SignalEvent(Event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->CloseEvent(Event), EFI_INVALID_PARAMETER);
}

TEST_F(EventTest, CheckEventRefusesNotifySignalEvents) {
  Probe P;
  EFI_EVENT Event = ProbeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, P);
  // Its signal is consumed by running the notify function, so there is no state left to poll.
  EXPECT_EQ(gBS->CheckEvent(Event), EFI_INVALID_PARAMETER);
  gBS->CloseEvent(Event);
}

// For a notify-wait event, CheckEvent on an unsignalled event first runs the function and then
// looks again, which lets the function signal the event in time for the same check.
TEST_F(EventTest, CheckEventRunsTheWaitNotifyThenChecks) {
  Probe P;
  P.Action = [&](EFI_EVENT Self) {
    // Runs already includes the current call, so the condition holds during the second check, and
    // that check returns success.
    if (P.Runs == 2) gBS->SignalEvent(Self);  // the second poll finds the awaited condition
  };
  EFI_EVENT Event = ProbeEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, P);
  EXPECT_EQ(gBS->CheckEvent(Event), EFI_NOT_READY);
  EXPECT_EQ(P.SeenTpl, TPL_CALLBACK);
  EXPECT_EQ(gBS->CheckEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(P.Runs, 2);
  // Signalling a notify-wait event does not run its function. The count stays at 2 until a check
  // finds the event unsignalled.
  EXPECT_EQ(gBS->SignalEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(gBS->CheckEvent(Event), EFI_SUCCESS) << "already signalled: no notify needed";
  EXPECT_EQ(P.Runs, 2);

  // At or above its level the notify function waits for the level to drop.
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  // The function is queued but cannot run at its own level, so this check finds no signal.
  EXPECT_EQ(gBS->CheckEvent(Event), EFI_NOT_READY);
  EXPECT_EQ(P.Runs, 2);
  gBS->RestoreTPL(Old);
  // Lowering the level runs the queued function. This is the third run, so the action does not
  // signal.
  EXPECT_EQ(P.Runs, 3);
  gBS->CloseEvent(Event);
}

TEST_F(EventTest, SignalBelowTheNotifyLevelRunsAtOnceAtThatLevel) {
  Probe P;
  EFI_EVENT Event = ProbeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, P);
  EXPECT_EQ(gBS->SignalEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(P.Runs, 1);
  EXPECT_EQ(P.SeenTpl, TPL_CALLBACK);
  // The level is raised only for the notify function and is back where it was when SignalEvent
  // returns.
  EXPECT_EQ(Host().CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(gBS->SignalEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(P.Runs, 2) << "each signal after a dispatch runs it again";
  gBS->CloseEvent(Event);
}

TEST_F(EventTest, PendingNotifiesRunHighestLevelFirstAsTheLevelDrops) {
  std::vector<int> Log;
  struct Row {
    // The probe logs this number on entry and its negative on return, so the log shows nesting as
    // well as order.
    int Id;
    EFI_TPL Tpl;
  };
  // Signalled in this order; same-level events keep it.
  const Row Rows[] = {{1, TPL_CALLBACK}, {2, TPL_NOTIFY}, {3, TPL_CALLBACK}, {4, 20}, {5, 9}};
  Probe Probes[5];
  std::vector<EFI_EVENT> Events;
  for (int I = 0; I < 5; I++) {
    Probes[I].Log = &Log;
    Probes[I].Id = Rows[I].Id;
    Events.push_back(ProbeEvent(EVT_NOTIFY_SIGNAL, Rows[I].Tpl, Probes[I]));
  }
  // At the highest level none of the five can run, so all of them are pending before the first
  // drop.
  EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(Old, TPL_APPLICATION);
  for (EFI_EVENT Event : Events) gBS->SignalEvent(Event);
  gBS->SignalEvent(Events[0]);  // again while pending: still one run
  EXPECT_TRUE(Log.empty());

  gBS->RestoreTPL(TPL_NOTIFY);  // only what is above TPL_NOTIFY may run now
  // TPL_NOTIFY is 16, so only event 4 at level 20 runs. Event 2 sits at 16 itself and has to wait,
  // because a function runs only when the current level is below its own.
  EXPECT_EQ(Log, (std::vector<int>{4, -4}));
  EXPECT_EQ(Host().CurrentTpl(), TPL_NOTIFY);
  gBS->RestoreTPL(Old);
  // Down from 16 to 4, the rest follow by level: 2 at 16, 5 at 9, then 1 and 3 at 8 in the order
  // they were signalled.
  EXPECT_EQ(Log, (std::vector<int>{4, -4, 2, -2, 5, -5, 1, -1, 3, -3}));
  for (int I = 0; I < 5; I++) {
    EXPECT_EQ(Probes[I].SeenTpl, Rows[I].Tpl) << "event " << Rows[I].Id;
    EXPECT_EQ(Probes[I].Runs, 1) << "event " << Rows[I].Id;
    gBS->CloseEvent(Events[I]);
  }
}

TEST_F(EventTest, RaiseAndRestoreRefuseToGoTheWrongWay) {
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  // Both calls return the level in force before them, and this one leaves it unchanged, since 8 is
  // below 16.
  EXPECT_EQ(gBS->RaiseTPL(TPL_CALLBACK), TPL_NOTIFY) << "a raise never lowers";
  EXPECT_EQ(Host().CurrentTpl(), TPL_NOTIFY);
  gBS->RestoreTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(Host().CurrentTpl(), TPL_NOTIFY) << "a restore never raises";
  gBS->RestoreTPL(Old);
  EXPECT_EQ(Host().CurrentTpl(), TPL_APPLICATION);
}

TEST_F(EventTest, CloseEventDropsItsPendingNotification) {
  Probe P;
  EFI_EVENT Event = ProbeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, P);
  // Above the event's level, so the signal only queues the function and the close happens while it
  // is pending.
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  gBS->SignalEvent(Event);
  EXPECT_EQ(gBS->CloseEvent(Event), EFI_SUCCESS);
  gBS->RestoreTPL(Old);
  // The level has dropped far enough for the function to run, so zero shows that closing removed
  // it from the queue.
  EXPECT_EQ(P.Runs, 0);
  EXPECT_EQ(Host().EventCount(), 0u);
}

TEST_F(EventTest, NotifyFunctionsMayCloseAndSignalEvents) {
  std::vector<int> Log;
  // Each probe gets the shared log and its number. Low does the work in its action, and the others
  // only record that they ran.
  Probe Low{&Log, 1}, High{&Log, 2}, Victim{&Log, 3}, Later{&Log, 4};
  EFI_EVENT LowEvent = ProbeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Low);
  EFI_EVENT HighEvent = ProbeEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, High);
  EFI_EVENT VictimEvent = ProbeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Victim);
  EFI_EVENT LaterEvent = ProbeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Later);

  // A higher-level event signalled from a notify function runs inside it; a same-level one
  // runs after it returns.
  Low.Action = [&](EFI_EVENT) {
    gBS->SignalEvent(HighEvent);
    gBS->SignalEvent(LaterEvent);
  };
  gBS->SignalEvent(LowEvent);
  // 2 and -2 lie between 1 and -1 because level 16 interrupts level 8. Event 4 shares Low's level
  // and starts only after -1.
  EXPECT_EQ(Log, (std::vector<int>{1, 2, -2, -1, 4, -4}));

  // A notify function closes its own event, and another event that is pending behind it.
  Log.clear();
  Low.Action = [&](EFI_EVENT Self) {
    EXPECT_EQ(gBS->CloseEvent(VictimEvent), EFI_SUCCESS);
    EXPECT_EQ(gBS->CloseEvent(Self), EFI_SUCCESS);
  };
  // Holds back both signals, so that Low and Victim are queued together, with Low first.
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  gBS->SignalEvent(LowEvent);
  gBS->SignalEvent(VictimEvent);
  gBS->RestoreTPL(Old);
  // Low still finishes after closing its own event, as -1 shows, and the missing 3 shows that
  // Victim was dropped from the queue.
  EXPECT_EQ(Log, (std::vector<int>{1, -1}));
  // Four events were created and two closed inside the notify function.
  EXPECT_EQ(Host().EventCount(), 2u);
  gBS->CloseEvent(HighEvent);
  gBS->CloseEvent(LaterEvent);
}

TEST_F(EventTest, SignallingOneMemberOfAGroupSignalsAll) {
  EFI_GUID Group = {0x1234, 5, 6, {7, 8}};
  // Differs from Group in a single byte, 9 instead of 8, so a match on only the leading fields
  // would wrongly run C.
  EFI_GUID Other = {0x1234, 5, 6, {7, 9}};
  Probe A, B, C;
  EFI_EVENT EventA, EventB, EventC, Plain;
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RunProbe, &A, &Group, &EventA),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RunProbe, &B, &Group, &EventB),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RunProbe, &C, &Other, &EventC),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEventEx(0, 0, nullptr, nullptr, &Group, &Plain), EFI_SUCCESS);
  // The signal goes to B alone. A's run and Plain's state below come from the shared group, across
  // different levels and event types.
  gBS->SignalEvent(EventB);
  EXPECT_EQ(A.Runs, 1);
  EXPECT_EQ(B.Runs, 1);
  EXPECT_EQ(C.Runs, 0);
  // Plain has no notify function, so its share of the group signal shows up as a state that can be
  // polled.
  EXPECT_EQ(gBS->CheckEvent(Plain), EFI_SUCCESS);
  for (EFI_EVENT Event : {EventA, EventB, EventC, Plain}) gBS->CloseEvent(Event);
}

// Handles are checked without a lookup: a closed event stays refused while later events come
// and go, and no pointer that is not an event is taken for one.
TEST_F(EventTest, OnlyLiveEventsAreEvents) {
  EFI_EVENT Closed = nullptr;
  ASSERT_EQ(gBS->CreateEvent(0, 0, nullptr, nullptr, &Closed), EFI_SUCCESS);
  ASSERT_EQ(gBS->CloseEvent(Closed), EFI_SUCCESS);
  // A hundred rounds of creating and closing give a freed handle ample chance to come back. If one
  // did, the stale Closed would pass for a live event.
  for (int I = 0; I < 100; I++) {
    EFI_EVENT Other = nullptr;
    ASSERT_EQ(gBS->CreateEvent(0, 0, nullptr, nullptr, &Other), EFI_SUCCESS);
    ASSERT_NE(Other, Closed);
    ASSERT_EQ(gBS->CloseEvent(Other), EFI_SUCCESS);
  }
  EFI_EVENT Live = nullptr;
  ASSERT_EQ(gBS->CreateEvent(0, 0, nullptr, nullptr, &Live), EFI_SUCCESS);
  int Local = 0;
  // Covers a closed handle, null, memory that is no event, and two addresses just beside a live
  // event, which a loose range check might accept.
  const EFI_EVENT NotEvents[] = {Closed, nullptr, &Local, static_cast<UINT8 *>(Live) + 8,
                                 static_cast<UINT8 *>(Live) - 1};
  for (EFI_EVENT Event : NotEvents) {
    EXPECT_EQ(gBS->CheckEvent(Event), EFI_INVALID_PARAMETER);
    EXPECT_EQ(gBS->SignalEvent(Event), EFI_INVALID_PARAMETER);
    EXPECT_EQ(gBS->SetTimer(Event, TimerCancel, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(gBS->CloseEvent(Event), EFI_INVALID_PARAMETER);
  }
  // Still unsignalled, so no SignalEvent on a nearby address reached the live event, and the count
  // shows that no close did either.
  EXPECT_EQ(gBS->CheckEvent(Live), EFI_NOT_READY);
  EXPECT_EQ(Host().EventCount(), 1u);
  EXPECT_EQ(gBS->CloseEvent(Live), EFI_SUCCESS);
}

}  // namespace
}  // namespace quilvane::test
