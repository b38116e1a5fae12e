/* What the stack takes from <string.h> in the firmware images, which have no C library: the
 * image runtime and net/lwip_runtime.cpp define these. */
#ifndef QUILVANE_FREESTANDING_STRING_H
#define QUILVANE_FREESTANDING_STRING_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *memcpy(void *Destination, const void *Source, size_t Length);
void *memmove(void *Destination, const void *Source, size_t Length);
void *memset(void *Buffer, int Value, size_t Length);
int memcmp(const void *A, const void *B, size_t Length);
size_t strlen(const char *Text);
int strcmp(const char *A, const char *B);
int strncmp(const char *A, const char *B, size_t Length);
char *strstr(const char *Text, const char *Part);
#ifdef __cplusplus
}
#endif
#endif
