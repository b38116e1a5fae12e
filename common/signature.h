// Records handed out by the address of an interface inside them begin with a 4-byte tag, so a
// stray pointer is recognisable in a memory dump.
#pragma once

#include "platform/uefi.h"

// The four characters lie in memory in the order they are written.
constexpr UINT32 MakeSignature32(char A, char B, char C, char D) {
  return static_cast<UINT32>(static_cast<UINT8>(A)) |
         static_cast<UINT32>(static_cast<UINT8>(B)) << 8 |
         static_cast<UINT32>(static_cast<UINT8>(C)) << 16 |
         static_cast<UINT32>(static_cast<UINT8>(D)) << 24;
}
