// The status number of a response line as the caller's EFI_HTTP_STATUS_CODE.
#pragma once

#include "platform/uefi.h"

// Numbers without a member of their own (306, 600, ...) give HTTP_STATUS_UNSUPPORTED_STATUS.
EFI_HTTP_STATUS_CODE MapStatusNumber(UINT64 Number);
