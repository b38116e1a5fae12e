// Pool memory and byte helpers. All driver memory is boot-services data from the pool.
#pragma once

#include "platform/uefi.h"

// Both return nullptr when the pool refuses.
VOID *AllocatePool(UINTN Size);
VOID *AllocateZeroPool(UINTN Size);
// Frees a pool buffer; nullptr is ignored.
VOID FreePool(VOID *Buffer);

VOID CopyMem(VOID *Destination, const VOID *Source, UINTN Length);
VOID SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
VOID ZeroMem(VOID *Buffer, UINTN Length);
INTN CompareMem(const VOID *A, const VOID *B, UINTN Length);

// Length of a NUL-terminated 8-bit text.
UINTN AsciiStrLen(const CHAR8 *Text);
