/*
 * Holds the memory functions and boot services the services share; SetEnvironment must run before
 * the rest, as gBS starts out null.
 */
#include "firmware/services/services.h"

namespace services {

EFI_BOOT_SERVICES *gBS = nullptr;

namespace {

Environment gEnvironment;

}  // namespace

VOID SetEnvironment(const Environment &Given) {
  gEnvironment = Given;
  gBS = Given.BootServices;
}

VOID *Allocate(UINTN Size) { return gEnvironment.Allocate(Size); }
VOID Free(VOID *Buffer) { gEnvironment.Free(Buffer); }
VOID *AllocateForCaller(UINTN Size) { return gEnvironment.AllocateForCaller(Size); }
VOID FreeFromCaller(VOID *Buffer) { gEnvironment.FreeFromCaller(Buffer); }

UINTN TextLength(const CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) Length++;
  return Length;
}

VOID CopyBytes(VOID *To, const VOID *From, UINTN Length) {
  // Uses memmove, so the ranges may overlap; with Length 0 neither pointer is touched.
  if (Length != 0) __builtin_memmove(To, From, Length);
}

}  // namespace services
