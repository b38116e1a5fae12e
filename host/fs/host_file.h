// One file or directory open on a DirectoryVolume, as EFI_FILE_PROTOCOL (revision 1; the
// members of revision 2 answer EFI_UNSUPPORTED) over the host's own file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"

namespace quilvane::host::fs {

class DirectoryVolume;

struct HostFile {
  EFI_FILE_PROTOCOL Protocol;  // first: the interface is the record
  uint64_t Signature;
  DirectoryVolume *Volume;
  std::vector<std::u16string> Path;  // the names below the root; empty: the root itself
  bool Directory;
  bool Writable;          // opened for writing
  int Fd = -1;            // a file's descriptor
  uint64_t Position = 0;  // a file's offset, or the directory entries read
  ~HostFile();
};

// A record for Path on Volume, with the file protocol's members filled in.
std::unique_ptr<HostFile> MakeHostFile(DirectoryVolume *Volume, std::vector<std::u16string> Path,
                                       bool Directory, bool Writable, int Fd);

// The UTF-8 form of a 16-bit name, for the host.
std::string HostName(const std::u16string &Name);

}  // namespace quilvane::host::fs
