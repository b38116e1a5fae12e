#include "message/text_conversion.h"

#include "common/memory.h"

namespace {

constexpr UINT64 kAllOnes = ~static_cast<UINT64>(0);

BOOLEAN IsBlank(CHAR8 C) { return C == ' ' || C == '\t'; }

// True when the text holds more than the numeric limit; reads no further than the limit.
BOOLEAN IsTooLong(const CHAR8 *Text) {
  for (UINTN I = 0; I <= kMaxNumberTextLength; I++) {
    if (Text[I] == '\0') return FALSE;
  }
  return TRUE;
}

// The digits of DecimalTextToNumber without its length check, for callers that checked the
// whole text once already (a long run of prefix suffixes would otherwise rescan the tail each
// time).
EFI_STATUS ReadDecimal(const CHAR8 *Text, const CHAR8 **End, UINT64 *Value) {
  const CHAR8 *P = Text;
  while (IsBlank(*P)) P++;
  while (*P == '0') P++;
  UINT64 Number = 0;
  for (; IsDecimalDigit(*P); P++) {
    UINT64 Digit = static_cast<UINT64>(*P - '0');
    if (Number > (kAllOnes - Digit) / 10) {
      *Value = kAllOnes;
      if (End != nullptr) *End = P;
      return EFI_UNSUPPORTED;
    }
    Number = Number * 10 + Digit;
  }
  *Value = Number;
  if (End != nullptr) *End = P;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS DecimalTextToNumber(const CHAR8 *Text, const CHAR8 **End, UINT64 *Value) {
  if (Text == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  if (IsTooLong(Text)) return EFI_INVALID_PARAMETER;
  if (End != nullptr) *End = Text;
  return ReadDecimal(Text, End, Value);
}

EFI_STATUS HexTextToNumber(const CHAR8 *Text, const CHAR8 **End, UINT64 *Value) {
  if (Text == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  if (IsTooLong(Text)) return EFI_INVALID_PARAMETER;
  if (End != nullptr) *End = Text;

  const CHAR8 *P = Text;
  while (IsBlank(*P)) P++;
  const CHAR8 First = *P;
  if (First == '0') {
    while (*P == '0') P++;
  }
  if (*P == 'x' || *P == 'X') {
    if (First != '0') {
      *Value = 0;  // an "x" with no zero before it is not a prefix: nothing is read
      return EFI_SUCCESS;
    }
    P++;
  }

  UINT64 Number = 0;
  for (; IsHexDigit(*P); P++) {
    UINT64 Digit = HexDigitValue(*P);
    if (Number > ((kAllOnes - Digit) >> 4)) {
      *Value = kAllOnes;
      if (End != nullptr) *End = P;
      return EFI_UNSUPPORTED;
    }
    Number = (Number << 4) + Digit;
  }
  *Value = Number;
  if (End != nullptr) *End = P;
  return EFI_SUCCESS;
}

UINT8 HexDigitValue(CHAR8 Character) {
  UINT8 C = static_cast<UINT8>(Character);
  if (C >= '0' && C <= '9') return static_cast<UINT8>(C - '0');
  if (C >= 'a' && C <= 'z') C = static_cast<UINT8>(C - 'a' + 'A');
  return static_cast<UINT8>(C - 55);
}

EFI_STATUS TextToIpv4Address(const CHAR8 *Text, const CHAR8 **End, EFI_IPv4_ADDRESS *Address) {
  if (Text == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
  // Every number below is read from a tail of this text, so one check covers them all.
  if (IsTooLong(Text)) return EFI_INVALID_PARAMETER;

  UINT8 Bytes[4];
  const CHAR8 *P = Text;
  for (UINTN I = 0; I < 4; I++) {
    if (I != 0) {
      if (*P != '.') return EFI_INVALID_PARAMETER;
      P++;
    }
    if (!IsDecimalDigit(*P)) return EFI_INVALID_PARAMETER;
    UINT64 Number = 0;
    const CHAR8 *Next = P;
    if (EFI_ERROR(ReadDecimal(P, &Next, &Number)) || Number > 255) return EFI_INVALID_PARAMETER;
    Bytes[I] = static_cast<UINT8>(Number);
    P = Next;
  }

  while (*P == '/') {
    P++;
    if (!IsDecimalDigit(*P)) break;  // a bare "/" ends the literal just after it
    UINT64 Prefix = 0;
    const CHAR8 *Next = P;
    if (EFI_ERROR(ReadDecimal(P, &Next, &Prefix)) || Prefix > 32) return EFI_INVALID_PARAMETER;
    P = Next;
  }

  CopyMem(Address->Addr, Bytes, sizeof(Bytes));
  if (End != nullptr) *End = P;
  return EFI_SUCCESS;
}

namespace {

constexpr UINTN kNoCompression = 16 + 1;  // where "::" occurred: above 16 while none has

// A prefix length after "/": 0 to 128 in decimal.
EFI_STATUS ReadIpv6Prefix(const CHAR8 **P) {
  UINT64 Prefix = 0;
  const CHAR8 *Next = *P;
  if (EFI_ERROR(DecimalTextToNumber(*P, &Next, &Prefix)) || Next == *P || Prefix > 128) {
    return EFI_UNSUPPORTED;
  }
  *P = Next;
  return EFI_SUCCESS;
}

// The 16 bytes of an address whose Written bytes were read, with "::" at Compression.
EFI_STATUS ExpandIpv6(const UINT8 *Work, UINTN Written, UINTN Compression,
                      EFI_IPv6_ADDRESS *Address) {
  const BOOLEAN Compressed = Compression != kNoCompression;
  if (Written == 16 ? Compressed : !Compressed) return EFI_UNSUPPORTED;
  UINT8 Result[16] = {};
  if (Compressed) {
    CopyMem(Result, Work, Compression);
    CopyMem(Result + 16 - (Written - Compression), Work + Compression, Written - Compression);
  } else {
    CopyMem(Result, Work, 16);
  }
  CopyMem(Address->Addr, Result, sizeof(Result));
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS TextToIpv6Address(const CHAR8 *Text, const CHAR8 **End, EFI_IPv6_ADDRESS *Address) {
  if (Text == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;

  UINT8 Work[16] = {};
  UINTN Written = 0;  // bytes stored in Work
  UINTN Compression = kNoCompression;
  BOOLEAN PrefixDue = FALSE;
  const CHAR8 *P = Text;

  for (;;) {
    // The start of an element.
    if (!IsHexDigit(*P)) {
      if (*P != ':' || PrefixDue || Compression != kNoCompression) return EFI_UNSUPPORTED;
      P++;
      Compression = Written;
      if (Written == 0) {
        if (*P != ':') return EFI_UNSUPPORTED;  // a leading colon must be half of "::"
        P++;
      }
      if (*P == '/') {
        PrefixDue = TRUE;
        P++;
        continue;
      }
      if (!IsHexDigit(*P)) break;
    }
    if (PrefixDue) {
      if (EFI_ERROR(ReadIpv6Prefix(&P))) return EFI_UNSUPPORTED;
      break;
    }

    UINT64 Group = 0;
    const CHAR8 *Next = P;
    if (EFI_ERROR(HexTextToNumber(P, &Next, &Group)) || Next - P > 4) return EFI_UNSUPPORTED;
    if (Written >= sizeof(Work)) return EFI_UNSUPPORTED;  // not reachable: a full area ends it
    Work[Written++] = static_cast<UINT8>(Group >> 8);
    Work[Written++] = static_cast<UINT8>(Group);
    P = Next;
    if (*P == '/') {
      PrefixDue = TRUE;
      P++;
      continue;
    }
    if (*P != ':' || Written >= sizeof(Work)) break;
    P++;
  }

  if (EFI_ERROR(ExpandIpv6(Work, Written, Compression, Address))) return EFI_UNSUPPORTED;
  if (End != nullptr) *End = P;
  return EFI_SUCCESS;
}
