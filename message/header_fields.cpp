#include "message/header_fields.h"

namespace {

CHAR8 FoldToUpper(CHAR8 C) { return (C >= 'a' && C <= 'z') ? static_cast<CHAR8>(C - 32) : C; }

BOOLEAN IsTokenCharacter(CHAR8 C) {
  if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9')) return TRUE;
  for (const CHAR8 *P = "!#$%&'*+-.^_`|~"; *P != '\0'; P++) {
    if (C == *P) return TRUE;
  }
  return FALSE;
}

BOOLEAN IsFieldName(const CHAR8 *Name) {
  if (Name == nullptr || *Name == '\0') return FALSE;
  for (; *Name != '\0'; Name++) {
    if (!IsTokenCharacter(*Name)) return FALSE;
  }
  return TRUE;
}

BOOLEAN IsFieldValue(const CHAR8 *Value) {
  if (Value == nullptr) return FALSE;
  for (; *Value != '\0'; Value++) {
    const UINT8 Byte = static_cast<UINT8>(*Value);
    if ((Byte < 0x20 && Byte != '\t') || Byte == 0x7F) return FALSE;
  }
  return TRUE;
}

}  // namespace

INTN CompareTextNoCase(const CHAR8 *First, const CHAR8 *Second) {
  // Two null pointers count as equal, and a null sorts before a text.
  if (First == Second) return 0;
  if (First == nullptr) return -1;
  if (Second == nullptr) return 1;
  for (UINTN I = 0;; I++) {
    // A byte of 0x80 or more turns negative here: 0xE9 reads as -23 and sorts before 'A' (65).
    INT8 A = static_cast<INT8>(FoldToUpper(First[I]));
    INT8 B = static_cast<INT8>(FoldToUpper(Second[I]));
    if (A != B) return static_cast<INTN>(A) - static_cast<INTN>(B);
    if (A == 0) return 0;
  }
}

EFI_HTTP_HEADER *FindHeaderField(UINTN HeaderCount, EFI_HTTP_HEADER *Headers,
                                 const CHAR8 *FieldName) {
  if (HeaderCount == 0 || Headers == nullptr || FieldName == nullptr) return nullptr;
  for (UINTN I = 0; I < HeaderCount; I++) {
    if (Headers[I].FieldName == nullptr) continue;
    if (CompareTextNoCase(Headers[I].FieldName, FieldName) == 0) return &Headers[I];
  }
  return nullptr;
}

EFI_STATUS CheckHeaderFields(UINTN Count, const EFI_HTTP_HEADER *Headers) {
  if (Count != 0 && Headers == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN I = 0; I < Count; I++) {
    if (!IsFieldName(Headers[I].FieldName) || !IsFieldValue(Headers[I].FieldValue)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

const CHAR8 *FindText(const CHAR8 *Text, const CHAR8 *Pattern) {
  if (Text == nullptr || Pattern == nullptr) return nullptr;
  // A failed match restarts one character on, so "aab" is found in "aaab" at offset 1.
  for (const CHAR8 *Start = Text;; Start++) {
    UINTN I = 0;
    // Stops at the text's NUL: a mismatch, unless the pattern ends there too.
    while (Pattern[I] != '\0' && Start[I] == Pattern[I]) I++;
    if (Pattern[I] == '\0') return Start;
    if (Start[I] == '\0') return nullptr;  // the text ended inside a partial match
  }
}

EFI_STATUS CopyWideToNarrow(const CHAR16 *Source, CHAR8 *Destination, UINT64 DestinationSize) {
  if (Source == nullptr || Destination == nullptr) return EFI_INVALID_PARAMETER;
  if (DestinationSize == 0 || DestinationSize > kMaxNarrowTextSize) return EFI_INVALID_PARAMETER;

  UINT64 Count = 0;
  while (Count < DestinationSize && Source[Count] != 0) Count++;
  // The count stops at DestinationSize, so a longer source is refused here too; four characters
  // need a size of 5.
  if (DestinationSize <= Count) return EFI_BUFFER_TOO_SMALL;  // no room for the NUL

  UINTN SourceStart = reinterpret_cast<UINTN>(Source);
  UINTN SourceEnd = SourceStart + (Count + 1) * sizeof(CHAR16);
  UINTN DestinationStart = reinterpret_cast<UINTN>(Destination);
  UINTN DestinationEnd = DestinationStart + DestinationSize;
  // Tests the whole destination, not just the bytes to be written; ranges that merely touch pass.
  if (SourceStart < DestinationEnd && DestinationStart < SourceEnd) return EFI_ACCESS_DENIED;

  for (UINT64 I = 0; I < Count; I++) Destination[I] = static_cast<CHAR8>(Source[I] & 0xFF);
  Destination[Count] = '\0';
  return EFI_SUCCESS;
}
