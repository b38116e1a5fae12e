// Lines of text on the firmware's console, which U-Boot copies to the serial port that the
// script reads.
#pragma once

#include "firmware/check/check.h"

namespace check {

// One line, built piece by piece and written whole; what does not fit is cut.
class Line {
 public:
  Line &Text(const CHAR8 *Text);
  Line &Text(const CHAR8 *Text, UINTN Length);  // unprintable bytes shown as \xNN
  Line &Number(UINT64 Value);
  Line &Hex(UINT64 Value);
  Line &Status(EFI_STATUS Value);  // its name where it has one of ours
  const CHAR8 *Get() const { return Buffer_; }
  VOID Print();

 private:
  VOID Put(CHAR8 C);
  static constexpr UINTN kCapacity = 240;
  CHAR8 Buffer_[kCapacity + 1] = {};
  UINTN Length_ = 0;
};

VOID PrintLine(const CHAR8 *Text);

}  // namespace check
