// The C library routines the TCP/IP stack calls beyond those the image runtime has. Firmware
// images only; the hosted build takes them from the C library.
#include <stddef.h>

extern "C" {

size_t strlen(const char *Text) {
  size_t Length = 0;
  while (Text[Length] != 0) Length++;
  return Length;
}

int strncmp(const char *A, const char *B, size_t Length) {
  for (size_t I = 0; I < Length; I++) {
    const unsigned char X = static_cast<unsigned char>(A[I]);
    const unsigned char Y = static_cast<unsigned char>(B[I]);
    if (X != Y) return X < Y ? -1 : 1;
    if (X == 0) break;
  }
  return 0;
}

int strcmp(const char *A, const char *B) { return strncmp(A, B, static_cast<size_t>(-1)); }

char *strstr(const char *Text, const char *Part) {
  const size_t Length = strlen(Part);
  for (; *Text != 0 || Length == 0; Text++) {
    if (strncmp(Text, Part, Length) == 0) return const_cast<char *>(Text);
    if (*Text == 0) break;
  }
  return nullptr;
}

int atoi(const char *Text) {
  int Value = 0;
  while (*Text >= '0' && *Text <= '9') Value = Value * 10 + (*Text++ - '0');
  return Value;
}
}
