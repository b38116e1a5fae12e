// PLATFORM_SETTINGS_PROTOCOL of the check: the four numbered settings the driver reads, which a
// case may change (a short I/O time-out, DNS retries that show in the DNS configuration).
#pragma once

#include "firmware/check/check.h"

namespace check {

constexpr UINT32 kCheckDnsRetryCount = 4;
constexpr UINT32 kCheckDnsRetryInterval = 3;
constexpr UINT32 kCheckIoTimeout = 2000;
constexpr UINT32 kCheckTcpBufferSize = 65536;

EFI_STATUS InstallSettings();
EFI_STATUS UninstallSettings();
VOID SetSetting(UINTN Number, UINT32 Value);
// Every setting back to the check's value above.
VOID ResetSettings();

}  // namespace check
