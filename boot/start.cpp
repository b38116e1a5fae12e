#include "boot/start.h"

#include "platform/load_file.h"

namespace boot {

namespace {

struct InitrdFile {
  EFI_LOAD_FILE2_PROTOCOL Protocol;
  const Download *Data;
};

InitrdFile gInitrd;
INITRD_MEDIA_DEVICE_PATH gInitrdPath = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
     LINUX_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

EFI_STATUS EFIAPI LoadInitrd(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                             BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer) {
  if (This != &gInitrd.Protocol || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (BootPolicy) return EFI_UNSUPPORTED;  // a load file of the second kind never boots
  const Download &Data = *gInitrd.Data;
  if (Buffer == nullptr || *BufferSize < Data.Length) {
    *BufferSize = Data.Length;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyBytes(Buffer, Data.Data, Data.Length);
  *BufferSize = Data.Length;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS StartDownloaded(const Download &Image, const CHAR16 *CommandLine, const Download *Initrd,
                           const CHAR8 **Problem) {
  EFI_HANDLE Started = nullptr;
  EFI_STATUS Status = gBS->LoadImage(FALSE, gImage, nullptr, Image.Data, Image.Length, &Started);
  if (EFI_ERROR(Status)) return *Problem = "LoadImage refused the image", Status;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (EFI_ERROR(Status = gBS->HandleProtocol(Started, &gEfiLoadedImageProtocolGuid,
                                             reinterpret_cast<VOID **>(&Loaded)))) {
    gBS->UnloadImage(Started);
    return *Problem = "the loaded image's protocol", Status;
  }
  // The command line stays ours: the image reads it while it runs.
  CHAR16 *Options = nullptr;
  const UINTN Length = TextLength(CommandLine);
  if (Length != 0) {
    Options = static_cast<CHAR16 *>(Allocate((Length + 1) * sizeof(CHAR16)));
    if (Options == nullptr) {
      gBS->UnloadImage(Started);
      return *Problem = "memory for the command line", EFI_OUT_OF_RESOURCES;
    }
    CopyBytes(Options, CommandLine, Length * sizeof(CHAR16));
    Loaded->LoadOptions = Options;
    Loaded->LoadOptionsSize = static_cast<UINT32>((Length + 1) * sizeof(CHAR16));
  }
  EFI_HANDLE InitrdHandle = nullptr;
  if (Initrd != nullptr) {
    gInitrd.Protocol.LoadFile = LoadInitrd;
    gInitrd.Data = Initrd;
    Status = gBS->InstallMultipleProtocolInterfaces(&InitrdHandle, &gEfiDevicePathProtocolGuid,
                                                    &gInitrdPath, &gEfiLoadFile2ProtocolGuid,
                                                    &gInitrd.Protocol, nullptr);
    if (EFI_ERROR(Status)) {
      gBS->UnloadImage(Started);
      Free(Options);
      return *Problem = "offering the initrd (does the firmware offer one already?)", Status;
    }
  }
  Status = gBS->StartImage(Started, nullptr, nullptr);
  if (InitrdHandle != nullptr) {
    gBS->UninstallMultipleProtocolInterfaces(InitrdHandle, &gEfiDevicePathProtocolGuid,
                                             &gInitrdPath, &gEfiLoadFile2ProtocolGuid,
                                             &gInitrd.Protocol, nullptr);
  }
  Free(Options);
  if (EFI_ERROR(Status)) *Problem = "the started image returned an error";
  return Status;
}

}  // namespace boot
