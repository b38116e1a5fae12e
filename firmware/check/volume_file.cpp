/*
 * Reaches the volume through the device handle of the running image, then reads a file piece by
 * piece or deletes it. OpenOnOwnVolume hands an open file to its caller, who must end it with
 * Close or Delete.
 */
#include "firmware/check/volume_file.h"

#include "platform/file.h"

namespace check {

namespace {

EFI_STATUS OpenOnOwnVolume(const CHAR16 *Name, UINT64 Mode, EFI_FILE_PROTOCOL **File) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(gImage, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Self));
  if (EFI_ERROR(Status)) return Status;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  Status = gBS->HandleProtocol(Self->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid,
                               reinterpret_cast<VOID **>(&Volume));
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL *Root = nullptr;
  Status = Volume->OpenVolume(Volume, &Root);
  if (EFI_ERROR(Status)) return Status;
  Status = Root->Open(Root, File, const_cast<CHAR16 *>(Name), Mode, 0);
  // The root is closed whether or not the open succeeded; a file opened from it remains usable.
  Root->Close(Root);
  return Status;
}

}  // namespace

EFI_STATUS ReadVolumeFile(const CHAR16 *Name, Bytes *Content) {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = OpenOnOwnVolume(Name, EFI_FILE_MODE_READ, &File);
  if (EFI_ERROR(Status)) return Status;
  UINT8 *Piece = static_cast<UINT8 *>(Allocate(16 * 1024));
  if (Piece == nullptr) {
    File->Close(File);
    return EFI_OUT_OF_RESOURCES;
  }
  for (;;) {
    // Read overwrites Size with the count it delivered, so it is set anew each round.
    UINTN Size = 16 * 1024;
    Status = File->Read(File, &Size, Piece);
    // Success with zero bytes marks the end of the file. After an error, *Content keeps the pieces
    // already appended.
    if (EFI_ERROR(Status) || Size == 0) break;
    if (!Append(Content, Piece, Size)) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
  }
  Free(Piece);
  File->Close(File);
  return Status;
}

EFI_STATUS DeleteVolumeFile(const CHAR16 *Name) {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = OpenOnOwnVolume(Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &File);
  if (EFI_ERROR(Status)) return Status;
  // Delete closes the handle even when the deletion fails, so no Close follows.
  return File->Delete(File);
}

}  // namespace check
