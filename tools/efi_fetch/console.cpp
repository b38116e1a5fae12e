/*
 * Turns text, numbers and body bytes into CHAR16 and hands them to ConOut through one function,
 * which does nothing when there is no console. Messages are chained into a fixed buffer and go out
 * in a single call. Body bytes take a second path, in pieces, with the state of the last byte kept
 * between calls.
 */
#include "tools/efi_fetch/console.h"

#include "common/globals.h"
#include "platform/console.h"
#include "tools/caller/status_text.h"

namespace quilvane::efi_fetch {

namespace {

VOID Output(CHAR16 *Text) {
  if (gST != nullptr && gST->ConOut != nullptr) gST->ConOut->OutputString(gST->ConOut, Text);
}

}  // namespace

VOID Line::Put(CHAR16 C) {
  if (Length_ < kCapacity) Buffer_[Length_++] = C;
  Buffer_[Length_] = 0;
}

Line &Line::Text(const CHAR8 *Text) {
  while (*Text != 0) Put(static_cast<UINT8>(*Text++));
  return *this;
}

Line &Line::Wide(const CHAR16 *Text) {
  while (*Text != 0) Put(*Text++);
  return *this;
}

Line &Line::Number(UINT64 Value) {
  CHAR16 Digits[21];
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<CHAR16>(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count != 0) Put(Digits[--Count]);
  return *this;
}

Line &Line::Size(UINT64 Bytes) {
  static const CHAR8 *const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  UINTN Unit = 0;
  UINT64 Scale = 1;
  // 1536 stops at scale 1024 and gives "1.5 KiB"; the digit is truncated, so 2047 shows as "1.9
  // KiB". TiB is the last unit, however large the number.
  while (Unit + 1 < sizeof(kUnits) / sizeof(kUnits[0]) && Bytes / Scale >= 1024) {
    Scale *= 1024;
    Unit++;
  }
  Number(Bytes / Scale);
  if (Unit != 0) {
    Put(u'.');
    Number(Bytes % Scale * 10 / Scale);
  }
  return Text(" ").Text(kUnits[Unit]);
}

Line &Line::Status(EFI_STATUS Value) {
  if (const CHAR8 *Name = caller::StatusName(Value)) return Text(Name);
  Text("0x");
  for (INTN Shift = 60; Shift >= 0; Shift -= 4) {
    Put(static_cast<UINT8>("0123456789abcdef"[(Value >> Shift) & 15]));
  }
  return *this;
}

Line &Line::Explained(EFI_STATUS Value, BOOLEAN OnResponse) {
  Status(Value).Text(" (");
  Text(OnResponse ? caller::ResponseStatusMeaning(Value) : caller::StatusMeaning(Value));
  return Text(")");
}

VOID Line::Write(BOOLEAN FromLineStart, BOOLEAN WithEnd) {
  // One call for the whole line, so that nothing interleaves with it.
  CHAR16 Whole[kCapacity + 4];
  // Whole has four elements beyond the capacity: the leading CR, the closing CR and LF, and the
  // terminator.
  UINTN I = 0;
  if (FromLineStart) Whole[I++] = u'\r';
  for (UINTN C = 0; C < Length_; C++) Whole[I++] = Buffer_[C];
  if (WithEnd) {
    Whole[I++] = u'\r';
    Whole[I++] = u'\n';
  }
  Whole[I] = 0;
  Output(Whole);
}

VOID Line::Print() { Write(FALSE, TRUE); }

VOID Line::Redraw() { Write(TRUE, FALSE); }

VOID ConsoleText::Show(const UINT8 *Data, UINTN Length) {
  // Each pass starts with at most 255 used and adds at most two, so 257 characters and a
  // terminator just fit.
  CHAR16 Piece[258];
  UINTN Used = 0;
  for (UINTN I = 0; I < Length; I++) {
    const UINT8 C = Data[I];
    // The flag survives between calls, so a CR ending one piece and an LF opening the next stay
    // one line end.
    if (C == '\n' && !AfterCr_) Piece[Used++] = u'\r';
    Piece[Used++] = C == '\t' || C == '\r' || C == '\n' || (C >= 0x20 && C < 0x7F) ? C : u'.';
    AfterCr_ = C == '\r';
    MidLine_ = C != '\n';
    if (Used >= 256) {
      Piece[Used] = 0;
      Output(Piece);
      Used = 0;
    }
  }
  Piece[Used] = 0;
  if (Used != 0) Output(Piece);
}

VOID ConsoleText::Finish() {
  if (!MidLine_) return;
  CHAR16 End[] = u"\r\n";
  Output(End);
  MidLine_ = FALSE;
  AfterCr_ = FALSE;
}

}  // namespace quilvane::efi_fetch
