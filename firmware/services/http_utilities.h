// EFI_HTTP_UTILITIES_PROTOCOL, which U-Boot lacks: Build and Parse of header sections. Parse
// reads network input, so it is as strict as the host platform's: token names, no control bytes
// in values, a line ends only at LF (or CRLF), continuation lines join with one space, and an
// empty line ends the section only at its end. Every buffer it hands out is the caller's (the
// driver's) to free.
#pragma once

#include "firmware/services/services.h"

namespace services {

EFI_STATUS InstallHttpUtilities();
EFI_HTTP_UTILITIES_PROTOCOL *HttpUtilitiesInterface();
EFI_STATUS UninstallHttpUtilities();

}  // namespace services
