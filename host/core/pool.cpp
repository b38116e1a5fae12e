#include "host/core/pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <sstream>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILVANE_POOL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUILVANE_POOL_ASAN 1
#endif

#ifdef QUILVANE_POOL_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
// The pool reads headers and spare blocks that it keeps poisoned against the driver.
#define POOL_INTERNAL __attribute__((no_sanitize("address")))
#define POISON(Address, Size) ASAN_POISON_MEMORY_REGION(Address, Size)
#define UNPOISON(Address, Size) ASAN_UNPOISON_MEMORY_REGION(Address, Size)
#else
#define POOL_INTERNAL
#define POISON(Address, Size) ((void)(Address), (void)(Size))
#define UNPOISON(Address, Size) ((void)(Address), (void)(Size))
#endif

namespace quilvane::host {

struct Pool::Block {
  uint64_t Sequence;
  uint64_t Size;  // bytes asked for
  uint32_t Slot;  // index into Slots_ while the block is allocated
  uint32_t Class;
  Block *NextSpare;  // while the block waits on its class's spare list

  uint8_t *Data() { return reinterpret_cast<uint8_t *>(this + 1); }
};

namespace {

[[maybe_unused]] constexpr unsigned char kPoison = 0xAF;
constexpr size_t kHeader = 32;                 // sizeof(Pool::Block)
constexpr size_t kReserve = size_t{64} << 30;  // address space only; pages come as used
constexpr size_t kCommitStep = size_t{1} << 20;
// Spare blocks this large give their pages back, so a burst does not stay resident.
constexpr size_t kReleasePagesFrom = size_t{1} << 20;

// The size class of a request and the capacity of its blocks (a multiple of 16, so that every
// block's data stays 16-byte aligned behind its 32-byte header).
size_t ClassOf(size_t Size, size_t *Capacity) {
  if (Size <= 64) {
    *Capacity = Size <= 16 ? 16 : (Size + 15) & ~size_t{15};
    return *Capacity / 16 - 1;
  }
  const int Exponent = std::bit_width(Size - 1);  // 2^(Exponent-1) < Size <= 2^Exponent
  const size_t Step = size_t{1} << (Exponent - 3);
  *Capacity = (Size + Step - 1) & ~(Step - 1);
  return 4 + static_cast<size_t>(Exponent - 7) * 4 + (*Capacity >> (Exponent - 3)) - 5;
}

}  // namespace

Pool::Pool() {
  static_assert(sizeof(Block) == kHeader);
  void *Range =
      mmap(nullptr, kReserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (Range != MAP_FAILED) {
    Base_ = static_cast<uint8_t *>(Range);
#ifdef QUILVANE_POOL_ASAN
    // Host objects may be reachable only through pool memory (a driver record naming them).
    __lsan_register_root_region(Base_, kReserve);
#endif
  }
}

Pool::~Pool() {
  if (Base_ == nullptr) return;
  UNPOISON(Base_, Committed_);  // the range may be mapped again for someone else
#ifdef QUILVANE_POOL_ASAN
  __lsan_unregister_root_region(Base_, kReserve);
#endif
  munmap(Base_, kReserve);
}

POOL_INTERNAL Pool::Block *Pool::Carve(size_t Class, size_t Capacity) {
  if (Block *Spare = Spare_[Class]; Spare != nullptr) {
    Spare_[Class] = Spare->NextSpare;
    return Spare;
  }
  if (Base_ == nullptr || Capacity > kReserve - kHeader - Used_) return nullptr;
  const size_t End = Used_ + kHeader + Capacity;
  if (End > Committed_) {
    const size_t Commit = std::min(kReserve, (End + kCommitStep - 1) & ~(kCommitStep - 1));
    if (mprotect(Base_ + Committed_, Commit - Committed_, PROT_READ | PROT_WRITE) != 0) {
      return nullptr;
    }
    Committed_ = Commit;
  }
  auto *New = reinterpret_cast<Block *>(Base_ + Used_);
  Used_ = End;
  New->Class = static_cast<uint32_t>(Class);
  return New;
}

POOL_INTERNAL EFI_STATUS Pool::Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr || Type >= EfiMaxMemoryType) return EFI_INVALID_PARAMETER;
  Allocations_++;
  if (FailAt_ != 0 && Allocations_ == FailAt_) {
    FailAt_ = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  if (Size > kReserve) return EFI_OUT_OF_RESOURCES;
  size_t Capacity = 0;
  const size_t Class = ClassOf(Size, &Capacity);
  Block *B = Carve(Class, Capacity);
  if (B == nullptr) return EFI_OUT_OF_RESOURCES;
  if (FreeSlots_.empty()) {
    B->Slot = static_cast<uint32_t>(Slots_.size());
    Slots_.push_back(B);
  } else {
    B->Slot = FreeSlots_.back();
    FreeSlots_.pop_back();
    Slots_[B->Slot] = B;
  }
  B->Sequence = Allocations_;
  B->Size = Size;
  B->NextSpare = nullptr;
  POISON(B, kHeader);
  // Only the bytes asked for are the caller's: a read or write past them is reported.
  UNPOISON(B->Data(), Size);
  POISON(B->Data() + Size, Capacity - Size);
#ifndef NDEBUG
  std::memset(B->Data(), kPoison, Size);
#endif
  LiveCount_++;
  LiveBytes_ += Size;
  if (LiveBytes_ > HighWaterBytes_) HighWaterBytes_ = LiveBytes_;
  *Buffer = B->Data();
  return EFI_SUCCESS;
}

// The block whose data begins at Buffer, or nullptr for any other pointer: one from elsewhere,
// one into a block, or one already freed.
POOL_INTERNAL Pool::Block *Pool::BlockOf(const VOID *Buffer) const {
  const auto *Byte = static_cast<const uint8_t *>(Buffer);
  if (Base_ == nullptr || Byte < Base_ + kHeader || Byte >= Base_ + Used_) return nullptr;
  if ((Byte - Base_) % 16 != 0) return nullptr;
  auto *B = reinterpret_cast<Block *>(const_cast<uint8_t *>(Byte) - kHeader);
  const uint32_t Slot = B->Slot;  // within the range, so readable even if B is not a block
  if (Slot >= Slots_.size() || Slots_[Slot] != B) return nullptr;
  return B;
}

POOL_INTERNAL EFI_STATUS Pool::Free(VOID *Buffer) {
  Block *B = BlockOf(Buffer);
  if (B == nullptr) return EFI_INVALID_PARAMETER;
  LiveCount_--;
  LiveBytes_ -= B->Size;
  // Header fields are copied out first: library code may not read the poisoned header.
  const uint32_t Slot = B->Slot;
  Slots_[Slot] = nullptr;
  FreeSlots_.push_back(Slot);
  size_t Capacity = 0;
  ClassOf(B->Size, &Capacity);
#ifndef NDEBUG
  std::memset(B->Data(), kPoison, B->Size);
#endif
  if (Capacity >= kReleasePagesFrom) {
    // Whole pages inside the data only: the header and the neighbours stay.
    const auto Start = (reinterpret_cast<uintptr_t>(B->Data()) + 4095) & ~uintptr_t{4095};
    const auto End = (reinterpret_cast<uintptr_t>(B->Data()) + Capacity) & ~uintptr_t{4095};
    if (End > Start) madvise(reinterpret_cast<void *>(Start), End - Start, MADV_DONTNEED);
  }
  POISON(B->Data(), Capacity);  // a use after the free is reported
  B->NextSpare = Spare_[B->Class];
  Spare_[B->Class] = B;
  return EFI_SUCCESS;
}

void Pool::FailNthAllocation(uint64_t N) { FailAt_ = N == 0 ? 0 : Allocations_ + N; }

POOL_INTERNAL std::string Pool::Report() const {
  struct Line {
    uint64_t Sequence;
    uint64_t Size;
    const void *Data;
  };
  std::vector<Line> Live;
  for (Block *B : Slots_) {
    if (B != nullptr) Live.push_back({B->Sequence, B->Size, B->Data()});
  }
  std::sort(Live.begin(), Live.end(),
            [](const Line &A, const Line &B) { return A.Sequence < B.Sequence; });
  std::ostringstream Out;
  for (const Line &L : Live) {
    Out << "allocation #" << L.Sequence << ": " << L.Size << " bytes at " << L.Data << "\n";
  }
  return Out.str();
}

}  // namespace quilvane::host
