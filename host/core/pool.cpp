#include "host/core/pool.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace quilvane::host {

namespace {
[[maybe_unused]] constexpr unsigned char kPoison = 0xAF;
}

Pool::~Pool() {
  for (auto &[Buffer, Info] : Live_) std::free(Buffer);
}

EFI_STATUS Pool::Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr || Type >= EfiMaxMemoryType) return EFI_INVALID_PARAMETER;
  Allocations_++;
  if (FailAt_ != 0 && Allocations_ == FailAt_) {
    FailAt_ = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  // A zero-byte request still yields a distinct pointer that FreePool takes back.
  VOID *Memory = std::malloc(Size == 0 ? 1 : Size);
  if (Memory == nullptr) return EFI_OUT_OF_RESOURCES;
#ifndef NDEBUG
  std::memset(Memory, kPoison, Size);
#endif
  Live_[Memory] = Block{Size, Allocations_};
  LiveBytes_ += Size;
  if (LiveBytes_ > HighWaterBytes_) HighWaterBytes_ = LiveBytes_;
  *Buffer = Memory;
  return EFI_SUCCESS;
}

EFI_STATUS Pool::Free(VOID *Buffer) {
  auto It = Live_.find(Buffer);
  if (It == Live_.end()) return EFI_INVALID_PARAMETER;
  LiveBytes_ -= It->second.Size;
#ifndef NDEBUG
  std::memset(Buffer, kPoison, It->second.Size);
#endif
  Live_.erase(It);
  std::free(Buffer);
  return EFI_SUCCESS;
}

void Pool::FailNthAllocation(uint64_t N) { FailAt_ = N == 0 ? 0 : Allocations_ + N; }

std::string Pool::Report() const {
  std::ostringstream Out;
  for (const auto &[Buffer, Info] : Live_) {
    Out << "allocation #" << Info.Sequence << ": " << Info.Size << " bytes at " << Buffer << "\n";
  }
  return Out.str();
}

}  // namespace quilvane::host
