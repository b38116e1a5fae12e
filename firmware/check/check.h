// What every part of the firmware check shares: the firmware's tables, the check's own memory
// and a few byte helpers. The check is a freestanding UEFI application, like the driver built
// from platform/ alone.
#pragma once

#include "platform/uefi.h"

namespace check {

// The tables the firmware started the check with. gBS is a private copy of the firmware's
// boot-services table taken before the accounting wrapped the shared one: the check's own
// calls never count as the driver's.
extern EFI_HANDLE gImage;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

VOID SetTables(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable);

// The check's own memory, zeroed; NULL when the pool has none.
VOID *Allocate(UINTN Size);
VOID Free(VOID *Buffer);

// Memory the check hands over to the driver, which becomes the driver's to free: it comes
// through the shared table, so the accounting counts it as the driver's.
VOID *AllocateForDriver(UINTN Size);
// Frees what the driver handed over to its caller (the header arrays of a response).
VOID FreeFromDriver(VOID *Buffer);

UINTN TextLength(const CHAR8 *Text);
UINTN TextLength(const CHAR16 *Text);
BOOLEAN SameBytes(const VOID *A, const VOID *B, UINTN Length);
BOOLEAN SameText(const CHAR8 *A, const CHAR8 *B);
BOOLEAN SameGuid(const EFI_GUID *A, const EFI_GUID *B);
VOID CopyBytes(VOID *To, const VOID *From, UINTN Length);
VOID ZeroBytes(VOID *To, UINTN Length);

// Bytes somewhere else, not owned.
struct Span {
  const CHAR8 *Data;
  UINTN Length;
};

// A growable run of bytes in the check's own memory.
struct Bytes {
  UINT8 *Data;
  UINTN Length;
  UINTN Capacity;
};
// FALSE when the pool has no room; the bytes then stay as they were.
BOOLEAN Append(Bytes *To, const VOID *From, UINTN Length);
BOOLEAN AppendText(Bytes *To, const CHAR8 *Text);
VOID Release(Bytes *B);

// A signal notify function whose context is a BOOLEAN to set.
VOID EFIAPI SetFlag(EFI_EVENT Event, VOID *Context);

// Milliseconds as timer units of 100 ns.
constexpr UINT64 Milliseconds(UINT64 Count) { return Count * 10000; }

}  // namespace check
