// EFI_IP4_CONFIG2_PROTOCOL and EFI_IP6_CONFIG_PROTOCOL on the network controller, as far as
// the driver reads them: the DNS server lists.
#pragma once

#include "firmware/check/check.h"

namespace check {

constexpr EFI_IPv4_ADDRESS kDns4Servers[] = {{{192, 0, 2, 53}}, {{192, 0, 2, 54}}};
constexpr EFI_IPv6_ADDRESS kDns6Servers[] = {
    {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53}}};

EFI_STATUS InstallIpConfig(EFI_HANDLE Controller);
EFI_STATUS UninstallIpConfig();

}  // namespace check
