/*
 * Holds the firmware table pointers and the pool, byte and priority helpers built on them;
 * SetTables must run first, because gBS is null until then and the pool and priority helpers call
 * through it.
 */
#include "net/net.h"

namespace net {

EFI_HANDLE gImage = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;

VOID SetTables(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  gImage = Image;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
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

VOID CopyBytes(VOID *To, const VOID *From, UINTN Length) {
  // With a zero length neither pointer is touched, so both may be null.
  if (Length != 0) __builtin_memmove(To, From, Length);
}

VOID ZeroBytes(VOID *To, UINTN Length) {
  if (Length != 0) __builtin_memset(To, 0, Length);
}

BOOLEAN SameBytes(const VOID *A, const VOID *B, UINTN Length) {
  return Length == 0 || __builtin_memcmp(A, B, Length) == 0;
}

EFI_TPL CurrentTpl() {
  const EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  return Tpl;
}

}  // namespace net
