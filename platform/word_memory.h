// Copy, fill and compare a word at a time: the firmware runtime's memcpy, memmove, memset and
// memcmp where the processor has no string moves of its own. Kept apart from the runtime so that
// the host can test exactly this code.
//
// Each routine takes bytes only up to the destination's first 8-byte boundary, then moves two
// aligned 64-bit words a step, then at most one word and seven bytes. A source at another offset
// is read with unaligned loads: single loads where the target allows them (UEFI enables them on
// AArch64 and x86-64), bytes put together by the compiler where it does not (RISC-V). A file that
// includes this header must be compiled with -fno-builtin (or -ffreestanding), or the loops below
// may be turned back into calls of the routines they implement.
#pragma once

#include "platform/base.h"

typedef UINT64 __attribute__((may_alias)) MEMORY_WORD;
typedef UINT64 __attribute__((may_alias, aligned(1))) MEMORY_WORD_UNALIGNED;

// Below this length the word loop would not be reached after the head: bytes only.
#define MEMORY_WORD_MIN_LENGTH 16

// The word types go by name, not as template arguments, which would drop their attributes.
template <bool Aligned>
inline UINT64 LoadWord(const UINT8 *At) {
  if constexpr (Aligned)
    return *reinterpret_cast<const MEMORY_WORD *>(At);
  else
    return *reinterpret_cast<const MEMORY_WORD_UNALIGNED *>(At);
}
inline void StoreWord(UINT8 *At, UINT64 Word) { *reinterpret_cast<MEMORY_WORD *>(At) = Word; }
inline bool WordAligned(const VOID *At) { return (reinterpret_cast<UINTN>(At) & 7) == 0; }

// memmove's choice: backwards only where the destination overlaps the source from above.
inline bool MoveBackward(const VOID *Destination, const VOID *Source, UINTN Length) {
  return reinterpret_cast<UINTN>(Destination) - reinterpret_cast<UINTN>(Source) < Length;
}

// Whole words, Length a multiple of 8, D aligned; each step reads its source before it writes.
template <bool SourceAligned>
inline VOID CopyWordsForward(UINT8 *D, const UINT8 *S, UINTN Length) {
  for (; Length >= 16; Length -= 16, D += 16, S += 16) {
    const UINT64 Low = LoadWord<SourceAligned>(S);
    const UINT64 High = LoadWord<SourceAligned>(S + 8);
    StoreWord(D, Low);
    StoreWord(D + 8, High);
  }
  if (Length != 0) StoreWord(D, LoadWord<SourceAligned>(S));
}

// The same from the ends down: D and S point just past the words.
template <bool SourceAligned>
inline VOID CopyWordsBackward(UINT8 *D, const UINT8 *S, UINTN Length) {
  for (; Length >= 16; Length -= 16) {
    D -= 16;
    S -= 16;
    const UINT64 Low = LoadWord<SourceAligned>(S);
    const UINT64 High = LoadWord<SourceAligned>(S + 8);
    StoreWord(D + 8, High);
    StoreWord(D, Low);
  }
  if (Length != 0) StoreWord(D - 8, LoadWord<SourceAligned>(S - 8));
}

// Low to high: right for distinct ranges and for a destination below an overlapping source.
inline VOID WordCopyForward(UINT8 *D, const UINT8 *S, UINTN Length) {
  if (Length >= MEMORY_WORD_MIN_LENGTH) {
    for (; !WordAligned(D); Length--) *D++ = *S++;
    const UINTN Words = Length & ~UINTN{7};
    if (WordAligned(S))
      CopyWordsForward<true>(D, S, Words);
    else
      CopyWordsForward<false>(D, S, Words);
    D += Words;
    S += Words;
    Length -= Words;
  }
  for (; Length != 0; Length--) *D++ = *S++;
}

// High to low: for a destination above an overlapping source.
inline VOID WordCopyBackward(UINT8 *D, const UINT8 *S, UINTN Length) {
  D += Length;
  S += Length;
  if (Length >= MEMORY_WORD_MIN_LENGTH) {
    for (; !WordAligned(D); Length--) *--D = *--S;
    const UINTN Words = Length & ~UINTN{7};
    if (WordAligned(S))
      CopyWordsBackward<true>(D, S, Words);
    else
      CopyWordsBackward<false>(D, S, Words);
    D -= Words;
    S -= Words;
    Length -= Words;
  }
  for (; Length != 0; Length--) *--D = *--S;
}

inline VOID WordFill(UINT8 *B, UINT8 Value, UINTN Length) {
  if (Length >= MEMORY_WORD_MIN_LENGTH) {
    for (; !WordAligned(B); Length--) *B++ = Value;
    const UINT64 Word = Value * 0x0101010101010101ull;
    for (; Length >= 16; Length -= 16, B += 16) {
      StoreWord(B, Word);
      StoreWord(B + 8, Word);
    }
    if (Length >= 8) {
      StoreWord(B, Word);
      B += 8;
      Length -= 8;
    }
  }
  for (; Length != 0; Length--) *B++ = Value;
}

// The length of the leading equal whole words, X aligned, up to Length rounded down to words.
template <bool SourceAligned>
inline UINTN EqualWords(const UINT8 *X, const UINT8 *Y, UINTN Length) {
  UINTN Done = 0;
  while (Done + 8 <= Length && LoadWord<true>(X + Done) == LoadWord<SourceAligned>(Y + Done))
    Done += 8;
  return Done;
}

// memcmp's result: the difference of the first unequal bytes, as unsigned values.
inline int WordCompare(const UINT8 *X, const UINT8 *Y, UINTN Length) {
  if (Length >= MEMORY_WORD_MIN_LENGTH) {
    for (; !WordAligned(X); Length--, X++, Y++) {
      if (*X != *Y) return *X - *Y;
    }
    // Equal words are skipped; the byte loop below finds the difference in the first unequal one.
    const UINTN Done =
        WordAligned(Y) ? EqualWords<true>(X, Y, Length) : EqualWords<false>(X, Y, Length);
    X += Done;
    Y += Done;
    Length -= Done;
  }
  for (; Length != 0; Length--, X++, Y++) {
    if (*X != *Y) return *X - *Y;
  }
  return 0;
}
