// One URL fetched through the session's HTTP child: the request, the response's head (interim
// ones skipped), and the body piece by piece into a file on the application's volume or onto
// the console, de-chunked on the way. Whatever goes wrong is said on the console, and its
// status returned.
#pragma once

#include "tools/efi_fetch/http_session.h"

namespace quilvane::efi_fetch {

struct FetchSettings {
  EFI_HANDLE Image;        // whose volume a file is written to
  BOOLEAN IncludeHeaders;  // -i
  BOOLEAN Verbose;         // -v
  const CHAR16 *Range;     // -r
  BOOLEAN Resume;          // -C -
  UINT32 Retries;          // --retry
  BOOLEAN HasRetryDelay;   // --retry-delay
  UINT32 RetryDelaySeconds;
};

// OutputName NULL: the body goes to the console. EFI_SUCCESS when the server answered with a
// status below 300 and the body came whole and was written; EFI_HTTP_ERROR for a status of
// 300 or more (whose body is shown on the console, but never written to a file); otherwise the
// status of what failed.
EFI_STATUS FetchUrl(HttpSession &Session, const FetchSettings &Settings, const CHAR16 *Url,
                    const CHAR16 *OutputName);

}  // namespace quilvane::efi_fetch
