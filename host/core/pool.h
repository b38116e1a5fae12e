// The boot-services pool of the host platform: malloc underneath, with the accounting that
// proves the driver frees what it allocates, and a switch that fails a chosen allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/uefi.h"

namespace quilvane::host {

class Pool {
 public:
  Pool() = default;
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

  uint64_t OutstandingCount() const { return Live_.size(); }
  uint64_t OutstandingBytes() const { return LiveBytes_; }
  uint64_t HighWaterBytes() const { return HighWaterBytes_; }
  void ResetHighWater() { HighWaterBytes_ = LiveBytes_; }
  // One line per outstanding allocation: its sequence number and size.
  std::string Report() const;

 private:
  struct Block {
    UINTN Size;
    uint64_t Sequence;
  };
  std::unordered_map<VOID *, Block> Live_;
  uint64_t LiveBytes_ = 0;
  uint64_t HighWaterBytes_ = 0;
  uint64_t Allocations_ = 0;
  uint64_t FailAt_ = 0;
};

}  // namespace quilvane::host
