// Files on the check's own volume (the device it was loaded from), through the firmware's
// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL: what an application of ours wrote there, read back.
#pragma once

#include "firmware/check/check.h"

namespace check {

// Appends the whole file to *Content; Name is a path from the volume's root.
EFI_STATUS ReadVolumeFile(const CHAR16 *Name, Bytes *Content);
EFI_STATUS DeleteVolumeFile(const CHAR16 *Name);

}  // namespace check
