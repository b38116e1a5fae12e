// What every fuzz target shares: one host platform for the whole run (its tables are what the
// driver's code allocates from), a leak check after each input, and small helpers that put the
// fuzzer's bytes where an overrun is caught at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/core/platform.h"

namespace quilvane::fuzz {

// The platform of the run; made on first use, with the driver's tables pointing at it.
host::Platform &FuzzPlatform();

// Aborts, with the pool's report, when an input left a pool allocation behind.
void CheckNoLeak(const char *Target);

// Aborts with a message: a property of the code under test does not hold.
[[noreturn]] void Fail(const char *What, const std::string &Detail = {});
inline void Check(bool Holds, const char *What, const std::string &Detail = {}) {
  if (!Holds) Fail(What, Detail);
}

// The bytes in a heap block of exactly their size (so the first byte past them is poisoned),
// optionally followed by one NUL.
class ExactBytes {
 public:
  ExactBytes(const void *Data, size_t Size, bool WithNul);
  ExactBytes(const std::string &Text, bool WithNul)
      : ExactBytes(Text.data(), Text.size(), WithNul) {}
  char *Data() { return Bytes_.get(); }
  size_t Size() const { return Size_; }

 private:
  std::unique_ptr<char[]> Bytes_;
  size_t Size_;
};

// A small deterministic generator, seeded from the input, for choices such as run lengths.
class SplitChooser {
 public:
  explicit SplitChooser(uint32_t Seed) : State_(Seed * 2654435761u + 1) {}
  uint32_t Next();
  // A run length in [1, Left]: mostly short runs, sometimes long ones.
  size_t RunLength(size_t Left);

 private:
  uint32_t State_;
};

}  // namespace quilvane::fuzz
