// Serialises a caller's EFI_HTTP_MESSAGE into the bytes of an HTTP/1.1 request.
#pragma once

#include "platform/uefi.h"

// A message with a request becomes: method word, " ", RequestTarget, " HTTP/1.1\r\n", the
// header block formatted by EFI_HTTP_UTILITIES_PROTOCOL.Build, then the body when Body is
// set. A message without a request is body bytes only (no header fields, BodyLength not 0).
// The buffer is fresh pool that the caller frees; its size counts no NUL. When Build succeeds
// without a block, its status is returned and both outputs stay as they were. Fields that
// CheckHeaderFields refuses are refused here too (EFI_INVALID_PARAMETER), before Build.
EFI_STATUS BuildRequestMessage(const EFI_HTTP_MESSAGE *Message, const CHAR8 *RequestTarget,
                               CHAR8 **RequestMessage, UINTN *RequestSize);
