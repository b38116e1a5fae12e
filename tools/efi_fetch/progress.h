// The progress line of a body going to a file: the file's name, the bytes so far (of the total
// when the response gave one) and the rate, redrawn in place at most ten times a second. Time
// is counted by a periodic timer of the firmware's, which runs while the fetch polls.
#pragma once

#include "platform/uefi.h"

namespace quilvane::efi_fetch {

class Progress {
 public:
  Progress() = default;
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  ~Progress();
  // Total: the body's length, 0 when unknown.
  VOID Begin(const CHAR16 *Name, UINT64 Total);
  VOID Advance(UINT64 Bytes);
  // The last drawing and the line's end; closes the timer.
  VOID End();
  UINT64 Done() const { return Done_; }

 private:
  static VOID EFIAPI Tick(EFI_EVENT Event, VOID *Context);
  VOID Draw(BOOLEAN Final);
  const CHAR16 *Name_ = nullptr;
  UINT64 Total_ = 0;
  UINT64 Done_ = 0;
  EFI_EVENT Timer_ = nullptr;
  volatile UINT64 Tenths_ = 0;  // tenths of a second since Begin, counted by the timer
  UINT64 DrawnAt_ = 0;
  BOOLEAN Active_ = FALSE;
};

}  // namespace quilvane::efi_fetch
