// Timers on the virtual clock, WaitForEvent and Stall.
#include <gtest/gtest.h>

#include "tests/host/probe.h"
#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

// Fixture on virtual time: the clock is switched over after the base set-up, and the tests then
// move it themselves with Advance, or through WaitForEvent and Stall. Deadlines and steps count in
// units of 100 ns.
class TimerTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    Host().GetClock().UseVirtual(true);
  }
  host::Clock &Time() { return Host().GetClock(); }
};

TEST_F(TimerTest, RelativeTimerFiresOnceWhenDue) {
  // With no notify function on the event, CheckEvent is the only way to see an expiry, and a
  // successful check also clears the signal.
  EFI_EVENT Timer = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  ASSERT_EQ(gBS->SetTimer(Timer, TimerRelative, 100), EFI_SUCCESS);
  // One unit short of the deadline, so the next step of 1 lands exactly on 100 and shows that the
  // deadline itself counts as due.
  Time().Advance(99);
  EXPECT_EQ(gBS->CheckEvent(Timer), EFI_NOT_READY);
  Time().Advance(1);
  EXPECT_EQ(gBS->CheckEvent(Timer), EFI_SUCCESS);
  Time().Advance(1000);
  EXPECT_EQ(gBS->CheckEvent(Timer), EFI_NOT_READY) << "a relative timer is one-shot";

  // No Advance follows, so a zero delay has to be seen as due by CheckEvent at the current time.
  ASSERT_EQ(gBS->SetTimer(Timer, TimerRelative, 0), EFI_SUCCESS);
  EXPECT_EQ(gBS->CheckEvent(Timer), EFI_SUCCESS) << "zero fires on the next tick";

  ASSERT_EQ(gBS->SetTimer(Timer, TimerRelative, 100), EFI_SUCCESS);
  ASSERT_EQ(gBS->SetTimer(Timer, TimerRelative, 500), EFI_SUCCESS);
  // Passes the replaced deadline of 100 but not the new one of 500; the later 300 makes 200 + 300
  // = 500.
  Time().Advance(200);
  EXPECT_EQ(gBS->CheckEvent(Timer), EFI_NOT_READY) << "setting again replaces the deadline";
  Time().Advance(300);
  EXPECT_EQ(gBS->CheckEvent(Timer), EFI_SUCCESS);
  gBS->CloseEvent(Timer);
}

TEST_F(TimerTest, PeriodicTimerFiresEachPeriodUntilCancelled) {
  Probe P;
  EFI_EVENT Timer = ProbeEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, P);
  ASSERT_EQ(gBS->SetTimer(Timer, TimerPeriodic, 100), EFI_SUCCESS);
  Time().Advance(1000);
  EXPECT_EQ(P.Runs, 10) << "one notification per period, even in one advance";
  EXPECT_EQ(P.SeenTpl, TPL_CALLBACK);
  // Expiries stay on the period's grid: after the one at 1000 the next is due at 1100, so 1050
  // adds no run and 1100 adds the eleventh.
  Time().Advance(50);
  EXPECT_EQ(P.Runs, 10);
  Time().Advance(50);
  EXPECT_EQ(P.Runs, 11);
  ASSERT_EQ(gBS->SetTimer(Timer, TimerCancel, 0), EFI_SUCCESS);
  Time().Advance(1000);
  EXPECT_EQ(P.Runs, 11);
  gBS->CloseEvent(Timer);
}

TEST_F(TimerTest, ClosingAnArmedTimerStopsIt) {
  Probe P;
  EFI_EVENT Timer = ProbeEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, P);
  ASSERT_EQ(gBS->SetTimer(Timer, TimerPeriodic, 10), EFI_SUCCESS);
  // Closed without TimerCancel. The following 100 units would have held ten periods of 10.
  ASSERT_EQ(gBS->CloseEvent(Timer), EFI_SUCCESS);
  Time().Advance(100);
  EXPECT_EQ(P.Runs, 0);
}

TEST_F(TimerTest, TimersWaitWhileTheLevelIsHigh) {
  Probe P;
  EFI_EVENT Timer = ProbeEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, P);
  ASSERT_EQ(gBS->SetTimer(Timer, TimerRelative, 10), EFI_SUCCESS);
  // The timer falls due at 10 while the level is high, so its TPL_CALLBACK notification stays
  // pending and runs inside RestoreTPL, with no further Advance.
  EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  Time().Advance(100);
  EXPECT_EQ(P.Runs, 0);
  gBS->RestoreTPL(Old);
  EXPECT_EQ(P.Runs, 1);
  gBS->CloseEvent(Timer);
}

