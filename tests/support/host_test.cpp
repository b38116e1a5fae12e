#include "tests/support/host_test.h"

namespace quilvane::test {

void HostTest::SetUp() {
  Platform_ = std::make_unique<host::Platform>();
  // Under QUILVANE_INTERRUPTS every test takes the interrupts a firmware timer would.
  Platform_->GetInterrupts().SetSchedule(host::InterruptSchedule::FromEnvironment());
  SetSystemTables(nullptr, Platform_->SystemTable());
}

void HostTest::TearDown() {
  // Every entry point of the driver returns at the level it was called at; a test that ends
  // raised saw one that did not.
  EXPECT_EQ(Host().CurrentTpl(), TPL_APPLICATION)
      << "the task priority was left raised (" << Platform_->GetInterrupts().Schedule().Describe()
      << ")";
  EXPECT_EQ(HostPool().OutstandingCount(), 0u) << "pool allocations left behind:\n"
                                               << HostPool().Report();
  SetSystemTables(nullptr, nullptr);
  Platform_.reset();
}

}  // namespace quilvane::test
