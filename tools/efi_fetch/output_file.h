// A body's file: on the volume the application was loaded from (the loaded image's
// DeviceHandle), through EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL, written through
// a buffer of its own.
#pragma once

#include "platform/file.h"

namespace quilvane::efi_fetch {

// Whether Name can be a path on the volume: not empty, and no volume ("fs1:") in front.
BOOLEAN IsVolumePath(const CHAR16 *Name);

class OutputFile {
 public:
  // Opens Name (a path from the volume's root, with '\' or '/') on the volume of Image's
  // device, replacing a file of that name. EFI_INVALID_PARAMETER for a name with a volume in
  // front ("fs1:"), EFI_ACCESS_DENIED for a directory or a file that cannot be replaced,
  // EFI_UNSUPPORTED when the device has no file system; otherwise the volume's own status.
  EFI_STATUS Open(EFI_HANDLE Image, const CHAR16 *Name);
  BOOLEAN IsOpen() const { return File_ != nullptr; }
  // The first failure stays: later writes return it again.
  EFI_STATUS Write(const VOID *Data, UINTN Length);
  // Writes what is buffered, flushes and closes; the first failure of the three.
  EFI_STATUS Close();
  // Closes and deletes the file: a body that did not come whole does not stay under its name.
  VOID Discard();

 private:
  EFI_STATUS Drain();
  VOID Release();
  static constexpr UINTN kBufferSize = 64 * 1024;
  EFI_FILE_PROTOCOL *Root_ = nullptr;
  EFI_FILE_PROTOCOL *File_ = nullptr;
  UINT8 *Buffer_ = nullptr;
  UINTN Buffered_ = 0;
  EFI_STATUS Failure_ = EFI_SUCCESS;
};

}  // namespace quilvane::efi_fetch
