// A volume of the host: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on a handle of its own, whose root is a
// folder of this machine. Every file or directory opened on it is an EFI_FILE_PROTOCOL over the
// host's own (host_file.cpp). Names never reach outside the folder: a ".." above the root and
// the characters a FAT volume refuses (a '/' among them) are refused.
//
//   host::fs::DirectoryVolume Volume(Folder);
//   Volume.Install();          // Volume.Handle() carries the simple file system protocol
//   Image->SetDeviceHandle(Volume.Handle());
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"

namespace quilvane::host::fs {

struct DirectoryVolumeOptions {
  // Every open for writing and every create: EFI_WRITE_PROTECTED.
  bool ReadOnly = false;
  // A volume that fills up: a write that would make a file larger than this writes what fits
  // and ends with EFI_VOLUME_FULL.
  uint64_t MaxFileSize = UINT64_MAX;
  // A FAT driver that renames nothing (U-Boot's): SetInfo with a new name, EFI_ACCESS_DENIED.
  bool NoRename = false;
};

struct HostFile;

class DirectoryVolume {
 public:
  explicit DirectoryVolume(std::filesystem::path Root, DirectoryVolumeOptions Options = {});
  DirectoryVolume(const DirectoryVolume &) = delete;
  DirectoryVolume &operator=(const DirectoryVolume &) = delete;
  // Closes whatever is still open and uninstalls; the platform must still be current.
  ~DirectoryVolume();

  EFI_STATUS Install();
  EFI_STATUS Uninstall();
  EFI_HANDLE Handle() const { return Handle_; }
  // Files and directories opened and not yet closed, the roots from OpenVolume included.
  size_t OpenFiles() const { return Files_.size(); }

  // For the file protocol: the host path of a path below the root, and the records it hands out.
  std::filesystem::path HostPath(const std::vector<std::u16string> &Path) const;
  const DirectoryVolumeOptions &Options() const { return Options_; }
  HostFile *Adopt(std::unique_ptr<HostFile> File);
  void Forget(HostFile *File);

 private:
  struct Record {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;  // first: the interface is the record
    DirectoryVolume *Owner;
  };
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                      EFI_FILE_PROTOCOL **Root);

  std::filesystem::path Root_;
  DirectoryVolumeOptions Options_;
  Record Record_{};
  EFI_HANDLE Handle_ = nullptr;
  std::map<HostFile *, std::unique_ptr<HostFile>> Files_;
};

}  // namespace quilvane::host::fs
