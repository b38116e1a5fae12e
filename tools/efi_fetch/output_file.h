// A body's file: on the volume the application was loaded from (the loaded image's
// DeviceHandle), through EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL, written through
// a buffer of its own. The body goes to a temporary file in the target's folder, which takes
// the target's place only once the body came whole: a fetch that fails keeps the old file.
#pragma once

#include "platform/file.h"

namespace quilvane::efi_fetch {

// Whether Name can be a path on the volume: not empty, and no volume ("fs1:") in front.
BOOLEAN IsVolumePath(const CHAR16 *Name);

// The size of Name.part on Image's volume: 0 when there is none.
UINT64 PartialSize(EFI_HANDLE Image, const CHAR16 *Name);
// The validator of the response a partial file began with, kept beside it (Name.part.validator):
// read into Text (NUL-ended, empty when there is none), written, or removed.
VOID ReadValidator(EFI_HANDLE Image, const CHAR16 *Name, CHAR8 *Text, UINTN Size);
EFI_STATUS WriteValidator(EFI_HANDLE Image, const CHAR16 *Name, const CHAR8 *Text);
VOID RemoveValidator(EFI_HANDLE Image, const CHAR16 *Name);

class OutputFile {
 public:
  // Opens a temporary file beside Name (a path from the volume's root, with '\' or '/') on the
  // volume of Image's device; the file of that name stays as it is. EFI_INVALID_PARAMETER for
  // a name with a volume in front ("fs1:"), EFI_ACCESS_DENIED for a directory, EFI_UNSUPPORTED
  // when the device has no file system; otherwise the volume's own status.
  EFI_STATUS Open(EFI_HANDLE Image, const CHAR16 *Name);
  // Opens the partial file beside Name that a cut download kept (Name.part) to write on at its
  // end; Close puts it in the target's place as Open's file.
  EFI_STATUS OpenContinuing(EFI_HANDLE Image, const CHAR16 *Name);
  // Closes the file short of its end and keeps it as Name.part, for a later -C -.
  EFI_STATUS KeepPartial();
  BOOLEAN IsOpen() const { return File_ != nullptr; }
  // The first failure stays: later writes return it again.
  EFI_STATUS Write(const VOID *Data, UINTN Length);
  // Writes what is buffered, flushes and closes, then puts the file in the target's place:
  // the old file is deleted and the new one renamed (SetInfo with the target's name), or, on a
  // volume that renames nothing, copied under the target's name. The first failure, after
  // which no temporary file is left.
  EFI_STATUS Close();
  // Deletes the temporary file: a body that did not come whole replaces nothing.
  VOID Discard();

 private:
  EFI_STATUS Drain();
  EFI_STATUS Replace();
  EFI_STATUS CopyToTarget();
  EFI_STATUS OpenHere(EFI_HANDLE Image, const CHAR16 *Name, BOOLEAN Continuing);
  VOID Release();
  static constexpr UINTN kBufferSize = 64 * 1024;
  EFI_FILE_PROTOCOL *Root_ = nullptr;
  EFI_FILE_PROTOCOL *File_ = nullptr;
  CHAR16 *Path_ = nullptr;       // the target, with the volume's separators
  CHAR16 *Temporary_ = nullptr;  // Path_ and a suffix
  UINT8 *Buffer_ = nullptr;
  UINTN Buffered_ = 0;
  EFI_STATUS Failure_ = EFI_SUCCESS;
};

}  // namespace quilvane::efi_fetch
