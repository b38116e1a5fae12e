// Loads a PE32+ UEFI image into this process the way firmware does: checks it, maps its
// sections with their protections, applies its base relocations, installs
// EFI_LOADED_IMAGE_PROTOCOL on a new image handle and calls its entry point. Drivers stay
// started after their entry succeeds; an application is done when its entry returns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/uefi.h"

namespace quilvane::host {

namespace pe {
struct ParsedImage;
}

class PeImage {
 public:
  PeImage(const PeImage &) = delete;
  PeImage &operator=(const PeImage &) = delete;
  // Unmaps the image; a started image that was not unloaded has its Unload called first.
  ~PeImage();

  // Checks and maps an image from its bytes. On failure returns nullptr, leaves nothing mapped
  // or installed, and says why in Error.
  static std::unique_ptr<PeImage> Load(const std::vector<uint8_t> &File, std::string *Error);
  static std::unique_ptr<PeImage> LoadFile(const std::string &Path, std::string *Error);

  // What the image finds in its loaded-image protocol when it starts, as a loader or the shell
  // sets it between LoadImage and StartImage: the device it came from (whose file system an
  // application writes to) and its load options, of which the image keeps a copy. For an
  // application of the shell the options are its 16-bit command line (with the NUL).
  void SetDeviceHandle(EFI_HANDLE Device);
  void SetLoadOptions(std::vector<uint8_t> Options);
  void SetLoadOptions(const std::u16string &CommandLine);

  // Calls the entry point with the image handle and the current platform's system table.
  // An entry that fails leaves the image loaded but not started, as firmware unloads it. An
  // application's entry returns its exit status; it cannot be started again.
  EFI_STATUS Start();
  // Calls the image's Unload (EFI_UNSUPPORTED when it set none); on success the image's
  // protocol is uninstalled and it can no longer be called.
  EFI_STATUS Unload();

  EFI_HANDLE Handle() const { return Handle_; }
  uint16_t Subsystem() const { return Subsystem_; }
  const void *Base() const { return Base_; }
  size_t Size() const { return Size_; }

 private:
  PeImage() = default;
  // The steps of Load after the headers were parsed and checked.
  bool Map(const std::vector<uint8_t> &File, const pe::ParsedImage &Image, std::string *Error);
  bool Install(std::string *Error);
  void Release();

  void *Base_ = nullptr;
  size_t Size_ = 0;
  uint32_t EntryRva_ = 0;
  uint16_t Subsystem_ = 0;
  bool Started_ = false;
  bool Exited_ = false;  // an application whose entry returned
  EFI_HANDLE Handle_ = nullptr;
  std::vector<uint8_t> LoadOptions_;
  EFI_LOADED_IMAGE_PROTOCOL LoadedImage_{};
};

}  // namespace quilvane::host
