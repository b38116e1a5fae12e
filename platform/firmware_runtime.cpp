// The few routines the compiler may call on its own in the freestanding image. Built into
// Quilvane.efi only; the hosted library takes them from the C library.
#include <stddef.h>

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

void *memmove(void *Destination, const void *Source, size_t Length) {
  unsigned char *D = static_cast<unsigned char *>(Destination);
  const unsigned char *S = static_cast<const unsigned char *>(Source);
  if (D <= S || D >= S + Length) return memcpy(Destination, Source, Length);
  // Overlapping with the destination above: backwards from the last byte.
  D += Length - 1;
  S += Length - 1;
  __asm__ volatile("std\n\trep movsb\n\tcld" : "+D"(D), "+S"(S), "+c"(Length) : : "memory");
  return Destination;
}

void *memset(void *Buffer, int Value, size_t Length) {
  void *B = Buffer;
  __asm__ volatile("rep stosb" : "+D"(B), "+c"(Length) : "a"(Value) : "memory");
  return Buffer;
}
#else
void *memcpy(void *Destination, const void *Source, size_t Length) {
  unsigned char *D = static_cast<unsigned char *>(Destination);
  const unsigned char *S = static_cast<const unsigned char *>(Source);
  while (Length-- != 0) *D++ = *S++;
  return Destination;
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  unsigned char *D = static_cast<unsigned char *>(Destination);
  const unsigned char *S = static_cast<const unsigned char *>(Source);
  if (D < S) {
    while (Length-- != 0) *D++ = *S++;
  } else {
    D += Length;
    S += Length;
    while (Length-- != 0) *--D = *--S;
  }
  return Destination;
}

void *memset(void *Buffer, int Value, size_t Length) {
  unsigned char *B = static_cast<unsigned char *>(Buffer);
  while (Length-- != 0) *B++ = static_cast<unsigned char>(Value);
  return Buffer;
}
#endif

int memcmp(const void *A, const void *B, size_t Length) {
  const unsigned char *X = static_cast<const unsigned char *>(A);
  const unsigned char *Y = static_cast<const unsigned char *>(B);
  for (; Length != 0; Length--, X++, Y++) {
    if (*X != *Y) return *X - *Y;
  }
  return 0;
}

// The linker looks for this symbol whenever floating point could be touched.
int _fltused = 0;
}
