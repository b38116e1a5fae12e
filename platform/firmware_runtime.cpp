// The few routines the compiler may call on its own in the freestanding image. Built into the
// firmware images only (with -fno-builtin, so that no loop here becomes a call to itself); the
// hosted library takes them from the C library.
#include <stddef.h>

#include "platform/word_memory.h"

extern "C" {

#if defined(__x86_64__)
// The processor's string moves: on every x86-64 with fast strings they copy many bytes a cycle,
// where a byte loop made each copy of a record cost more than its decryption. The direction
// flag is clear on entry under the UEFI calling convention and is left so.
void *memcpy(void *Destination, const void *Source, size_t Length) {
  void *D = Destination;
  const void *S = Source;
  __asm__ volatile("rep movsb" : "+D"(D), "+S"(S), "+c"(Length) : : "memory");
  return Destination;
}

void *memset(void *Buffer, int Value, size_t Length) {
  void *B = Buffer;
  __asm__ volatile("rep stosb" : "+D"(B), "+c"(Length) : "a"(Value) : "memory");
  return Buffer;
}
#else
void *memcpy(void *Destination, const void *Source, size_t Length) {
  WordCopyForward(static_cast<UINT8 *>(Destination), static_cast<const UINT8 *>(Source), Length);
  return Destination;
}

void *memset(void *Buffer, int Value, size_t Length) {
  WordFill(static_cast<UINT8 *>(Buffer), static_cast<UINT8>(Value), Length);
  return Buffer;
}
#endif

// Backwards only where the destination overlaps the source from above. The processor's
// backward string move has no fast path, so both architectures take the word copy there.
void *memmove(void *Destination, const void *Source, size_t Length) {
  if (!MoveBackward(Destination, Source, Length)) return memcpy(Destination, Source, Length);
  WordCopyBackward(static_cast<UINT8 *>(Destination), static_cast<const UINT8 *>(Source), Length);
  return Destination;
}

int memcmp(const void *A, const void *B, size_t Length) {
  return WordCompare(static_cast<const UINT8 *>(A), static_cast<const UINT8 *>(B), Length);
}

// The linker looks for this symbol whenever floating point could be touched.
int _fltused = 0;
}
