/*
 * Sorts the outcome of an HTTP try into "wait and try again" or not, and reads what the answer to
 * a resumed download means. JudgeResume hands the Content-Range text to ParseContentRange, which
 * reads its numbers with ReadNumber, and compares the result with the offset asked for. The
 * functions keep no state, so a caller counts its tries itself.
 */
#include "tools/caller/resume_rules.h"

namespace quilvane::caller {

namespace {

// Moves At past the digits it takes; on overflow At stays on the digit that did not fit and Out is
// untouched.
BOOLEAN ReadNumber(const CHAR8 *&At, UINT64 *Out) {
  if (*At < '0' || *At > '9') return FALSE;
  UINT64 Value = 0;
  for (; *At >= '0' && *At <= '9'; At++) {
    const UINT64 Digit = static_cast<UINT64>(*At - '0');
    // Tests before multiplying, so Value cannot wrap: 18446744073709551615 passes, the same number
    // ending in 6 is refused.
    if (Value > (~0ull - Digit) / 10) return FALSE;
    Value = Value * 10 + Digit;
  }
  *Out = Value;
  return TRUE;
}

}  // namespace

BOOLEAN IsTransientStatus(UINT32 Number) {
  return Number == 408 || Number == 429 || Number == 500 || Number == 502 || Number == 503 ||
         Number == 504;
}

BOOLEAN IsTransientFailure(EFI_STATUS Status) {
  return Status == EFI_TIMEOUT || Status == EFI_CONNECTION_REFUSED ||
         Status == EFI_CONNECTION_RESET || Status == EFI_NO_RESPONSE;
}

UINT64 DoublingWaitMs(UINT32 Try) {
  constexpr UINT64 kMost = 600000;
  // Try 0 gives 1000, try 9 gives 512000; from 10 on the doubling would pass the cap, and the
  // early test also keeps the shift count small.
  return Try >= 10 ? kMost : (1000ull << Try < kMost ? 1000ull << Try : kMost);
}

// "bytes 500-999/1000" gives First 500 and Size 1000; the last position is checked for digits and
// dropped. On FALSE, Out may be partly filled.
BOOLEAN ParseContentRange(const CHAR8 *Value, ContentRange *Out) {
  *Out = {};
  const CHAR8 Unit[] = "bytes ";
  for (UINTN I = 0; Unit[I] != 0; I++) {
    const CHAR8 C = Value[I] >= 'A' && Value[I] <= 'Z' ? Value[I] + 32 : Value[I];
    // A value shorter than the unit stops here at its NUL, so nothing past its end is read.
    if (C != Unit[I]) return FALSE;
  }
  const CHAR8 *At = Value + sizeof(Unit) - 1;
  if (*At == '*') {
    At++;
  } else {
    UINT64 Last = 0;
    if (!ReadNumber(At, &Out->First) || *At++ != '-' || !ReadNumber(At, &Last)) return FALSE;
    Out->HasFirst = TRUE;
  }
  if (*At++ != '/') return FALSE;
  if (*At == '*') return At[1] == 0;
  Out->HasSize = ReadNumber(At, &Out->Size);
  return Out->HasSize && *At == 0;
}

ResumeVerdict JudgeResume(UINT32 Number, UINT64 Offset, const CHAR8 *ContentRangeValue) {
  ContentRange Range = {};
  const BOOLEAN Parsed =
      ContentRangeValue != nullptr && ParseContentRange(ContentRangeValue, &Range);
  switch (Number) {
    case 206:
      // Parsed comes first because a failed parse can leave HasFirst set.
      return Parsed && Range.HasFirst && Range.First == Offset ? ResumeContinue : ResumeRefused;
    case 200:
      return ResumeStartOver;
    case 416:
      // Without a size, as curl takes it: complete already.
      return !Parsed || !Range.HasSize || Range.Size == Offset ? ResumeComplete : ResumeRefused;
    default:
      return ResumeOther;
  }
}

}  // namespace quilvane::caller
