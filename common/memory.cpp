/*
 * Wraps the boot services pool so that a refused allocation shows as nullptr, and does the byte
 * work with compiler builtins; the zeroing calls build on the plainer helpers beside them.
 */
#include "common/memory.h"

#include "common/globals.h"

VOID *AllocatePool(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  return Buffer;
}

VOID *AllocateZeroPool(UINTN Size) {
  VOID *Buffer = AllocatePool(Size);
  if (Buffer != nullptr) ZeroMem(Buffer, Size);
  return Buffer;
}

VOID FreePool(VOID *Buffer) {
  if (Buffer != nullptr) gBS->FreePool(Buffer);
}

VOID CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  // A move rather than a plain copy, so the two ranges may overlap.
  if (Length != 0) __builtin_memmove(Destination, Source, Length);
}

VOID SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  if (Length != 0) __builtin_memset(Buffer, Value, Length);
}

VOID ZeroMem(VOID *Buffer, UINTN Length) { SetMem(Buffer, Length, 0); }

INTN CompareMem(const VOID *A, const VOID *B, UINTN Length) {
  const UINT8 *X = static_cast<const UINT8 *>(A);
  const UINT8 *Y = static_cast<const UINT8 *>(B);
  for (UINTN I = 0; I < Length; I++) {
    // Bytes compare as unsigned: 0x80 against 0x7F gives 1, not a negative result.
    if (X[I] != Y[I]) return static_cast<INTN>(X[I]) - static_cast<INTN>(Y[I]);
  }
  return 0;
}

UINTN AsciiStrLen(const CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != '\0') Length++;
  return Length;
}
