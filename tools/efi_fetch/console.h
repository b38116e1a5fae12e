// Text on the console the application was started with (ConOut of its system table): lines
// built piece by piece, a progress line redrawn in place, and bodies shown as text. Nothing is
// written when the table has no console.
#pragma once

#include "platform/uefi.h"

namespace quilvane::efi_fetch {

// One line, written whole; what does not fit is cut.
class Line {
 public:
  Line &Text(const CHAR8 *Text);
  Line &Wide(const CHAR16 *Text);
  Line &Number(UINT64 Value);
  Line &Size(UINT64 Bytes);        // "300.0 KiB"
  Line &Status(EFI_STATUS Value);  // "EFI_TIMEOUT", or the number in hex
  // "EFI_TIMEOUT (timed out)": the name and what it means, on a request or on a response.
  Line &Explained(EFI_STATUS Value, BOOLEAN OnResponse = FALSE);
  // The line and a line end.
  VOID Print();
  // The line from the start of the current one, without an end: what a progress line does.
  VOID Redraw();

 private:
  VOID Put(CHAR16 C);
  VOID Write(BOOLEAN FromLineStart, BOOLEAN WithEnd);
  static constexpr UINTN kCapacity = 400;
  CHAR16 Buffer_[kCapacity + 1] = {};
  UINTN Length_ = 0;
};

// Body bytes on the console. Each byte is one character; a line feed without a carriage return
// before it gets one, so that lines of text start at the left; control bytes other than tab,
// CR and LF, and bytes above 0x7E, show as '.'.
class ConsoleText {
 public:
  VOID Show(const UINT8 *Data, UINTN Length);
  // Ends a last line that had no line end.
  VOID Finish();

 private:
  BOOLEAN AfterCr_ = FALSE;
  BOOLEAN MidLine_ = FALSE;
};

}  // namespace quilvane::efi_fetch
