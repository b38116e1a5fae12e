// The few routines the compiler may call on its own in the freestanding image. Built into
// Quilvane.efi only; the hosted library takes them from the C library.
#include <stddef.h>

extern "C" {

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
