// Fills the EFIAPI tables of the host platform; private to host/core.
#pragma once

#include "platform/uefi.h"

namespace quilvane::host {

void FillBootServices(EFI_BOOT_SERVICES &Table);
void FillRuntimeServices(EFI_RUNTIME_SERVICES &Table);
UINT32 Crc32(const VOID *Data, UINTN Size);

}  // namespace quilvane::host
