// Header-field lookup and the 8-bit text helpers the message code shares.
#pragma once

#include "platform/uefi.h"

// The first entry, in array order, whose name equals FieldName ignoring ASCII letter case;
// nullptr when there is none or an argument is missing.
EFI_HTTP_HEADER *FindHeaderField(UINTN HeaderCount, EFI_HTTP_HEADER *Headers,
                                 const CHAR8 *FieldName);
// Zero when the texts are equal with a to z folded to A to Z; otherwise the difference of the
// first folded bytes that differ, each read as a signed byte.
INTN CompareTextNoCase(const CHAR8 *First, const CHAR8 *Second);
// The first occurrence of Pattern in Text, byte for byte; Text itself for an empty pattern.
const CHAR8 *FindText(const CHAR8 *Text, const CHAR8 *Pattern);
inline CHAR8 *FindText(CHAR8 *Text, const CHAR8 *Pattern) {
  return const_cast<CHAR8 *>(FindText(static_cast<const CHAR8 *>(Text), Pattern));
}

// The caller's fields of a request, each a name that is a token (RFC 9110: no blank, colon,
// control or separator, not empty) and a value without controls but HTAB: EFI_SUCCESS, else
// EFI_INVALID_PARAMETER (a null name or value, or Count fields without an array, included).
// A CR or LF would end the line early and forge another field or a request of its own, so the
// driver refuses them itself rather than trust the platform's Build.
EFI_STATUS CheckHeaderFields(UINTN Count, const EFI_HTTP_HEADER *Headers);

// Largest destination CopyWideToNarrow accepts, in bytes.
constexpr UINT64 kMaxNarrowTextSize = 1000000;

// Copies the low byte of each character of Source and a NUL into Destination. Nothing is
// written unless every check passes: EFI_INVALID_PARAMETER (null, size 0 or above the limit),
// EFI_BUFFER_TOO_SMALL (no room for the NUL), EFI_ACCESS_DENIED (the two overlap).
EFI_STATUS CopyWideToNarrow(const CHAR16 *Source, CHAR8 *Destination, UINT64 DestinationSize);
