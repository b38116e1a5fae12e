// Regression cases found by the allocation-failure sweep (tests/integration/sweep_*.cpp).
#include "tests/integration/http_driver.h"

namespace quilvane::test {
namespace {

class UnloadAllocationFailure : public HttpSimFixture {};

// The unload's first allocation is its handle list; the second is the open information that a
// binding's Stop reads to find the controller behind a TCP child. When that failed, Stop took
// the handle for one it does not hold and reported success, and the unload went on: the image
// was gone while its HTTP service stayed installed, with its memory.
TEST_F(UnloadAllocationFailure, AStopThatCannotLookUpItsControllerKeepsTheImage) {
  ASSERT_EQ(Http->Configure(Http, nullptr), EFI_SUCCESS);
  ASSERT_EQ(DestroyHttpChild(Instance), EFI_SUCCESS);
  Instance = nullptr;

  HostPool().FailNthAllocation(2);
  EXPECT_EQ(Driver.Unload(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Driver.Loaded());
  EXPECT_NE(Service(), nullptr) << "the service is still there, and so is its driver";

  EXPECT_EQ(Driver.Unload(), EFI_SUCCESS) << "a later attempt completes the unload";
  EXPECT_EQ(Service(), nullptr);
}

}  // namespace
}  // namespace quilvane::test
