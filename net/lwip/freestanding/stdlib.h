/* What the stack takes from <stdlib.h> in the firmware images (net/lwip_runtime.cpp). */
#ifndef QUILVANE_FREESTANDING_STDLIB_H
#define QUILVANE_FREESTANDING_STDLIB_H
#ifdef __cplusplus
extern "C" {
#endif
int atoi(const char *Text);
#ifdef __cplusplus
}
#endif
#endif
