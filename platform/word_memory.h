// Copy, fill and compare a word at a time: the firmware runtime's memcpy, memmove, memset and
// memcmp where the processor has no string moves of its own. Kept apart from the runtime so that
// the host can test exactly this code.
//
// Each routine takes bytes only up to the destination's first 8-byte boundary, then moves two
// aligned 64-bit words a step, then at most one word and seven bytes. The source side is read
// with unaligned loads, which the UEFI environment enables on AArch64 and x86-64 alike. A file
// that includes this header must be compiled with -fno-builtin (or -ffreestanding), or the loops
// below may be turned back into calls of the routines they implement.
#pragma once

#include "platform/base.h"

typedef UINT64 __attribute__((may_alias)) MEMORY_WORD;
typedef UINT64 __attribute__((may_alias, aligned(1))) MEMORY_WORD_UNALIGNED;

// Below this length the word loop would not be reached after the head: bytes only.
#define MEMORY_WORD_MIN_LENGTH 16

inline UINT64 LoadWord(const UINT8 *At) {
  return *reinterpret_cast<const MEMORY_WORD_UNALIGNED *>(At);
}
inline void StoreWord(UINT8 *At, UINT64 Word) { *reinterpret_cast<MEMORY_WORD *>(At) = Word; }
inline bool WordAligned(const VOID *At) { return (reinterpret_cast<UINTN>(At) & 7) == 0; }

// memmove's choice: backwards only where the destination overlaps the source from above.
inline bool MoveBackward(const VOID *Destination, const VOID *Source, UINTN Length) {
  return reinterpret_cast<UINTN>(Destination) - reinterpret_cast<UINTN>(Source) < Length;
}

// Low to high: right for distinct ranges and for a destination below an overlapping source,
// since each step reads its source words before it writes.
inline VOID WordCopyForward(UINT8 *D, const UINT8 *S, UINTN Length) {
  if (Length >= MEMORY_WORD_MIN_LENGTH) {
    for (; !WordAligned(D); Length--) *D++ = *S++;
    for (; Length >= 16; Length -= 16, D += 16, S += 16) {
      const UINT64 Low = LoadWord(S);
      const UINT64 High = LoadWord(S + 8);
      StoreWord(D, Low);
      StoreWord(D + 8, High);
    }
    if (Length >= 8) {
      StoreWord(D, LoadWord(S));
      D += 8;
      S += 8;
      Length -= 8;
    }
  }
  for (; Length != 0; Length--) *D++ = *S++;
}

// High to low: for a destination above an overlapping source.
inline VOID WordCopyBackward(UINT8 *D, const UINT8 *S, UINTN Length) {
  D += Length;
  S += Length;
  if (Length >= MEMORY_WORD_MIN_LENGTH) {
    for (; !WordAligned(D); Length--) *--D = *--S;
    for (; Length >= 16; Length -= 16) {
      D -= 16;
      S -= 16;
      const UINT64 Low = LoadWord(S);
      const UINT64 High = LoadWord(S + 8);
      StoreWord(D + 8, High);
      StoreWord(D, Low);
    }
    if (Length >= 8) {
      D -= 8;
      S -= 8;
      StoreWord(D, LoadWord(S));
      Length -= 8;
    }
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

// memcmp's result: the difference of the first unequal bytes, as unsigned values.
inline int WordCompare(const UINT8 *X, const UINT8 *Y, UINTN Length) {
  if (Length >= MEMORY_WORD_MIN_LENGTH) {
    for (; !WordAligned(X); Length--, X++, Y++) {
      if (*X != *Y) return *X - *Y;
    }
    // Whole equal words are skipped; the byte loop below finds the difference in the first
    // unequal one.
    for (; Length >= 8 && LoadWord(X) == LoadWord(Y); Length -= 8, X += 8, Y += 8) {
    }
  }
  for (; Length != 0; Length--, X++, Y++) {
    if (*X != *Y) return *X - *Y;
  }
  return 0;
}
