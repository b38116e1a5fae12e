// Number and address literals read from 8-bit text. Each conversion reports where it stopped
// (the first character it did not consume), so that a caller can insist on the whole text.
// None of them allocates.
#pragma once

#include "platform/uefi.h"

// Texts longer than this are refused by the two numeric conversions.
constexpr UINTN kMaxNumberTextLength = 1000000;

// Blanks, then decimal digits. EFI_UNSUPPORTED on overflow, with the value at 2^64 - 1 and the
// end at the digit that overflowed. A text without digits reads 0.
EFI_STATUS DecimalTextToNumber(const CHAR8 *Text, const CHAR8 **End, UINT64 *Value);
// Blanks, an optional "0x" prefix, then hexadecimal digits; overflow as above.
EFI_STATUS HexTextToNumber(const CHAR8 *Text, const CHAR8 **End, UINT64 *Value);
// The value of one hexadecimal digit; meaningless for any other character.
UINT8 HexDigitValue(CHAR8 Character);
// Dotted decimal with optional "/prefix" suffixes. Malformed text: EFI_INVALID_PARAMETER.
// The address is written only on success.
EFI_STATUS TextToIpv4Address(const CHAR8 *Text, const CHAR8 **End, EFI_IPv4_ADDRESS *Address);
// Colon-hexadecimal with at most one "::" and an optional "/prefix". Malformed text:
// EFI_UNSUPPORTED. The outputs are written only on success.
EFI_STATUS TextToIpv6Address(const CHAR8 *Text, const CHAR8 **End, EFI_IPv6_ADDRESS *Address);

inline BOOLEAN IsDecimalDigit(CHAR8 C) { return C >= '0' && C <= '9'; }
inline BOOLEAN IsHexDigit(CHAR8 C) {
  return IsDecimalDigit(C) || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F');
}
