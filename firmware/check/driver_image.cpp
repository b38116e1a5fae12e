/*
 * Finds the volume the check itself was loaded from, loads an image file from it, starts and
 * unloads that image, and counts the protocol interfaces that can still be traced to it. Loading
 * goes by device path: the volume's own path is copied, extended with a file node and handed to
 * LoadImage. LoadDriver fills the DriverImage that the other calls take, so it comes first.
 * Starting and unloading need its handle, while the search also uses its address range and asks
 * the pool accounting about blocks outside that range.
 */
#include "firmware/check/driver_image.h"

#include "firmware/check/pool_accounting.h"
#include "platform/device_path.h"

namespace check {

namespace {

// The device path of the check's volume followed by a file path node for FileName.
EFI_DEVICE_PATH_PROTOCOL *FilePathOnOwnVolume(const CHAR16 *FileName) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gImage, &gEfiLoadedImageProtocolGuid,
                                    reinterpret_cast<VOID **>(&Self))) ||
      Self == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Volume = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Self->DeviceHandle, &gEfiDevicePathProtocolGuid,
                                    reinterpret_cast<VOID **>(&Volume))) ||
      Volume == nullptr) {
    return nullptr;
  }
  UINTN VolumeSize = 0;
  // The walk stops at the end node without counting it, so VolumeSize covers just the nodes to
  // copy and the file node can follow them directly.
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Volume; !IsDevicePathEnd(Node);) {
    UINT16 Length = DevicePathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;  // a broken path
    VolumeSize += Length;
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        reinterpret_cast<const UINT8 *>(Node) + Length);
  }
  // The name is stored with its NUL. For "a.efi" that is (5 + 1) * 2 = 12 bytes, and the 4-byte
  // node header makes FileNodeSize 16.
  const UINTN NameSize = (TextLength(FileName) + 1) * sizeof(CHAR16);
  const UINTN FileNodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + NameSize;
  UINT8 *Path =
      static_cast<UINT8 *>(Allocate(VolumeSize + FileNodeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (Path == nullptr) return nullptr;
  CopyBytes(Path, Volume, VolumeSize);
  EFI_DEVICE_PATH_PROTOCOL *File = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path + VolumeSize);
  File->Type = MEDIA_DEVICE_PATH;
  File->SubType = MEDIA_FILEPATH_DP;
  // A node's length counts its header and is stored low byte first: 16 becomes 0x10, 0x00.
  File->Length[0] = static_cast<UINT8>(FileNodeSize);
  File->Length[1] = static_cast<UINT8>(FileNodeSize >> 8);
  CopyBytes(Path + VolumeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL), FileName, NameSize);
  EFI_DEVICE_PATH_PROTOCOL *End =
      reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path + VolumeSize + FileNodeSize);
  End->Type = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End->Length[0] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  End->Length[1] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

// The range is half open: an interface at Base counts, one at Base + Size does not. A zeroed
// DriverImage has a null Base and matches nothing.
BOOLEAN InImage(const DriverImage &Image, const VOID *Interface) {
  const UINT8 *Base = static_cast<const UINT8 *>(Image.Base);
  const UINT8 *At = static_cast<const UINT8 *>(Interface);
  return Base != nullptr && At >= Base && At < Base + Image.Size;
}

// U-Boot has no HTTP of its own: any HTTP protocol is the driver's. Driver bindings are the
// driver's when they name its image.
BOOLEAN IsDriverProtocol(const DriverImage &Image, const EFI_GUID *Guid, const VOID *Interface) {
  if (SameGuid(Guid, &gEfiHttpServiceBindingProtocolGuid) ||
      SameGuid(Guid, &gEfiHttpProtocolGuid)) {
    return TRUE;
  }
  if (SameGuid(Guid, &gEfiDriverBindingProtocolGuid) && Interface != nullptr) {
    return static_cast<const EFI_DRIVER_BINDING_PROTOCOL *>(Interface)->ImageHandle == Image.Handle;
  }
  return FALSE;
}

}  // namespace

EFI_STATUS LoadImageFile(const CHAR16 *FileName, EFI_HANDLE *Handle) {
  *Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = FilePathOnOwnVolume(FileName);
  if (Path == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS Status = gBS->LoadImage(FALSE, gImage, Path, nullptr, 0, Handle);
  Free(Path);
  return Status;
}

EFI_STATUS LoadDriver(const CHAR16 *FileName, DriverImage *Image) {
  // Zeroed first, so that a failed load leaves a null handle and a null Base behind.
  ZeroBytes(Image, sizeof(*Image));
  EFI_STATUS Status = LoadImageFile(FileName, &Image->Handle);
  if (EFI_ERROR(Status)) return Status;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = gBS->HandleProtocol(Image->Handle, &gEfiLoadedImageProtocolGuid,
                               reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) return Status;
  if (Loaded == nullptr) return EFI_NOT_FOUND;
  Image->Base = Loaded->ImageBase;
  Image->Size = Loaded->ImageSize;
  return EFI_SUCCESS;
}

EFI_STATUS StartDriver(const DriverImage &Image, EFI_STATUS *EntryStatus) {
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  *EntryStatus = gBS->StartImage(Image.Handle, &ExitDataSize, &ExitData);
  // StartImage may hand back exit data from the pool, which is the caller's to free.
  if (ExitData != nullptr) gBS->FreePool(ExitData);
  return *EntryStatus;
}

EFI_STATUS UnloadDriver(const DriverImage &Image) { return gBS->UnloadImage(Image.Handle); }

UINTN DriverProtocolsInstalled(const DriverImage &Image) {
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles))) {
    return 1;  // nothing could be searched: nothing is proven
  }
  UINTN Found = 0;
  for (UINTN H = 0; H < HandleCount; H++) {
    EFI_GUID **Guids = nullptr;
    UINTN GuidCount = 0;
    if (EFI_ERROR(gBS->ProtocolsPerHandle(Handles[H], &Guids, &GuidCount))) continue;
    for (UINTN G = 0; G < GuidCount; G++) {
      VOID *Interface = nullptr;
      // Interface stays null when the lookup fails. The HTTP GUIDs still count then, as they are
      // matched without looking at the pointer. An interface that meets several of the tests below
      // counts once.
      gBS->HandleProtocol(Handles[H], Guids[G], &Interface);
      if (IsDriverProtocol(Image, Guids[G], Interface) || InImage(Image, Interface) ||
          IsDriverAllocation(Interface)) {
        Found++;
      }
    }
    gBS->FreePool(Guids);
  }
  gBS->FreePool(Handles);
  return Found;
}

}  // namespace check