TEST_F(TimerTest, SetTimerRefusesOtherEventsAndTypes) {
  EFI_EVENT Plain = nullptr;
  EFI_EVENT Timer = nullptr;
  ASSERT_EQ(gBS->CreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  EXPECT_EQ(gBS->SetTimer(Plain, TimerRelative, 1), EFI_INVALID_PARAMETER);
  // One past TimerRelative, the last defined delay type.
  EXPECT_EQ(gBS->SetTimer(Timer, static_cast<EFI_TIMER_DELAY>(3), 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->SetTimer(nullptr, TimerRelative, 1), EFI_INVALID_PARAMETER);
  gBS->CloseEvent(Plain);
  gBS->CloseEvent(Timer);
}

TEST_F(TimerTest, WaitForEventMovesVirtualTimeToTheFirstDeadline) {
  EFI_EVENT Events[2] = {};
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Events[0]), EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Events[1]), EFI_SUCCESS);
  // The earlier deadline sits in the later slot, so Index 1 shows a choice by time and not by
  // array position.
  gBS->SetTimer(Events[0], TimerRelative, 5000);
  gBS->SetTimer(Events[1], TimerRelative, 3000);
  uint64_t Start = Time().Now();
  UINTN Index = 99;
  EXPECT_EQ(gBS->WaitForEvent(2, Events, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 1u);
  EXPECT_EQ(Time().Now() - Start, 3000u);
  EXPECT_EQ(gBS->CheckEvent(Events[1]), EFI_NOT_READY) << "the wait consumed the signal";

  // Events[1] has already fired its single shot, so this cancel leaves neither event able to be
  // signalled.
  gBS->SetTimer(Events[0], TimerCancel, 0);
  EXPECT_EQ(gBS->WaitForEvent(2, Events, &Index), EFI_NOT_READY)
      << "nothing armed: the wait would never end";
  EXPECT_EQ(gBS->WaitForEvent(0, Events, &Index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->WaitForEvent(2, Events, nullptr), EFI_INVALID_PARAMETER);
  // UEFI allows WaitForEvent only at TPL_APPLICATION.
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(gBS->WaitForEvent(2, Events, &Index), EFI_UNSUPPORTED);
  gBS->RestoreTPL(Old);
  gBS->CloseEvent(Events[0]);
  gBS->CloseEvent(Events[1]);

  Probe P;
  EFI_EVENT Signalled = ProbeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, P);
  // An EVT_NOTIFY_SIGNAL event cannot be waited on; Index then names the offending entry.
  EXPECT_EQ(gBS->WaitForEvent(1, &Signalled, &Index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Index, 0u);
  gBS->CloseEvent(Signalled);
}

TEST_F(TimerTest, StallMovesVirtualTimeAndFiresTimers) {
  EFI_EVENT Timer = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  // 2500 units are 250 microseconds, well inside the stall of 1000.
  gBS->SetTimer(Timer, TimerRelative, 10 * 250);
  uint64_t Start = Time().Now();
  EXPECT_EQ(gBS->Stall(1000), EFI_SUCCESS);
  EXPECT_EQ(Time().Now() - Start, 10000u) << "microseconds in 100 ns units";
  EXPECT_EQ(gBS->CheckEvent(Timer), EFI_SUCCESS);
  gBS->CloseEvent(Timer);
}

TEST(ClockTest, RealTimeMovesAndSwitchingModesNeverGoesBack) {
  host::Platform Platform;
  host::Clock &Time = Platform.GetClock();
  uint64_t Before = Time.Now();
  EXPECT_EQ(Platform.BootServices()->Stall(2000), EFI_SUCCESS);
  // 2000 microseconds are 20000 units. Only a lower bound is checked, since a real stall may run
  // longer.
  EXPECT_GE(Time.Now() - Before, 20000u);
  Time.UseVirtual(true);
  // 10^10 units are 1000 seconds, so a return to the bare real clock would show as a step
  // backwards.
  Time.Advance(10'000'000'000ull);  // far ahead of the real clock
  uint64_t Virtual = Time.Now();
  Time.UseVirtual(false);
  EXPECT_GE(Time.Now(), Virtual);
}

}  // namespace
}  // namespace quilvane::test
