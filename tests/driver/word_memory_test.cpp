// The word-at-a-time memcpy, memmove, memset and memcmp of the firmware images, run on the host:
// every length up to past a few blocks, every alignment of both sides, overlaps both ways, and
// nothing written outside the destination. Compiled with -fno-builtin, so the loops are tested
// as written rather than as calls the compiler made of them.
#include "platform/word_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kMaxLength = 300;
constexpr size_t kAlignments = 16;
constexpr size_t kArena = kMaxLength + 2 * kAlignments + 64;

std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t I = 0; I < Size; I++) Bytes[I] = static_cast<uint8_t>(Seed + I * 7 + (I >> 3));
  return Bytes;
}

// The arena is 16-byte aligned at its base, so an offset is the alignment itself.
struct alignas(16) Arena {
  uint8_t Bytes[kArena];
};

TEST(WordMemory, CopiesEveryLengthAtEveryAlignmentAndNothingElse) {
  const std::vector<uint8_t> Source = Pattern(kArena, 1);
  const std::vector<uint8_t> Fill = Pattern(kArena, 99);
  Arena From, To;
  std::memcpy(From.Bytes, Source.data(), kArena);
  for (size_t Length = 0; Length <= kMaxLength; Length++) {
    for (size_t SourceAt = 0; SourceAt < kAlignments; SourceAt++) {
      for (size_t DestinationAt = 0; DestinationAt < kAlignments; DestinationAt++) {
        std::memcpy(To.Bytes, Fill.data(), kArena);
        WordCopyForward(To.Bytes + DestinationAt, From.Bytes + SourceAt, Length);
        std::vector<uint8_t> Want = Fill;
        std::memcpy(Want.data() + DestinationAt, Source.data() + SourceAt, Length);
        ASSERT_EQ(std::memcmp(To.Bytes, Want.data(), kArena), 0)
            << "length " << Length << ", source +" << SourceAt << ", destination +"
            << DestinationAt;
        std::memcpy(To.Bytes, Fill.data(), kArena);
        WordCopyBackward(To.Bytes + DestinationAt, From.Bytes + SourceAt, Length);
        ASSERT_EQ(std::memcmp(To.Bytes, Want.data(), kArena), 0)
            << "backward: length " << Length << ", source +" << SourceAt << ", destination +"
            << DestinationAt;
      }
    }
  }
}

// As memmove does it: the direction chosen, then the copy.
void Move(uint8_t *Destination, const uint8_t *Source, size_t Length) {
  if (MoveBackward(Destination, Source, Length))
    WordCopyBackward(Destination, Source, Length);
  else
    WordCopyForward(Destination, Source, Length);
}

// memmove must come out as if the source had been copied aside first, with the destination
// below the source or above it.
TEST(WordMemory, MovesOverlappingRangesEitherWay) {
  const std::vector<uint8_t> Original = Pattern(kArena, 5);
  Arena Buffer;
  for (size_t Length = 0; Length <= kMaxLength; Length++) {
    for (size_t Distance = 1; Distance <= 40; Distance++) {
      for (size_t Low = 0; Low < 8; Low++) {
        const size_t High = Low + Distance;
        if (High + Length > kArena) continue;
        std::vector<uint8_t> Want = Original;
        std::memmove(Want.data() + Low, Original.data() + High, Length);
        std::memcpy(Buffer.Bytes, Original.data(), kArena);
        Move(Buffer.Bytes + Low, Buffer.Bytes + High, Length);
        ASSERT_EQ(std::memcmp(Buffer.Bytes, Want.data(), kArena), 0)
            << "down by " << Distance << ", length " << Length << ", at +" << Low;

        Want = Original;
        std::memmove(Want.data() + High, Original.data() + Low, Length);
        std::memcpy(Buffer.Bytes, Original.data(), kArena);
        Move(Buffer.Bytes + High, Buffer.Bytes + Low, Length);
        ASSERT_EQ(std::memcmp(Buffer.Bytes, Want.data(), kArena), 0)
            << "up by " << Distance << ", length " << Length << ", at +" << Low;
      }
    }
  }
}

TEST(WordMemory, FillsEveryLengthAtEveryAlignmentAndNothingElse) {
  const std::vector<uint8_t> Fill = Pattern(kArena, 42);
  Arena Buffer;
  for (const uint8_t Value : {0x00, 0x5A, 0xFF}) {
    for (size_t Length = 0; Length <= kMaxLength; Length++) {
      for (size_t At = 0; At < kAlignments; At++) {
        std::memcpy(Buffer.Bytes, Fill.data(), kArena);
        WordFill(Buffer.Bytes + At, Value, Length);
        std::vector<uint8_t> Want = Fill;
        std::memset(Want.data() + At, Value, Length);
        ASSERT_EQ(std::memcmp(Buffer.Bytes, Want.data(), kArena), 0)
            << "value " << int(Value) << ", length " << Length << ", at +" << At;
      }
    }
  }
}

int Sign(int Value) { return (Value > 0) - (Value < 0); }

// The first unequal byte decides, compared unsigned, wherever it falls in a word; bytes after it
// do not count.
TEST(WordMemory, ComparesByTheFirstUnequalByte) {
  const std::vector<uint8_t> Bytes = Pattern(kArena, 3);
  Arena X, Y;
  for (size_t Length = 0; Length <= kMaxLength; Length++) {
    for (size_t XAt = 0; XAt < 8; XAt++) {
      for (size_t YAt = 0; YAt < 8; YAt++) {
        std::memcpy(X.Bytes + XAt, Bytes.data(), Length);
        std::memcpy(Y.Bytes + YAt, Bytes.data(), Length);
        ASSERT_EQ(WordCompare(X.Bytes + XAt, Y.Bytes + YAt, Length), 0)
            << "length " << Length << ", +" << XAt << "/+" << YAt;
        for (const size_t At : {size_t{0}, Length / 3, Length / 2, Length - 1}) {
          if (At >= Length) continue;
          X.Bytes[XAt + At] = 0x80;
          Y.Bytes[YAt + At] = 0x01;
          if (At + 1 < Length) Y.Bytes[YAt + At + 1] ^= 0xFF;  // a later difference the other way
          ASSERT_EQ(Sign(WordCompare(X.Bytes + XAt, Y.Bytes + YAt, Length)), 1)
              << "length " << Length << ", unequal at " << At << ", +" << XAt << "/+" << YAt;
          ASSERT_EQ(Sign(WordCompare(Y.Bytes + YAt, X.Bytes + XAt, Length)), -1)
              << "length " << Length << ", unequal at " << At << ", +" << XAt << "/+" << YAt;
          X.Bytes[XAt + At] = Bytes[At];
          Y.Bytes[YAt + At] = Bytes[At];
          if (At + 1 < Length) Y.Bytes[YAt + At + 1] = Bytes[At + 1];
        }
      }
    }
  }
}

}  // namespace
