// What every part of QuilvaneNet shares: the firmware's tables and a few memory helpers. It is
// built from platform/ alone, like the driver, and reaches the firmware only through the tables
// its entry point was handed.
#pragma once

#include "platform/guids.h"
#include "platform/uefi.h"

namespace net {

extern EFI_HANDLE gImage;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;

VOID SetTables(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable);

// Zeroed pool memory; nullptr when the pool has none.
VOID *Allocate(UINTN Size);
VOID Free(VOID *Buffer);

VOID CopyBytes(VOID *To, const VOID *From, UINTN Length);
VOID ZeroBytes(VOID *To, UINTN Length);
BOOLEAN SameBytes(const VOID *A, const VOID *B, UINTN Length);

// The task priority the caller runs at (boot services only tell it on a raise).
EFI_TPL CurrentTpl();

// Milliseconds as timer units of 100 ns.
constexpr UINT64 Milliseconds(UINT64 Count) { return Count * 10000; }

}  // namespace net
