/*
 * Builds one line of console text in a fixed buffer and prints it in a single call. The appending
 * methods all go through Put, which enforces the limit, and return the line so that calls can be
 * chained. Print widens the result to 16 bits and adds the line end.
 */
#include "firmware/check/console.h"

#include "platform/console.h"

namespace check {

namespace {

struct StatusName {
  EFI_STATUS Value;
  const CHAR8 *Name;
};

// Status searches this table from the top; a value not listed here is printed as a hex number.
constexpr StatusName kStatusNames[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
    {EFI_TIMEOUT, "EFI_TIMEOUT"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_HTTP_ERROR, "EFI_HTTP_ERROR"},
    {EFI_CONNECTION_FIN, "EFI_CONNECTION_FIN"},
    {EFI_CONNECTION_RESET, "EFI_CONNECTION_RESET"},
    {EFI_CONNECTION_REFUSED, "EFI_CONNECTION_REFUSED"},
};

}  // namespace

// Characters past kCapacity are dropped silently. The closing zero is written each time, so
// Buffer_ needs kCapacity + 1 elements.
VOID Line::Put(CHAR8 C) {
  if (Length_ < kCapacity) Buffer_[Length_++] = C;
  Buffer_[Length_] = 0;
}

Line &Line::Text(const CHAR8 *Text) {
  while (*Text != 0) Put(*Text++);
  return *this;
}

// Makes raw bytes readable, zeros included: a line feed becomes \n and the byte 0x80 becomes \x80.
// A backslash is doubled so that it cannot be taken for an escape.
Line &Line::Text(const CHAR8 *Text, UINTN Length) {
  for (UINTN I = 0; I < Length; I++) {
    // Unsigned, since a negative CHAR8 would give a wrong digit index below.
    UINT8 C = static_cast<UINT8>(Text[I]);
    if (C >= 0x20 && C < 0x7F && C != '\\') {
      Put(static_cast<CHAR8>(C));
      continue;
    }
    Put('\\');
    if (C == '\r' || C == '\n' || C == '\\') {
      Put(C == '\r' ? 'r' : C == '\n' ? 'n' : '\\');
      continue;
    }
    Put('x');
    Put("0123456789abcdef"[C >> 4]);
    Put("0123456789abcdef"[C & 15]);
  }
  return *this;
}

Line &Line::Number(UINT64 Value) {
  // The largest 64-bit value has 20 digits. They come out lowest first, 205 as 5, 0, 2, and are
  // put in reverse; the do loop gives 0 its one digit.
  CHAR8 Digits[21];
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<CHAR8>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count != 0) Put(Digits[--Count]);
  return *this;
}

Line &Line::Hex(UINT64 Value) {
  Text("0x");
  BOOLEAN Started = FALSE;
  for (INTN Shift = 60; Shift >= 0; Shift -= 4) {
    UINTN Digit = (Value >> Shift) & 15;
    // Skips leading zeros but not the last digit, so 0 prints as 0x0 and 0x1F0 as 0x1f0.
    if (Digit == 0 && !Started && Shift != 0) continue;
    Started = TRUE;
    Put("0123456789abcdef"[Digit]);
  }
  return *this;
}

Line &Line::Status(EFI_STATUS Value) {
  for (const StatusName &Known : kStatusNames) {
    if (Known.Value == Value) return Text(Known.Name);
  }
  return Hex(Value);
}

VOID Line::Print() {
  // The console takes 16-bit text; a line goes out in one call so that nothing interleaves.
  CHAR16 Wide[kCapacity + 3];
  UINTN I = 0;
  // The cast keeps bytes from 0x80 up from being sign-extended into other 16-bit characters.
  for (; I < Length_; I++) Wide[I] = static_cast<UINT8>(Buffer_[I]);
  Wide[I++] = u'\r';
  Wide[I++] = u'\n';
  Wide[I] = 0;
  gST->ConOut->OutputString(gST->ConOut, Wide);
}

VOID PrintLine(const CHAR8 *Text) { Line().Text(Text).Print(); }

}  // namespace check
