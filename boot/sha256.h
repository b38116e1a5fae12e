// SHA-256 over data that arrives in pieces (a download), freestanding.
#pragma once

#include "platform/base.h"

namespace boot {

struct Sha256 {
  UINT32 State[8];
  UINT8 Block[64];
  UINTN Filled;  // bytes of Block in use
  UINT64 Total;  // bytes hashed so far
};

VOID Sha256Start(Sha256 *H);
VOID Sha256Add(Sha256 *H, const VOID *Data, UINTN Length);
VOID Sha256Finish(Sha256 *H, UINT8 Digest[32]);

}  // namespace boot
