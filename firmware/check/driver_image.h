// The driver under test, as firmware loads it: its file on the check's own volume named by a
// device path, the firmware's LoadImage and StartImage, and at the end UnloadImage; and the
// search for anything of the driver's still installed afterwards.
#pragma once

#include "firmware/check/check.h"

namespace check {

struct DriverImage {
  EFI_HANDLE Handle;
  VOID *Base;  // where the loader placed it
  UINT64 Size;
};

// Loads FileName (a path on the check's own volume) with the firmware's loader: any image, and
// the driver under test with where it was placed.
EFI_STATUS LoadImageFile(const CHAR16 *FileName, EFI_HANDLE *Handle);
EFI_STATUS LoadDriver(const CHAR16 *FileName, DriverImage *Image);
EFI_STATUS StartDriver(const DriverImage &Image, EFI_STATUS *EntryStatus);
EFI_STATUS UnloadDriver(const DriverImage &Image);

// Protocol interfaces on any handle that lie in the image's memory or in a block of the driver's
// that is not yet freed, and the driver's own protocols (driver bindings, component names, HTTP
// service bindings and HTTP protocols) wherever they are.
UINTN DriverProtocolsInstalled(const DriverImage &Image);

}  // namespace check
