// URLs as the application takes them: checked before the driver sees one, so that a mistake
// is named rather than left to whatever the driver makes of it, and taken apart for the Host
// field and the messages. The driver's own URL parser does the splitting.
#pragma once

#include "platform/uefi.h"

namespace quilvane::efi_fetch {

// Every text is pool, owned by the record until ReleaseTargetUrl.
struct TargetUrl {
  CHAR16 *Wide;      // what the driver gets: the URL without its fragment
  CHAR8 *Text;       // the same in 8 bits
  CHAR8 *Host;       // decoded, an IPv6 literal without its brackets
  CHAR8 *Authority;  // host and port as written, without user information: the Host field
  CHAR8 *Target;     // path and query, as the request line names them
  BOOLEAN Https;
  BOOLEAN Ipv6;  // a bracketed IPv6 literal: the child is configured for IPv6
};

// EFI_UNSUPPORTED for a scheme other than http or https; EFI_INVALID_PARAMETER for a URL that
// is malformed (a character outside printable ASCII, no scheme or host, a port outside 1-65535,
// a bracket without its pair); *Why says which. EFI_OUT_OF_RESOURCES.
EFI_STATUS CheckUrl(const CHAR16 *Url, TargetUrl *Out, const CHAR8 **Why);
VOID ReleaseTargetUrl(TargetUrl *Url);

}  // namespace quilvane::efi_fetch
