#include <gtest/gtest.h>

#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

using PoolTest = HostTest;

TEST_F(PoolTest, CountsOutstandingAllocationsAndBytes) {
  VOID *A = nullptr;
  VOID *B = nullptr;
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 100, &A), EFI_SUCCESS);
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 0, &B), EFI_SUCCESS);
  EXPECT_NE(B, nullptr) << "a zero-byte allocation still gives a pointer";
  EXPECT_EQ(HostPool().OutstandingCount(), 2u);
  EXPECT_EQ(HostPool().OutstandingBytes(), 100u);
  EXPECT_EQ(gBS->FreePool(A), EFI_SUCCESS);
  EXPECT_EQ(gBS->FreePool(B), EFI_SUCCESS);
  EXPECT_EQ(HostPool().OutstandingCount(), 0u);
  EXPECT_EQ(gBS->FreePool(A), EFI_INVALID_PARAMETER) << "a second free is refused";
}

TEST_F(PoolTest, FailsTheChosenAllocationOnce) {
  HostPool().FailNthAllocation(2);
  VOID *Buffers[3] = {};
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, 8, &Buffers[0]), EFI_SUCCESS);
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, 8, &Buffers[1]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, 8, &Buffers[2]), EFI_SUCCESS);
  gBS->FreePool(Buffers[0]);
  gBS->FreePool(Buffers[2]);
}

}  // namespace
}  // namespace quilvane::test
