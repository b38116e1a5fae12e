/*
 * Plays the image loader for the driver: Load installs a protocol on a new handle and calls
 * ImageEntry, and Unload goes through the function pointer the entry left in LoadedImage_. Reset
 * undoes both and may be called repeatedly, since it clears the handle.
 */
#include "tests/support/loaded_driver.h"

#include "common/globals.h"
#include "driver/driver.h"

namespace quilvane::test {

namespace {
// Stands in for the loaded-image protocol on a handle that lacks it.
EFI_GUID kNotALoadedImageGuid =
    EFI_GUID_VALUE(0x0d1c3a57, 0x77b2, 0x4f0e, 0x9a, 0x31, 0x5e, 0x6b, 0x10, 0x2c, 0x44, 0x90);
}  // namespace

LoadedDriver::~LoadedDriver() { Reset(); }

void LoadedDriver::Reset() {
  if (Loaded_) Unload();
  Loaded_ = false;
  // Once the global tables are cleared there are no boot services to call, as when the destructor
  // runs after the fixture's teardown.
  if (ImageHandle_ == nullptr || gBS == nullptr) return;
  // Uninstalling needs the same GUID and interface pointer as the install, which is why Load
  // remembers ImageGuid_.
  gBS->UninstallMultipleProtocolInterfaces(ImageHandle_, ImageGuid_, &LoadedImage_, nullptr);
  ImageHandle_ = nullptr;
}

EFI_STATUS LoadedDriver::Load(EFI_SYSTEM_TABLE *SystemTable, bool WithLoadedImage) {
  LoadedImage_ = {};
  LoadedImage_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  LoadedImage_.SystemTable = SystemTable;
  LoadedImage_.ImageCodeType = EfiBootServicesCode;
  LoadedImage_.ImageDataType = EfiBootServicesData;
  ImageGuid_ = WithLoadedImage ? &gEfiLoadedImageProtocolGuid : &kNotALoadedImageGuid;
  EFI_STATUS Status = SystemTable->BootServices->InstallMultipleProtocolInterfaces(
      &ImageHandle_, ImageGuid_, &LoadedImage_, nullptr);
  // If ImageEntry fails later on, the handle stays installed until Reset.
  if (EFI_ERROR(Status)) return Status;
  Status = ImageEntry(ImageHandle_, SystemTable);
  Loaded_ = !EFI_ERROR(Status);
  return Status;
}

EFI_STATUS LoadedDriver::Unload() {
  if (LoadedImage_.Unload == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS Status = LoadedImage_.Unload(ImageHandle_);
  if (!EFI_ERROR(Status)) Loaded_ = false;
  return Status;
}

}  // namespace quilvane::test
