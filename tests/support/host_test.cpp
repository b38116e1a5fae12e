/*
 * Publishes a new platform's system table for each test, and at the end counts outstanding pool
 * allocations before the tables and platform go.
 */
#include "tests/support/host_test.h"

namespace quilvane::test {

void HostTest::SetUp() {
  Platform_ = std::make_unique<host::Platform>();
  SetSystemTables(nullptr, Platform_->SystemTable());
}

void HostTest::TearDown() {
  EXPECT_EQ(HostPool().OutstandingCount(), 0u) << "pool allocations left behind:\n"
                                               << HostPool().Report();
  SetSystemTables(nullptr, nullptr);
  Platform_.reset();
}

}  // namespace quilvane::test
