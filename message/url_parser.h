// URL splitting. ParseUrl records where each of eight fields lies in the caller's text, without
// copying or changing it; the getters decode percent escapes and extract what a connection
// needs (host, port, address literals).
#pragma once

#include "platform/uefi.h"

enum UrlField : UINT32 {
  UrlFieldScheme = 0,
  UrlFieldAuthority = 1,
  UrlFieldPath = 2,
  UrlFieldQuery = 3,
  UrlFieldFragment = 4,
  UrlFieldUserInfo = 5,
  UrlFieldHost = 6,
  UrlFieldPort = 7,
  UrlFieldMax = 8
};

// One enumeration for the main pass and the authority pass.
enum UrlState : UINT32 {
  UrlStateStart,
  UrlStateScheme,
  UrlStateSchemeColon,
  UrlStateSchemeSlash,
  UrlStateAuthorityStart,
  UrlStateAuthority,
  UrlStateAuthorityAt,
  UrlStatePath,
  UrlStateQueryStart,
  UrlStateQuery,
  UrlStateFragmentStart,
  UrlStateFragment,
  UrlStateUserInfo,
  UrlStateHost,
  UrlStateHostLiteral,
  UrlStatePortStart,
  UrlStatePort,
  UrlStateInvalid
};

typedef struct {
  UINT32 FieldOffset;  // index of the field's first character in the URL text
  UINT32 FieldLength;  // in characters
} UrlFieldData;

// Made by ParseUrl from zeroed pool; its caller frees it with FreePool.
typedef struct {
  UINT16 FieldBitmap;  // bit i set when field i is present
  UrlFieldData FieldData[UrlFieldMax];
} UrlParser;
static_assert(sizeof(UrlParser) == 68);

inline BOOLEAN UrlHasField(const UrlParser *Parser, UrlField Field) {
  return (Parser->FieldBitmap & (1u << Field)) != 0;
}

// The longest URL a request may carry, in characters.
constexpr UINTN kMaxUrlCharacters = 999999;

// Counts the characters of a caller's 16-bit URL into *Length. EFI_INVALID_PARAMETER for a
// null or too long URL, or one with any character but printable ASCII (0x21 to 0x7E): the
// driver works on 8-bit text, and a wider character would become another one there (U+0140 an
// "@", U+012F a "/", U+0100 the URL's end), a control or blank a break in the request line.
EFI_STATUS CheckUrlText(const CHAR16 *Url, UINTN *Length);

// Splits Length characters of Url. Refuses only spaces, CR, LF and "@@" in the authority
// (EFI_INVALID_PARAMETER); no record is handed out on failure.
EFI_STATUS ParseUrl(const CHAR8 *Url, UINT32 Length, UrlParser **Parser);
UrlState NextUrlState(CHAR8 Character, UrlState State);
// Fills the user info, host and port fields from the authority field.
EFI_STATUS SplitAuthority(const CHAR8 *Url, BOOLEAN FoundAt, UrlParser *Parser);

// Decodes "%XX" escapes of Length characters into Output, which must hold Length bytes.
// The result is not NUL-terminated.
EFI_STATUS PercentDecode(const CHAR8 *Text, UINT32 Length, CHAR8 *Output, UINT32 *DecodedLength);

// The origin-form request target of a parsed URL, NUL-terminated, in a new pool buffer the
// caller frees: the path ("/" when it is empty) and "?" with the query when there is one, as
// written. Neither user info nor fragment ever goes to the server. EFI_INVALID_PARAMETER
// unless the URL is absolute, its authority right after "scheme://".
EFI_STATUS GetRequestTarget(const CHAR8 *Url, const UrlParser *Parser, CHAR8 **Target);

// The decoded host, NUL-terminated, in a new pool buffer the caller frees. IPv6 literals keep
// their brackets. EFI_NOT_FOUND without a host.
EFI_STATUS GetHostFromUrl(const CHAR8 *Url, const UrlParser *Parser, CHAR8 **Host);
// The decoded port, all decimal digits, at most 65535. EFI_NOT_FOUND without a port.
EFI_STATUS GetPortFromUrl(const CHAR8 *Url, const UrlParser *Parser, UINT16 *Port);
// Succeeds only when the whole host name is an IPv4 literal.
EFI_STATUS GetIpv4FromUrl(const CHAR8 *HostName, EFI_IPv4_ADDRESS *Address);
// Succeeds only when the host field is a bracketed IPv6 literal (with an optional prefix).
EFI_STATUS GetIpv6FromUrl(const CHAR8 *Url, const UrlParser *Parser, EFI_IPv6_ADDRESS *Address);
