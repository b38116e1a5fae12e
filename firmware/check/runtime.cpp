/*
 * Holds the check's view of the firmware tables, with the memory, text and byte-buffer helpers
 * built on it. SetTables has to run first, since gBS is null until then. It copies the
 * boot-services table, so gBS keeps the members as they stood, while gST->BootServices remains the
 * shared table that may be wrapped later. Memory has to go back by the route it came: Allocate
 * with Free, AllocateForDriver with FreeFromDriver.
 */
#include "firmware/check/check.h"

namespace check {

EFI_HANDLE gImage = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;

namespace {

// The firmware's members as they were before anything was wrapped.
EFI_BOOT_SERVICES gFirmwareServices;

}  // namespace

VOID SetTables(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  gImage = Image;
  gST = SystemTable;
  gRT = SystemTable->RuntimeServices;
  CopyBytes(&gFirmwareServices, SystemTable->BootServices, sizeof(gFirmwareServices));
  gBS = &gFirmwareServices;
}

VOID *Allocate(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  ZeroBytes(Buffer, Size);
  return Buffer;
}

VOID Free(VOID *Buffer) {
  if (Buffer != nullptr) gBS->FreePool(Buffer);
}

VOID *AllocateForDriver(UINTN Size) {
  VOID *Buffer = nullptr;
  // The member is looked up at the time of the call, so a wrapped AllocatePool counts this block
  // as the driver's.
  EFI_BOOT_SERVICES *Shared = gST->BootServices;
  if (EFI_ERROR(Shared->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  ZeroBytes(Buffer, Size);
  return Buffer;
}

VOID FreeFromDriver(VOID *Buffer) {
  if (Buffer != nullptr) gST->BootServices->FreePool(Buffer);
}

UINTN TextLength(const CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) Length++;
  return Length;
}

UINTN TextLength(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) Length++;
  return Length;
}

BOOLEAN SameBytes(const VOID *A, const VOID *B, UINTN Length) {
  const UINT8 *X = static_cast<const UINT8 *>(A);
  const UINT8 *Y = static_cast<const UINT8 *>(B);
  for (UINTN I = 0; I < Length; I++) {
    if (X[I] != Y[I]) return FALSE;
  }
  return TRUE;
}

BOOLEAN SameText(const CHAR8 *A, const CHAR8 *B) {
  UINTN Length = TextLength(A);
  // Equal lengths are required first, so SameBytes does not read past the shorter text.
  return Length == TextLength(B) && SameBytes(A, B, Length);
}

BOOLEAN SameGuid(const EFI_GUID *A, const EFI_GUID *B) { return SameBytes(A, B, sizeof(EFI_GUID)); }

VOID CopyBytes(VOID *To, const VOID *From, UINTN Length) {
  // memmove allows the ranges to overlap. The zero test lets Append pass the null Data of an empty
  // buffer.
  if (Length != 0) __builtin_memmove(To, From, Length);
}

VOID ZeroBytes(VOID *To, UINTN Length) {
  if (Length != 0) __builtin_memset(To, 0, Length);
}

BOOLEAN Append(Bytes *To, const VOID *From, UINTN Length) {
  if (To->Length + Length > To->Capacity) {
    // Capacity doubles from 256: adding 300 bytes to an empty buffer gives 512.
    UINTN Capacity = To->Capacity == 0 ? 256 : To->Capacity;
    while (Capacity < To->Length + Length) Capacity *= 2;
    UINT8 *Larger = static_cast<UINT8 *>(Allocate(Capacity));
    // The old block is still in place, so a failed Append leaves the contents unchanged.
    if (Larger == nullptr) return FALSE;
    CopyBytes(Larger, To->Data, To->Length);
    Free(To->Data);
    To->Data = Larger;
    To->Capacity = Capacity;
  }
  CopyBytes(To->Data + To->Length, From, Length);
  To->Length += Length;
  return TRUE;
}

BOOLEAN AppendText(Bytes *To, const CHAR8 *Text) { return Append(To, Text, TextLength(Text)); }

VOID Release(Bytes *B) {
  Free(B->Data);
  *B = Bytes{nullptr, 0, 0};
}

// Context must point to a BOOLEAN that lives as long as the event.
VOID EFIAPI SetFlag(EFI_EVENT Event, VOID *Context) { *static_cast<BOOLEAN *>(Context) = TRUE; }

}  // namespace check
