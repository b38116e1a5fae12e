#include "boot/boot.h"

namespace boot {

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
  if (EFI_ERROR(gBS->AllocatePool(EfiLoaderData, Size, &Buffer))) return nullptr;
  ZeroBytes(Buffer, Size);
  return Buffer;
}

VOID Free(VOID *Buffer) {
  if (Buffer != nullptr) gBS->FreePool(Buffer);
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

VOID CopyBytes(VOID *To, const VOID *From, UINTN Length) {
  if (Length != 0) __builtin_memmove(To, From, Length);
}

VOID ZeroBytes(VOID *To, UINTN Length) {
  if (Length != 0) __builtin_memset(To, 0, Length);
}

BOOLEAN SameBytes(const VOID *A, const VOID *B, UINTN Length) {
  return Length == 0 || __builtin_memcmp(A, B, Length) == 0;
}

VOID Line::Put(CHAR16 C) {
  if (Length_ + 3 < sizeof(Buffer_) / sizeof(Buffer_[0])) Buffer_[Length_++] = C;
}

Line &Line::Text(const CHAR8 *Piece) {
  for (; *Piece != 0; Piece++) Put(static_cast<UINT8>(*Piece));
  return *this;
}

Line &Line::Text(const CHAR16 *Piece) {
  for (; *Piece != 0; Piece++) Put(*Piece);
  return *this;
}

Line &Line::Number(UINT64 Value) {
  CHAR16 Digits[20];
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<CHAR16>(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count != 0) Put(Digits[--Count]);
  return *this;
}

Line &Line::Hundredths(UINT64 Value) {
  Number(Value / 100);
  Put(u'.');
  Put(static_cast<CHAR16>(u'0' + Value / 10 % 10));
  Put(static_cast<CHAR16>(u'0' + Value % 10));
  return *this;
}

Line &Line::Status(EFI_STATUS Value) {
  if (EFI_ERROR(Value)) {
    Text("error ").Number(Value & ~EFI_ERROR_BIT);
  } else {
    Text("status ").Number(Value);
  }
  return *this;
}

VOID Line::Print() {
  Buffer_[Length_] = u'\r';
  Buffer_[Length_ + 1] = u'\n';
  Buffer_[Length_ + 2] = 0;
  gST->ConOut->OutputString(gST->ConOut, Buffer_);
}

VOID Line::PrintOver() {
  Buffer_[Length_] = u'\r';
  Buffer_[Length_ + 1] = 0;
  gST->ConOut->OutputString(gST->ConOut, Buffer_);
}

}  // namespace boot
