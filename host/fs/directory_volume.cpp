/*
 * Publishes a host folder as a simple file system and owns the files opened on it. OpenVolume
 * hands out a root record through Adopt, and Files_ keeps an adopted record until Forget or the
 * destructor frees it. Uninstall leaves open records alone; they still point back to this object,
 * so it must outlive their use.
 */
#include "host/fs/directory_volume.h"

#include "host/core/platform.h"
#include "host/fs/host_file.h"

namespace quilvane::host::fs {

DirectoryVolume::DirectoryVolume(std::filesystem::path Root, DirectoryVolumeOptions Options)
    : Root_(std::move(Root)), Options_(Options) {}

DirectoryVolume::~DirectoryVolume() {
  Files_.clear();
  Uninstall();
}

EFI_STATUS DirectoryVolume::Install() {
  if (Handle_ != nullptr) return EFI_ALREADY_STARTED;
  std::error_code Error;
  if (!std::filesystem::is_directory(Root_, Error)) return EFI_NOT_FOUND;
  Record_.Protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  Record_.Protocol.OpenVolume = OpenVolume;
  Record_.Owner = this;
  const EFI_STATUS Status = Platform::Current().BootServices()->InstallProtocolInterface(
      &Handle_, &gEfiSimpleFileSystemProtocolGuid, EFI_NATIVE_INTERFACE, &Record_.Protocol);
  if (EFI_ERROR(Status)) Handle_ = nullptr;
  return Status;
}

EFI_STATUS DirectoryVolume::Uninstall() {
  if (Handle_ == nullptr) return EFI_NOT_STARTED;
  const EFI_STATUS Status = Platform::Current().BootServices()->UninstallProtocolInterface(
      Handle_, &gEfiSimpleFileSystemProtocolGuid, &Record_.Protocol);
  Handle_ = nullptr;
  return Status;
}

std::filesystem::path DirectoryVolume::HostPath(const std::vector<std::u16string> &Path) const {
  std::filesystem::path Host = Root_;
  // The operator would drop Root_ for a name that starts with '/', so the names must already be
  // checked. An empty Path gives the folder itself.
  for (const std::u16string &Name : Path) Host /= HostName(Name);
  return Host;
}

HostFile *DirectoryVolume::Adopt(std::unique_ptr<HostFile> File) {
  HostFile *Raw = File.get();
  Files_[Raw] = std::move(File);
  return Raw;
}

// Erasing destroys the record, whose destructor closes the descriptor; File dangles afterwards.
void DirectoryVolume::Forget(HostFile *File) { Files_.erase(File); }

EFI_STATUS EFIAPI DirectoryVolume::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                              EFI_FILE_PROTOCOL **Root) {
  if (This == nullptr || Root == nullptr) return EFI_INVALID_PARAMETER;
  DirectoryVolume *Self = reinterpret_cast<Record *>(This)->Owner;
  std::error_code Error;
  // Checked again because the folder can vanish after Install.
  if (!std::filesystem::is_directory(Self->Root_, Error)) return EFI_NO_MEDIA;
  HostFile *File = Self->Adopt(MakeHostFile(Self, {}, true, !Self->Options_.ReadOnly, -1));
  *Root = &File->Protocol;
  return EFI_SUCCESS;
}

}  // namespace quilvane::host::fs
