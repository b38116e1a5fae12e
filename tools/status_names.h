// Names for what the driver reports, as the command prints them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/uefi.h"

namespace quilvane::tools {

std::string StatusName(EFI_STATUS Status);     // "EFI_TIMEOUT", or the number in hex
const char *StatusMeaning(EFI_STATUS Status);  // a few words for a person
// The same for a status that a response token ended with, where some statuses (a parse
// failure above all) mean something else than on a request.
const char *ResponseStatusMeaning(EFI_STATUS Status);
const char *NotifyEventName(uint32_t Event);  // "HostLookup", "TcpConnect", ...
unsigned StatusCodeNumber(
    EFI_HTTP_STATUS_CODE Code);  // 404 for HTTP_STATUS_404_NOT_FOUND; 0 unknown

}  // namespace quilvane::tools
