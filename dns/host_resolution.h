// One address of the instance's family for a host name, through the platform's DNS services.
#pragma once

#include "platform/uefi.h"

struct HttpInstance;

EFI_STATUS ResolveHostByDns4(HttpInstance *Instance, CHAR16 *HostName, EFI_IPv4_ADDRESS *Address);
EFI_STATUS ResolveHostByDns6(HttpInstance *Instance, CHAR16 *HostName, EFI_IPv6_ADDRESS *Address);
