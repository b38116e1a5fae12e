// Starting a downloaded image: LoadImage from memory, its command line as load options, an
// initrd offered through EFI_LOAD_FILE2_PROTOCOL on the Linux initrd media device path.
#pragma once

#include "boot/download.h"

namespace boot {

// Initrd may be nullptr. Returns what the image's StartImage returned, or why it could not be
// started (*Problem names it).
EFI_STATUS StartDownloaded(const Download &Image, const CHAR16 *CommandLine, const Download *Initrd,
                           const CHAR8 **Problem);

}  // namespace boot
