// The EFIAPI members of EFI_TLS_PROTOCOL and EFI_TLS_CONFIGURATION_PROTOCOL: argument checks,
// pool memory for what they hand out, and the call into the session behind the interface.
#pragma once

#include "platform/uefi.h"

namespace quilvane::host::tls {

void FillTlsProtocol(EFI_TLS_PROTOCOL &Protocol);
void FillTlsConfiguration(EFI_TLS_CONFIGURATION_PROTOCOL &Protocol);

}  // namespace quilvane::host::tls
