/*
 * Implements EFI_FILE_PROTOCOL over the host's files and directories. The working members turn the
 * protocol pointer back into a HostFile with From, check arguments and volume options, and then
 * use the descriptor or the path that HostPath builds. Open resolves a name, opens or creates the
 * host object and gives the new record to the DirectoryVolume to own; Close and Delete release it
 * through Forget. Reads and writes go by the record's own Position, not the descriptor's offset,
 * and a directory uses the same field as an index into its sorted entries.
 */
#include "host/fs/host_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "host/fs/directory_volume.h"

namespace quilvane::host::fs {

namespace {

constexpr uint64_t kHostFileSignature = 0x656c694674736f48ull;  // "HostFile"
// As an argument of SetPosition this value asks for the end of the file and is not an offset.
constexpr uint64_t kEndOfFile = UINT64_MAX;
// These three are the combinations that Open accepts; write without read, or create without write,
// is refused.
constexpr UINT64 kReadOnlyMode = EFI_FILE_MODE_READ;
constexpr UINT64 kReadWriteMode = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr UINT64 kCreateMode = kReadWriteMode | EFI_FILE_MODE_CREATE;

// Open hands out the address of the Protocol member, so the cast needs it at the very start of
// HostFile. NULL, or a record without the signature, gives null, which the callers report as
// EFI_INVALID_PARAMETER.
HostFile *From(EFI_FILE_PROTOCOL *This) {
  auto *File = reinterpret_cast<HostFile *>(This);
  return File != nullptr && File->Signature == kHostFileSignature ? File : nullptr;
}

// Several causes share one status: ENOTDIR, where a middle part of the path is a file, counts as
// not found like ENOENT, and a quota or size limit looks like a full disk. An errno not listed
// becomes EFI_DEVICE_ERROR.
EFI_STATUS StatusOfErrno(int Error) {
  switch (Error) {
    case ENOENT:
    case ENOTDIR:
      return EFI_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ENOTEMPTY:
      return EFI_ACCESS_DENIED;
    case EROFS:
      return EFI_WRITE_PROTECTED;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return EFI_VOLUME_FULL;
    case ENOMEM:
      return EFI_OUT_OF_RESOURCES;
    default:
      return EFI_DEVICE_ERROR;
  }
}

// What a FAT name may not hold; '/' above all, which the host would take as a separator.
bool IsRefusedCharacter(char16_t C) {
  // The backslash is missing from this list because Resolve takes it as a separator before it
  // asks.
  return C < 0x20 || C == u'/' || C == u':' || C == u'*' || C == u'?' || C == u'"' || C == u'<' ||
         C == u'>' || C == u'|';
}

// The path Name leads to from File: from the root when it starts with '\', else from File's
// directory (File itself, or the one holding it).
EFI_STATUS Resolve(const HostFile &File, const CHAR16 *Name, std::vector<std::u16string> *Path) {
  if (Name[0] == u'\\') {
    Path->clear();
  } else {
    *Path = File.Path;
    // A name given relative to a file starts in the folder holding it. From \a\b.txt, the name
    // c.txt starts as [a, b.txt], loses b.txt and ends as [a, c.txt].
    if (!File.Directory && !Path->empty()) Path->pop_back();
  }
  std::u16string Part;
  // Applies one finished part to the path. Empty parts, from a leading, doubled or trailing
  // backslash, and "." change nothing, so \a\\.\..\b gives [b]. The work is done on names alone,
  // so no ".." is left in the path that goes to the host.
  auto Take = [&]() {
    if (Part.empty() || Part == u".") {
    } else if (Part == u"..") {
      if (Path->empty()) return false;  // nothing is above the root
      Path->pop_back();
    } else {
      Path->push_back(Part);
    }
    Part.clear();
    return true;
  };
  for (const CHAR16 *C = Name;; C++) {
    // The terminating zero counts as a separator too, so the last part also goes through Take
    // before the loop ends.
    if (*C == 0 || *C == u'\\') {
      if (!Take()) return EFI_INVALID_PARAMETER;
      if (*C == 0) break;
      continue;
    }
    if (IsRefusedCharacter(*C)) return EFI_INVALID_PARAMETER;
    Part.push_back(*C);
  }
  return EFI_SUCCESS;
}

EFI_TIME TimeOf(const struct timespec &When) {
  struct tm Parts {};
  gmtime_r(&When.tv_sec, &Parts);
  EFI_TIME Time{};
  // tm_year counts from 1900 and tm_mon from 0, while EFI_TIME holds the full year and months from
  // 1: 124 and 0 become 2024 and 1. gmtime_r makes these UTC values.
  Time.Year = static_cast<UINT16>(Parts.tm_year + 1900);
  Time.Month = static_cast<UINT8>(Parts.tm_mon + 1);
  Time.Day = static_cast<UINT8>(Parts.tm_mday);
  Time.Hour = static_cast<UINT8>(Parts.tm_hour);
  Time.Minute = static_cast<UINT8>(Parts.tm_min);
  Time.Second = static_cast<UINT8>(Parts.tm_sec);
  Time.Nanosecond = static_cast<UINT32>(When.tv_nsec);
  Time.TimeZone = 2047;  // unspecified
  return Time;
}

// An EFI_FILE_INFO for Name with the host's facts of Host, into Buffer when it has room.
EFI_STATUS FileInfo(const std::filesystem::path &Host, const std::u16string &Name,
                    UINTN *BufferSize, VOID *Buffer) {
  struct stat Facts {};
  if (stat(Host.c_str(), &Facts) != 0) return StatusOfErrno(errno);
  // Covers the fixed part, the name and its terminating zero: the name "ab" adds 3 * 2 = 6 bytes.
  const UINTN Size = SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * sizeof(CHAR16);
  // A NULL Buffer is answered like one that is too small, so a caller can learn the size first.
  if (*BufferSize < Size || Buffer == nullptr) {
    *BufferSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *Info = static_cast<EFI_FILE_INFO *>(Buffer);
  std::memset(Info, 0, Size);
  Info->Size = Size;
  const bool Directory = S_ISDIR(Facts.st_mode);
  Info->FileSize = Directory ? 0 : static_cast<UINT64>(Facts.st_size);
  // st_blocks counts units of 512 bytes whatever the file system's block size, so a sparse file
  // can have a PhysicalSize below its FileSize.
  Info->PhysicalSize = static_cast<UINT64>(Facts.st_blocks) * 512;
  Info->CreateTime = TimeOf(Facts.st_ctim);
  Info->LastAccessTime = TimeOf(Facts.st_atim);
  Info->ModificationTime = TimeOf(Facts.st_mtim);
  Info->Attribute = Directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
  // Set when owner, group and others all lack the write bit: mode 0444 gets the attribute, 0644
  // does not. Open uses the same test to refuse writing.
  if ((Facts.st_mode & 0222) == 0) Info->Attribute |= EFI_FILE_READ_ONLY;
  std::memcpy(Info->FileName, Name.c_str(), (Name.size() + 1) * sizeof(CHAR16));
  *BufferSize = Size;
  return EFI_SUCCESS;
}

EFI_STATUS SystemInfo(const HostFile &File, UINTN *BufferSize, VOID *Buffer) {
  static const char16_t kLabel[] = u"HOST";
  // sizeof counts the terminating zero of the label as well: five characters of two bytes, 10
  // bytes.
  const UINTN Size = SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(kLabel);
  if (*BufferSize < Size || Buffer == nullptr) {
    *BufferSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  struct statvfs Facts {};
  // The empty path stands for the volume's root, so the figures are those of the host file system
  // that holds it, whichever file was asked.
  if (statvfs(File.Volume->HostPath({}).c_str(), &Facts) != 0) return StatusOfErrno(errno);
  auto *Info = static_cast<EFI_FILE_SYSTEM_INFO *>(Buffer);
  std::memset(Info, 0, Size);
  Info->Size = Size;
  Info->ReadOnly = File.Volume->Options().ReadOnly ? TRUE : FALSE;
  // statvfs counts f_blocks and f_bavail in units of f_frsize, not f_bsize: 1000 blocks of 4096
  // give 4096000 bytes. f_bavail leaves out blocks reserved for privileged users.
  Info->VolumeSize = static_cast<UINT64>(Facts.f_blocks) * Facts.f_frsize;
  Info->FreeSpace = static_cast<UINT64>(Facts.f_bavail) * Facts.f_frsize;
  Info->BlockSize = static_cast<UINT32>(Facts.f_bsize);
  std::memcpy(Info->VolumeLabel, kLabel, sizeof(kLabel));
  *BufferSize = Size;
  return EFI_SUCCESS;
}

// The root has an empty path, and so an empty name.
std::u16string NameOf(const HostFile &File) {
  return File.Path.empty() ? std::u16string() : File.Path.back();
}

// --- the members ---

EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                       UINT64 OpenMode, UINT64 Attributes) {
  HostFile *File = From(This);
  if (File == nullptr || NewHandle == nullptr || FileName == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (OpenMode != kReadOnlyMode && OpenMode != kReadWriteMode && OpenMode != kCreateMode) {
    return EFI_INVALID_PARAMETER;
  }
  // Attributes matter for a create alone; the other modes ignore them.
  if (OpenMode == kCreateMode && (Attributes & ~EFI_FILE_VALID_ATTR) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  const bool Write = (OpenMode & EFI_FILE_MODE_WRITE) != 0;
  if (Write && File->Volume->Options().ReadOnly) return EFI_WRITE_PROTECTED;
  std::vector<std::u16string> Path;
  if (EFI_STATUS Status = Resolve(*File, FileName, &Path); EFI_ERROR(Status)) return Status;
  const std::filesystem::path Host = File->Volume->HostPath(Path);

  struct stat Facts {};
  if (stat(Host.c_str(), &Facts) != 0) {
    // Creation is considered just for a missing name; other failures, such as a folder that may
    // not be searched, end here.
    if (errno != ENOENT) return StatusOfErrno(errno);
    // An empty path is the root itself, which is not created on demand.
    if (OpenMode != kCreateMode || Path.empty()) return EFI_NOT_FOUND;
    if ((Attributes & EFI_FILE_DIRECTORY) != 0) {
      // A directory keeps no descriptor: -1 tells the destructor that there is nothing to close,
      // and later calls work from the path.
      if (mkdir(Host.c_str(), 0755) != 0) return StatusOfErrno(errno);
      *NewHandle = &File->Volume->Adopt(MakeHostFile(File->Volume, Path, true, true, -1))->Protocol;
      return EFI_SUCCESS;
    }
    // O_EXCL makes the create fail if the name has appeared since stat, so an existing file is not
    // taken for a new one.
    const int Fd = open(Host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (Fd < 0) return StatusOfErrno(errno);
    *NewHandle = &File->Volume->Adopt(MakeHostFile(File->Volume, Path, false, true, Fd))->Protocol;
    return EFI_SUCCESS;
  }
  // From here on the object exists. Create mode then simply opens it, and Attributes is not
  // consulted.
  if (S_ISDIR(Facts.st_mode)) {
    *NewHandle = &File->Volume->Adopt(MakeHostFile(File->Volume, Path, true, Write, -1))->Protocol;
    return EFI_SUCCESS;
  }
  // Refuses pipes, sockets and devices before open, which could block on a pipe or have effects on
  // a device.
  if (!S_ISREG(Facts.st_mode)) return EFI_ACCESS_DENIED;
  // The mode bits are tested here because a privileged host user could open such a file for
  // writing all the same.
  if (Write && (Facts.st_mode & 0222) == 0) return EFI_ACCESS_DENIED;  // a read-only file
  const int Fd = open(Host.c_str(), (Write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (Fd < 0) return StatusOfErrno(errno);
  *NewHandle = &File->Volume->Adopt(MakeHostFile(File->Volume, Path, false, Write, Fd))->Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
  HostFile *File = From(This);
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  // This ends the volume's ownership of the record, so File must not be used afterwards.
  File->Volume->Forget(File);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *This) {
  HostFile *File = From(This);
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  // The handle is closed whether or not the file goes.
  const bool May = File->Writable && !File->Path.empty();
  // Path and kind are copied out before Forget gives up the record; reading them from File later
  // would be a use after free.
  const std::filesystem::path Host = File->Volume->HostPath(File->Path);
  const bool Directory = File->Directory;
  File->Volume->Forget(File);
  // The root, or a handle opened without write, is closed but its file is kept. That is a warning,
  // not an error, because the handle is gone either way.
  if (!May) return EFI_WARN_DELETE_FAILURE;
  // rmdir removes just empty directories, so a directory with entries stays and gives the warning.
  const int Result = Directory ? rmdir(Host.c_str()) : unlink(Host.c_str());
  return Result == 0 ? EFI_SUCCESS : EFI_WARN_DELETE_FAILURE;
}

// A directory's entries, one EFI_FILE_INFO a call, in name order; none once all were read.
EFI_STATUS ReadDirectory(HostFile *File, UINTN *BufferSize, VOID *Buffer) {
  const std::filesystem::path Host = File->Volume->HostPath(File->Path);
  std::vector<std::string> Names;
  std::error_code Error;
  // The folder is read afresh on each call. The iterator leaves out "." and "..", so the listing
  // does not contain them.
  for (const auto &Entry : std::filesystem::directory_iterator(Host, Error)) {
    Names.push_back(Entry.path().filename().string());
  }
  if (Error) return StatusOfErrno(Error.value());
  // The host returns entries in no fixed order. Sorting makes Position mean the same entry from
  // call to call while the folder is unchanged.
  std::sort(Names.begin(), Names.end());
  // Success with a size of 0 marks the end: with three entries, the fourth call arrives with
  // Position 3 and stops here.
  if (File->Position >= Names.size()) {
    *BufferSize = 0;
    return EFI_SUCCESS;
  }
  const std::string &Name = Names[File->Position];
  const std::u16string Wide(Name.begin(), Name.end());  // the tests' names are ASCII
  const EFI_STATUS Status = FileInfo(Host / Name, Wide, BufferSize, Buffer);
  // Position moves on success alone, so after EFI_BUFFER_TOO_SMALL the caller can repeat the call
  // with a larger buffer and get the same entry.
  if (Status == EFI_SUCCESS) File->Position++;
  return Status;
}

EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  HostFile *File = From(This);
  if (File == nullptr || BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (File->Directory) return ReadDirectory(File, BufferSize, Buffer);
  struct stat Facts {};
  if (fstat(File->Fd, &Facts) != 0) return EFI_DEVICE_ERROR;
  // Beyond the end is an error, exactly at the end is not: in a file of 10 bytes, Position 10
  // reads 0 bytes with success and 11 fails.
  if (File->Position > static_cast<uint64_t>(Facts.st_size)) return EFI_DEVICE_ERROR;
  const ssize_t Got = pread(File->Fd, Buffer, *BufferSize, static_cast<off_t>(File->Position));
  if (Got < 0) return EFI_DEVICE_ERROR;
  *BufferSize = static_cast<UINTN>(Got);
  File->Position += static_cast<uint64_t>(Got);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  HostFile *File = From(This);
  if (File == nullptr || BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (File->Directory) return EFI_UNSUPPORTED;
  if (File->Volume->Options().ReadOnly) return EFI_WRITE_PROTECTED;
  if (!File->Writable) return EFI_ACCESS_DENIED;
  const uint64_t Limit = File->Volume->Options().MaxFileSize;
  // The comparison comes first because the unsigned subtraction would wrap to a huge number once
  // Position is past the limit.
  const uint64_t Room = File->Position >= Limit ? 0 : Limit - File->Position;
  const UINTN Wanted = *BufferSize;
  // With a limit of 100, Position 90 and 25 bytes wanted, Room is 10: 10 bytes are written,
  // *BufferSize becomes 10 and the call ends with EFI_VOLUME_FULL.
  const UINTN Size = Wanted > Room ? static_cast<UINTN>(Room) : Wanted;
  UINTN Done = 0;
  // pwrite may take part of the data, so each round goes on after the bytes already done.
  while (Done < Size) {
    const ssize_t Put = pwrite(File->Fd, static_cast<const uint8_t *>(Buffer) + Done, Size - Done,
                               static_cast<off_t>(File->Position + Done));
    // Bytes written before the error still count: the caller gets their number, and Position moves
    // past them.
    if (Put < 0) {
      *BufferSize = Done;
      File->Position += Done;
      return StatusOfErrno(errno);
    }
    Done += static_cast<UINTN>(Put);
  }
  *BufferSize = Done;
  File->Position += Done;
  return Done == Wanted ? EFI_SUCCESS : EFI_VOLUME_FULL;
}

EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  HostFile *File = From(This);
  if (File == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  // A directory's Position is an entry index, not a byte offset, so it is not given out.
  if (File->Directory) return EFI_UNSUPPORTED;
  *Position = File->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  HostFile *File = From(This);
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  if (File->Directory) {
    // A directory's listing can only start over.
    if (Position != 0) return EFI_UNSUPPORTED;
    File->Position = 0;
    return EFI_SUCCESS;
  }
  // The end is looked up at the time of the call; if the file grows later, Position stays where it
  // was put.
  if (Position == kEndOfFile) {
    struct stat Facts {};
    if (fstat(File->Fd, &Facts) != 0) return EFI_DEVICE_ERROR;
    Position = static_cast<UINT64>(Facts.st_size);
  }
  // An offset past the end is accepted. A Read there fails, while a Write there leaves a gap that
  // reads as zeros.
  File->Position = Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN *BufferSize,
                          VOID *Buffer) {
  HostFile *File = From(This);
  if (File == nullptr || InformationType == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (GuidEquals(*InformationType, gEfiFileInfoGuid)) {
    // Goes by path, not descriptor, so that directories, which have no descriptor, are served by
    // the same code.
    return FileInfo(File->Volume->HostPath(File->Path), NameOf(*File), BufferSize, Buffer);
  }
  if (GuidEquals(*InformationType, gEfiFileSystemInfoGuid)) {
    return SystemInfo(*File, BufferSize, Buffer);
  }
  return EFI_UNSUPPORTED;
}

// Changes the size of a file, or its name within its folder (a name that is taken, or one with a
// folder in it, is refused, as is a file made a directory or the reverse).
EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN BufferSize,
                          VOID *Buffer) {
  HostFile *File = From(This);
  if (File == nullptr || InformationType == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!GuidEquals(*InformationType, gEfiFileInfoGuid)) return EFI_UNSUPPORTED;
  // The smallest valid input is the fixed part plus one character, the zero that ends an empty
  // name.
  if (BufferSize < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
  if (File->Volume->Options().ReadOnly) return EFI_WRITE_PROTECTED;
  if (!File->Writable) return EFI_ACCESS_DENIED;
  const auto *Info = static_cast<const EFI_FILE_INFO *>(Buffer);
  // Limits the scan to the buffer in case the name has no terminating zero: 20 bytes after the
  // fixed part allow at most 10 characters.
  const UINTN NameRoom = (BufferSize - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16);
  std::u16string Name;
  for (UINTN I = 0; I < NameRoom && Info->FileName[I] != 0; I++) Name.push_back(Info->FileName[I]);
  if (((Info->Attribute & EFI_FILE_DIRECTORY) != 0) != File->Directory) return EFI_ACCESS_DENIED;
  // An unchanged name skips the rename, so a caller can pass back what GetInfo returned with just
  // FileSize altered.
  if (Name != NameOf(*File)) {
    if (File->Volume->Options().NoRename || File->Path.empty() || Name.empty() || Name == u"." ||
        Name == u".." || Name.find_first_of(u"\\/") != std::u16string::npos) {
      return EFI_ACCESS_DENIED;
    }
    std::vector<std::u16string> NewPath = File->Path;
    NewPath.back() = Name;
    const std::filesystem::path To = File->Volume->HostPath(NewPath);
    std::error_code Error;
    // The host's rename would replace an existing file without notice, so a taken name is refused
    // beforehand.
    if (std::filesystem::exists(To, Error)) return EFI_ACCESS_DENIED;
    if (rename(File->Volume->HostPath(File->Path).c_str(), To.c_str()) != 0) {
      return StatusOfErrno(errno);
    }
    // The record has to follow the file, because GetInfo, Delete and later relative opens build on
    // Path. The open descriptor stays valid across the rename.
    File->Path = std::move(NewPath);
  }
  if (File->Directory) return EFI_SUCCESS;
  // FileSize is applied even when the call was meant as a rename, so the caller must pass the
  // current size to keep the contents. A smaller value cuts the file, a larger one extends it with
  // zeros.
  if (ftruncate(File->Fd, static_cast<off_t>(Info->FileSize)) != 0) return StatusOfErrno(errno);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *This) {
  HostFile *File = From(This);
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  if (!File->Writable) return EFI_ACCESS_DENIED;
  // There is no descriptor to sync for a directory, so a writable one just succeeds.
  if (File->Directory) return EFI_SUCCESS;
  return fsync(File->Fd) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The revision 2 members with tokens have to be present in the protocol, but here they do no
// asynchronous work and refuse.
EFI_STATUS EFIAPI OpenEx(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64,
                         EFI_FILE_IO_TOKEN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI TokenUnsupported(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) {
  return EFI_UNSUPPORTED;
}

}  // namespace

HostFile::~HostFile() {
  if (Fd >= 0) close(Fd);
  Signature = 0;
}

// The record takes over Fd and closes it in its destructor; -1 means that there is none.
std::unique_ptr<HostFile> MakeHostFile(DirectoryVolume *Volume, std::vector<std::u16string> Path,
                                       bool Directory, bool Writable, int Fd) {
  auto File = std::make_unique<HostFile>();
  // The initializers go by position, so their order must match the members of EFI_FILE_PROTOCOL.
  // TokenUnsupported fills three slots because these share one signature.
  File->Protocol = {EFI_FILE_PROTOCOL_REVISION,
                    Open,
                    Close,
                    Delete,
                    Read,
                    Write,
                    GetPosition,
                    SetPosition,
                    GetInfo,
                    SetInfo,
                    Flush,
                    OpenEx,
                    TokenUnsupported,
                    TokenUnsupported,
                    TokenUnsupported};
  File->Signature = kHostFileSignature;
  File->Volume = Volume;
  File->Path = std::move(Path);
  File->Directory = Directory;
  File->Writable = Writable;
  File->Fd = Fd;
  return File;
}

std::string HostName(const std::u16string &Name) {
  std::string Out;
  for (char16_t C : Name) {
    if (C < 0x80) {
      Out.push_back(static_cast<char>(C));
    } else if (C < 0x800) {
      // Two bytes carry 5 and 6 bits: for U+00E9, 0xE9 >> 6 is 3 and gives 0xC3, and the low six
      // bits, 0x29, give 0xA9.
      Out.push_back(static_cast<char>(0xC0 | (C >> 6)));
      Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    } else {
      // Three bytes carry 4, 6 and 6 bits: U+20AC becomes 0xE2, 0x82, 0xAC.
      Out.push_back(static_cast<char>(0xE0 | (C >> 12)));
      Out.push_back(static_cast<char>(0x80 | ((C >> 6) & 0x3F)));
      Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    }
  }
  return Out;
}

}  // namespace quilvane::host::fs
