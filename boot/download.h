// One GET through EFI_HTTP_PROTOCOL into memory, with a progress line.
#pragma once

#include "boot/boot.h"

namespace boot {

struct Download {
  UINT8 *Data;  // pool memory, the caller's to free
  UINTN Length;
  UINT64 Milliseconds;  // from the request to the last byte
};

// The whole body of a 200 response, or an error; *Problem names what failed.
EFI_STATUS DownloadToMemory(EFI_HANDLE Controller, const CHAR16 *Url, Download *Out,
                            const CHAR8 **Problem);

}  // namespace boot
