// The linked-in driver, entered as firmware enters an image: on an image handle that carries an
// EFI_LOADED_IMAGE_PROTOCOL, and unloaded through that protocol's Unload.
#pragma once

#include "platform/uefi.h"

namespace quilvane::test {

class LoadedDriver {
 public:
  LoadedDriver() = default;
  LoadedDriver(const LoadedDriver &) = delete;
  LoadedDriver &operator=(const LoadedDriver &) = delete;
  // Unloads the driver if it is still loaded and removes the image handle.
  ~LoadedDriver();

  // Makes the image handle and calls the driver's ImageEntry. With WithLoadedImage false the
  // handle carries some other protocol instead, as a broken loader would leave it.
  EFI_STATUS Load(EFI_SYSTEM_TABLE *SystemTable, bool WithLoadedImage = true);
  // Calls the Unload that the entry set; EFI_UNSUPPORTED when none was set.
  EFI_STATUS Unload();

  EFI_HANDLE ImageHandle() const { return ImageHandle_; }
  const EFI_LOADED_IMAGE_PROTOCOL &LoadedImage() const { return LoadedImage_; }
  bool Loaded() const { return Loaded_; }
  // Unloads the driver if it is still loaded and removes the image handle.
  void Reset();

 private:
  EFI_HANDLE ImageHandle_ = nullptr;
  EFI_GUID *ImageGuid_ = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL LoadedImage_{};
  bool Loaded_ = false;
};

}  // namespace quilvane::test
