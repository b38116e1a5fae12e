/*
 * Allocates and frees pool memory through the boot services and checks the host pool's own books
 * against it. Each test takes blocks with AllocatePool, gives them back with FreePool, and reads
 * the outstanding count and bytes from HostPool, which also injects a failure on request. Tests
 * release what they took, so the counts end at zero where they are checked last.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

using PoolTest = HostTest;

TEST_F(PoolTest, CountsOutstandingAllocationsAndBytes) {
  VOID *A = nullptr;
  VOID *B = nullptr;
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 100, &A), EFI_SUCCESS);
  // A request for zero bytes counts as an allocation but adds no bytes, hence 2 outstanding and
  // 100 bytes below.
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
  // Counting starts at this call: the first allocation passes, the second fails, and the third
  // passes because the failure is used up.
  HostPool().FailNthAllocation(2);
  VOID *Buffers[3] = {};
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, 8, &Buffers[0]), EFI_SUCCESS);
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, 8, &Buffers[1]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, 8, &Buffers[2]), EFI_SUCCESS);
  gBS->FreePool(Buffers[0]);
  gBS->FreePool(Buffers[2]);
}

TEST_F(PoolTest, RefusesPointersItDidNotHandOut) {
  VOID *A = nullptr;
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 64, &A), EFI_SUCCESS);
  uint64_t OnStack = 0;
  static uint64_t Global = 0;
  auto *Bytes = static_cast<uint8_t *>(A);
  std::vector<uint8_t> Heap(64);
  // Besides memory from elsewhere and null, the list holds addresses near a live block: inside it
  // at 8 and 16, just past its 64 bytes, and 16 before it. Only the exact pointer handed out may
  // be freed.
  for (VOID *Foreign : {static_cast<VOID *>(&OnStack), static_cast<VOID *>(&Global),
                        static_cast<VOID *>(Heap.data()), static_cast<VOID *>(Bytes + 16),
                        static_cast<VOID *>(Bytes + 8), static_cast<VOID *>(Bytes + 64),
                        static_cast<VOID *>(Bytes - 16), static_cast<VOID *>(nullptr)}) {
    EXPECT_EQ(gBS->FreePool(Foreign), EFI_INVALID_PARAMETER) << Foreign;
  }
  EXPECT_EQ(HostPool().OutstandingCount(), 1u);
  EXPECT_EQ(gBS->FreePool(A), EFI_SUCCESS);
}

TEST_F(PoolTest, ReusesFreedBlocksAndKeepsCountsAlignmentAndTheOldestFirstReport) {
  std::vector<VOID *> Blocks;
  for (UINTN Size : {1, 7, 8, 24, 100, 1000, 16389, 70000, 3 << 20}) {
    VOID *B = nullptr;
    ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, Size, &B), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(B) % 8, 0u) << Size;
    std::memset(B, 0x5A, Size);  // the whole request is writable
    Blocks.push_back(B);
  }
  EXPECT_EQ(HostPool().OutstandingBytes(),
            1u + 7 + 8 + 24 + 100 + 1000 + 16389 + 70000 + (3 << 20));
  // Taken with all nine blocks live, 3233257 bytes in total. Later the 99-byte block only replaces
  // the freed 100-byte one, so the mark must not move.
  const uint64_t HighWater = HostPool().HighWaterBytes();
  const std::string Report = HostPool().Report();
  EXPECT_LT(Report.find("1 bytes"), Report.find("7 bytes")) << Report;
  EXPECT_EQ(gBS->FreePool(Blocks[4]), EFI_SUCCESS);
  VOID *Again = nullptr;
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 99, &Again), EFI_SUCCESS);
  EXPECT_EQ(Again, Blocks[4]) << "a freed block of the same class is used again";
  EXPECT_EQ(gBS->FreePool(Blocks[4]), EFI_SUCCESS) << "the pointer names the new allocation";
  EXPECT_EQ(gBS->FreePool(Again), EFI_INVALID_PARAMETER);
  for (size_t I = 0; I < Blocks.size(); I++) {
    // Block 4 was already freed above, through the address it shared with Again.
    if (I != 4) EXPECT_EQ(gBS->FreePool(Blocks[I]), EFI_SUCCESS);
  }
  EXPECT_EQ(HostPool().OutstandingCount(), 0u);
  EXPECT_EQ(HostPool().OutstandingBytes(), 0u);
  EXPECT_EQ(HostPool().HighWaterBytes(), HighWater);
}

}  // namespace
}  // namespace quilvane::test
