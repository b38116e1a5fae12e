/* The stack's view of the compiler and the platform: freestanding, little-endian, no standard
 * library but the few routines the image brings (net/lwip_runtime.cpp). */
#ifndef QUILVANE_LWIP_ARCH_CC_H
#define QUILVANE_LWIP_ARCH_CC_H

/* The firmware images have none of these headers; the hosted build has the C library's. */
#if defined(QUILVANE_LWIP_FREESTANDING)
#define LWIP_NO_INTTYPES_H 1
#define LWIP_NO_UNISTD_H 1
#define LWIP_NO_CTYPE_H 1

/* Formats of the diagnostics, which are compiled out; they must exist all the same. */
#define X8_F "02x"
#define U16_F "u"
#define S16_F "d"
#define X16_F "x"
#define U32_F "u"
#define S32_F "d"
#define X32_F "x"
#define SZT_F "u"
#endif

#define BYTE_ORDER LITTLE_ENDIAN
#define lwip_htons(x) ((u16_t)__builtin_bswap16((u16_t)(x)))
#define lwip_ntohs(x) lwip_htons(x)
#define lwip_htonl(x) ((u32_t)__builtin_bswap32((u32_t)(x)))
#define lwip_ntohl(x) lwip_htonl(x)

#ifdef __cplusplus
extern "C" {
#endif
/* A broken invariant of the stack: stops the machine where it is rather than corrupt memory. */
void QuilvaneLwipAssert(const char *Message, const char *File, int Line);
/* Randomness for ports, DHCP transaction numbers and sequence numbers. */
unsigned int QuilvaneLwipRandom(void);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) QuilvaneLwipAssert((x), __FILE__, __LINE__)
#define LWIP_RAND() ((u32_t)QuilvaneLwipRandom())

#endif
