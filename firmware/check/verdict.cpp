/*
 * Compares what a case got with what it wanted and turns the first mismatch into a readable
 * reason. Later checks still return their own result but leave that reason untouched. Nothing here
 * clears a failure, so each case needs a fresh object.
 */
#include "firmware/check/verdict.h"

namespace check {

namespace {

constexpr UINTN kContext = 24;  // bytes shown on each side of a difference

}  // namespace

// Returns the line so that the caller can append the details. Callers test Failed_ first, or a
// second reason would run on after the first.
Line &Verdict::Fail(const CHAR8 *What) {
  Failed_ = TRUE;
  return Reason_.Text(What).Text(": ");
}

BOOLEAN Verdict::True(const CHAR8 *What, BOOLEAN Condition) {
  if (Condition) return TRUE;
  if (!Failed_) Fail(What).Text("not so");
  return FALSE;
}

BOOLEAN Verdict::Status(const CHAR8 *What, EFI_STATUS Got, EFI_STATUS Want) {
  if (Got == Want) return TRUE;
  if (!Failed_) Fail(What).Status(Got).Text(", not ").Status(Want);
  return FALSE;
}

BOOLEAN Verdict::Count(const CHAR8 *What, UINT64 Got, UINT64 Want) {
  if (Got == Want) return TRUE;
  if (!Failed_) Fail(What).Number(Got).Text(", not ").Number(Want);
  return FALSE;
}

BOOLEAN Verdict::Same(const CHAR8 *What, const VOID *Got, UINTN GotLength, const CHAR8 *Want,
                      UINTN WantLength) {
  const CHAR8 *Have = static_cast<const CHAR8 *>(Got);
  UINTN At = 0;
  while (At < GotLength && At < WantLength && Have[At] == Want[At]) At++;
  // A text that is only a prefix of the other fails too: "ab" against "abc" is reported as
  // differing at byte 2 of 2.
  if (At == GotLength && At == WantLength) return TRUE;
  if (Failed_) return FALSE;
  // Where they part, with a little of each around it.
  UINTN From = At > kContext ? At - kContext : 0;
  // At never exceeds either length, so both ends lie at or after From. With At 100 and GotLength
  // 110, bytes 76 to 109 are shown.
  UINTN GotTo = GotLength < At + kContext ? GotLength : At + kContext;
  UINTN WantTo = WantLength < At + kContext ? WantLength : At + kContext;
  Fail(What)
      .Text("differ at byte ")
      .Number(At)
      .Text(" of ")
      .Number(GotLength)
      .Text(": \"")
      .Text(Have + From, GotTo - From)
      .Text("\", not \"")
      .Text(Want + From, WantTo - From)
      .Text("\"");
  return FALSE;
}

BOOLEAN Verdict::Same(const CHAR8 *What, const Bytes &Got, const CHAR8 *Want) {
  return Same(What, Got.Data, Got.Length, Want, TextLength(Want));
}

BOOLEAN Verdict::Same(const CHAR8 *What, const Bytes &Got, const Bytes &Want) {
  return Same(What, Got.Data, Got.Length, reinterpret_cast<const CHAR8 *>(Want.Data), Want.Length);
}

}  // namespace check
