// The fixture of every test that touches the pool: a fresh host platform whose tables the
// driver's code uses, and a check at the end that the test left no allocation outstanding.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "common/globals.h"
#include "host/core/platform.h"

namespace quilvane::test {

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  host::Platform &Host() { return *Platform_; }
  host::Pool &HostPool() { return Platform_->GetPool(); }

 private:
  std::unique_ptr<host::Platform> Platform_;
};

}  // namespace quilvane::test
