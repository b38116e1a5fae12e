// What a caller of the HTTP protocol calls the statuses it meets: the UEFI name of each, a few
// words for a person, and the number of an HTTP status code. Freestanding, so that the quilvane
// command and QuilvaneFetch.efi on the target say the same.
#pragma once

#include "platform/uefi.h"

namespace quilvane::caller {

// "EFI_TIMEOUT"; nullptr for a status without a name of ours.
const CHAR8 *StatusName(EFI_STATUS Status);
// "timed out"; "unknown status" for one without a name.
const CHAR8 *StatusMeaning(EFI_STATUS Status);
// The same for a status that a response token ended with, where some statuses (a parse
// failure above all) mean something else than on a request.
const CHAR8 *ResponseStatusMeaning(EFI_STATUS Status);
// "HostLookup", "TcpConnect", ...; "Unknown" for any other event.
const CHAR8 *NotifyEventName(UINT32 Event);
// 404 for HTTP_STATUS_404_NOT_FOUND; 0 for a code without a number.
UINT32 StatusCodeNumber(EFI_HTTP_STATUS_CODE Code);

}  // namespace quilvane::caller
