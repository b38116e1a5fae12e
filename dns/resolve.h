// One address of the instance's family for a host name, through the platform's DNS services on
// the HTTP service's controller. Nothing of a resolution outlives the call.
#pragma once

#include "platform/uefi.h"

struct HttpInstance;

// HostName: NUL-terminated UCS-2. On success *Address holds the first address of the answer.
// EFI_DEVICE_ERROR for an answer without addresses; otherwise the platform's status.
EFI_STATUS ResolveHostByDns4(HttpInstance *Instance, CHAR16 *HostName, EFI_IPv4_ADDRESS *Address);
EFI_STATUS ResolveHostByDns6(HttpInstance *Instance, CHAR16 *HostName, EFI_IPv6_ADDRESS *Address);
