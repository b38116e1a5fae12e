// UnloadImage: the image's own Unload, then the loader's release of what loading took.
#include "host/core/platform.h"
#include "platform/guids.h"

namespace quilvane::host {

void Platform::SetImageRelease(EFI_HANDLE Image, std::function<void(EFI_HANDLE)> Release) {
  ImageReleases_[Image] = std::move(Release);
}

void Platform::ClearImageRelease(EFI_HANDLE Image) { ImageReleases_.erase(Image); }

EFI_STATUS Platform::UnloadImage(EFI_HANDLE Image) {
  auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(
      Protocols_.InterfaceOf(Image, gEfiLoadedImageProtocolGuid));
  if (Loaded == nullptr) return EFI_INVALID_PARAMETER;  // not an image handle
  if (Loaded->Unload == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS Status = Loaded->Unload(Image);
  if (EFI_ERROR(Status)) return Status;
  // Taken out before the call: releasing uninstalls the image's protocols and its handle goes.
  auto Found = ImageReleases_.find(Image);
  if (Found != ImageReleases_.end()) {
    auto Release = std::move(Found->second);
    ImageReleases_.erase(Found);
    if (Release) Release(Image);
  }
  return EFI_SUCCESS;
}

}  // namespace quilvane::host
