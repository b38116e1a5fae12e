/*
 * Creates the shared platform on first use and aborts the process on a leak or a failed property,
 * which libFuzzer reports as a crash. The helpers copy and cut up input bytes repeatably.
 */
#include "fuzz/fuzz_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/globals.h"

namespace quilvane::fuzz {

host::Platform &FuzzPlatform() {
  // Never destroyed: libFuzzer may leave the process at any point.
  static host::Platform *Platform = [] {
    auto *Made = new host::Platform();
    SetSystemTables(nullptr, Made->SystemTable());
    return Made;
  }();
  return *Platform;
}

void CheckNoLeak(const char *Target) {
  host::Pool &Pool = FuzzPlatform().GetPool();
  if (Pool.OutstandingCount() == 0) return;
  std::fprintf(stderr, "%s: pool allocations left behind:\n%s\n", Target, Pool.Report().c_str());
  std::abort();
}

void Fail(const char *What, const std::string &Detail) {
  std::fprintf(stderr, "property failed: %s\n%s\n", What, Detail.c_str());
  std::abort();
}

ExactBytes::ExactBytes(const void *Data, size_t Size, bool WithNul)
    : Bytes_(new char[Size + (WithNul ? 1 : 0)]), Size_(Size) {
  // Skips memcpy for empty input, whose pointer may be null.
  if (Size != 0) std::memcpy(Bytes_.get(), Data, Size);
  if (WithNul) Bytes_[Size] = '\0';
}

// An xorshift step: equal seeds give equal sequences, so an input replays with the same cuts.
uint32_t SplitChooser::Next() {
  State_ ^= State_ << 13;
  State_ ^= State_ >> 17;
  State_ ^= State_ << 5;
  return State_;
}

size_t SplitChooser::RunLength(size_t Left) {
  if (Left <= 1) return Left;
  uint32_t R = Next();
  // The low two bits pick the limit and the bits from 8 up the length. With Left 10 and R 0x0502
  // the limit is 4, and 1 + 5 % 4 gives 2.
  size_t Limit = (R & 3) == 0 ? Left : ((R & 3) == 1 ? 16 : 4);
  if (Limit > Left) Limit = Left;
  return 1 + (R >> 8) % Limit;
}

}  // namespace quilvane::fuzz
