// The boot-services pool of the host platform, with the accounting that proves the driver frees
// what it allocates, and a switch that fails a chosen allocation.
//
// Blocks come from one address range that the pool reserves for its lifetime, each with a
// header in front, and go back to a spare list of their size class when freed. So a free finds
// its record without a lookup, and any pointer can be checked safely: outside the range it is
// refused without being read; inside, its header must name a slot that names it back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/uefi.h"

namespace quilvane::host {

class Pool {
 public:
  Pool();
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;
  ~Pool();

  EFI_STATUS Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  EFI_STATUS Free(VOID *Buffer);

  // Makes the N-th allocation from now (1 = the next one) fail with EFI_OUT_OF_RESOURCES;
  // 0 turns the switch off. The switch fires once.
  void FailNthAllocation(uint64_t N);
  // Allocations made so far (successful or failed by the switch); a sweep counts with it.
  uint64_t AllocationCount() const { return Allocations_; }

  uint64_t OutstandingCount() const { return LiveCount_; }
  uint64_t OutstandingBytes() const { return LiveBytes_; }
  uint64_t HighWaterBytes() const { return HighWaterBytes_; }
  void ResetHighWater() { HighWaterBytes_ = LiveBytes_; }
  // One line per outstanding allocation, oldest first: its sequence number and size.
  std::string Report() const;

 private:
  struct Block;
  // 4 classes per doubling of size above 64 bytes, up to the whole reservation.
  static constexpr size_t kClassCount = 4 + 4 * 34;

  Block *Carve(size_t Class, size_t Capacity);
  Block *BlockOf(const VOID *Buffer) const;

  uint8_t *Base_ = nullptr;
  size_t Used_ = 0;       // bytes of the range handed to blocks so far
  size_t Committed_ = 0;  // bytes of the range made readable and writable
  std::array<Block *, kClassCount> Spare_{};
  std::vector<Block *> Slots_;  // the live blocks; a freed block's slot holds nullptr
  std::vector<uint32_t> FreeSlots_;
  uint64_t LiveCount_ = 0;
  uint64_t LiveBytes_ = 0;
  uint64_t HighWaterBytes_ = 0;
  uint64_t Allocations_ = 0;
  uint64_t FailAt_ = 0;
};

}  // namespace quilvane::host
