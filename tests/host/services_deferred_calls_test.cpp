/*
 * Queues functions to be called later, each with a priority, and checks when, in what order and at
 * which priority they run. The fixture builds the queue on the test's host and reaches it mostly
 * through its protocol interface. Each queued step ends in Run, which adds its name and current
 * priority to Ran, and the tests compare that list after a dispatch. Nothing runs until something
 * dispatches.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/services/deferred_calls.h"
#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

// RaiseTPL returns the level it replaced, which is the way to read it. Raising to the highest
// level is allowed from any level, and the old one is restored at once.
EFI_TPL CurrentTpl() {
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  return Tpl;
}

// Until the platform has task priorities, the tests of the level rules cannot run.
#define REQUIRE_TPL()                                           \
  if (gBS->RaiseTPL == nullptr || gBS->RestoreTPL == nullptr) { \
    GTEST_SKIP() << "the platform has no task priorities yet";  \
  }

class DeferredCallsTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    Calls.emplace(Host());
    Protocol = Calls->Protocol();
  }

  // One queued call: records its name and the priority it ran at, and may act further.
  struct Step {
    DeferredCallsTest *Test;
    std::string Name;
    std::function<void()> Then;
  };

  // Only the address of the step is queued, so it must stay alive until it has run. Test is set
  // here because Run is static and has no fixture of its own.
  void Queue(EFI_TPL Tpl, Step &S) {
    S.Test = this;
    ASSERT_EQ(Protocol->Queue(Protocol, Tpl, Run, &S), EFI_SUCCESS);
  }

  static VOID EFIAPI Run(VOID *Context) {
    auto *S = static_cast<Step *>(Context);
    // Recorded before Then, so a step that dispatches again appears ahead of the steps it causes
    // to run.
    S->Test->Ran.push_back(S->Name + "@" + std::to_string(CurrentTpl()));
    if (S->Then) S->Then();
  }

  std::optional<host::services::DeferredCalls> Calls;
  DEFERRED_CALL_PROTOCOL *Protocol = nullptr;
  std::vector<std::string> Ran;
};

TEST_F(DeferredCallsTest, RunsDueCallsInQueueOrderEachAtItsOwnPriority) {
  REQUIRE_TPL();
  Step A{.Name = "a"}, B{.Name = "b"}, C{.Name = "c"};
  Queue(TPL_CALLBACK, A);
  Queue(TPL_NOTIFY, B);
  Queue(TPL_CALLBACK, C);
  EXPECT_TRUE(Ran.empty()) << "queueing runs nothing";

  EXPECT_EQ(Protocol->Dispatch(Protocol), EFI_SUCCESS);
  // The order of queueing wins over priority: b runs at 16 but stays between the two calls at 8.
  EXPECT_EQ(Ran, (std::vector<std::string>{"a@8", "b@16", "c@8"}));
  EXPECT_EQ(CurrentTpl(), TPL_APPLICATION) << "the caller's priority comes back";
  EXPECT_EQ(Calls->PendingCount(), 0u);

  EXPECT_EQ(Protocol->Dispatch(Protocol), EFI_SUCCESS);
  EXPECT_EQ(Ran.size(), 3u) << "a call runs once";
}

TEST_F(DeferredCallsTest, CallsBelowTheCallersPriorityWait) {
  REQUIRE_TPL();
  Step Low{.Name = "low"}, Equal{.Name = "equal"}, High{.Name = "high"};
  // With the caller at 16, the call at 8 has to wait, while those at 16 and 31 are due.
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  Queue(TPL_CALLBACK, Low);
  Queue(TPL_NOTIFY, Equal);
  Queue(TPL_HIGH_LEVEL, High);
  EXPECT_EQ(Protocol->Dispatch(Protocol), EFI_SUCCESS);
  EXPECT_EQ(Ran, (std::vector<std::string>{"equal@16", "high@31"}));
  EXPECT_EQ(Calls->PendingCount(), 1u);
  gBS->RestoreTPL(Old);

  EXPECT_EQ(Ran.size(), 2u) << "lowering the priority does not dispatch";
  EXPECT_EQ(Calls->Dispatch(), EFI_SUCCESS) << "the host's own dispatch";
  EXPECT_EQ(Ran.back(), "low@8");
}

TEST_F(DeferredCallsTest, CallsQueuedDuringDispatchRunInTheSameDispatch) {
  REQUIRE_TPL();
  Step Later{.Name = "later"}, Inner{.Name = "inner"}, Nested{.Name = "nested"};
  Step First{.Name = "first", .Then = [&] {
               Queue(TPL_CALLBACK, Later);
               Queue(TPL_NOTIFY, Inner);
             }};
  // A call that dispatches again runs what is due at its own level, without repeats.
  Step Dispatcher{.Name = "dispatcher", .Then = [&] {
                    Queue(TPL_CALLBACK, Nested);
                    Protocol->Dispatch(Protocol);
                  }};
  // After first has run, the queue holds dispatcher, later and inner. The dispatcher adds nested
  // behind them and dispatches, which gives later, inner, nested, each once.
  Queue(TPL_CALLBACK, First);
  Queue(TPL_CALLBACK, Dispatcher);
  EXPECT_EQ(Protocol->Dispatch(Protocol), EFI_SUCCESS);
  EXPECT_EQ(Ran, (std::vector<std::string>{"first@8", "dispatcher@8", "later@8", "inner@16",
                                           "nested@8"}));
  EXPECT_EQ(Calls->PendingCount(), 0u);
}

VOID EFIAPI Nothing(VOID *) {}

TEST_F(DeferredCallsTest, RefusesBadCalls) {
  int Context = 0;
  // The function is valid, so each refusal below is due to the one bad argument, such as the level
  // of 32 just above the highest.
  DEFERRED_CALL_FUNCTION Fn = Nothing;
  EXPECT_EQ(Protocol->Queue(Protocol, TPL_CALLBACK, nullptr, &Context), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol->Queue(Protocol, TPL_HIGH_LEVEL + 1, Fn, &Context), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol->Queue(Protocol, 0, Fn, &Context), EFI_INVALID_PARAMETER)
      << "a call below the application level could never run";
  EXPECT_EQ(Protocol->Queue(nullptr, TPL_CALLBACK, Fn, &Context), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol->Dispatch(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Calls->PendingCount(), 0u);
}

}  // namespace
}  // namespace quilvane::test
