/*
 * Streams a body into one file on the volume an image was loaded from. Open finds that volume,
 * clears away a file of the same name, creates a new one and allocates the buffer. Write fills the
 * buffer, and Drain hands it to the volume each time it is full and once more from Close. The
 * first write error stays in Failure_ and stops further writing. An opened file ends in Close,
 * which keeps it, or in Discard, which deletes it, and both finish in Release.
 */
#include "tools/efi_fetch/output_file.h"

#include "common/globals.h"
#include "common/memory.h"
#include "common/scope_exit.h"

namespace quilvane::efi_fetch {

namespace {

constexpr UINT64 kReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;

// The volume's own separators; NULL when the name cannot be a path on this volume.
CHAR16 *VolumePath(const CHAR16 *Name) {
  if (!IsVolumePath(Name)) return nullptr;
  UINTN Length = 0;
  while (Name[Length] != 0) Length++;
  CHAR16 *Path = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Path == nullptr) return nullptr;
  // The bound is inclusive so that the NUL is copied too: "a/b" has Length 3, four characters are
  // copied and the result is "a\b". The caller frees the copy.
  for (UINTN I = 0; I <= Length; I++) Path[I] = Name[I] == u'/' ? u'\\' : Name[I];
  return Path;
}

EFI_STATUS IsDirectory(EFI_FILE_PROTOCOL *File, BOOLEAN *Directory) {
  // The first call passes no buffer and only learns the size, because EFI_FILE_INFO ends in a file
  // name of variable length. An answer other than EFI_BUFFER_TOO_SMALL, even a success, gives no
  // size to go on with and is returned as an error.
  UINTN Size = 0;
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileInfoGuid, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  EFI_FILE_INFO *Info = static_cast<EFI_FILE_INFO *>(AllocatePool(Size));
  if (Info == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &Size, Info);
  if (!EFI_ERROR(Status)) *Directory = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  FreePool(Info);
  return Status;
}

// Deletes the file at Path if there is one; a directory is left alone.
EFI_STATUS RemoveExisting(EFI_FILE_PROTOCOL *Root, CHAR16 *Path) {
  EFI_FILE_PROTOCOL *Existing = nullptr;
  // Without the create bit a missing file answers EFI_NOT_FOUND, which here means nothing to
  // remove. The old file has to go because opening does not truncate: 300 bytes written over a
  // file of 900 would leave its last 600 in place.
  EFI_STATUS Status = Root->Open(Root, &Existing, Path, kReadWrite, 0);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  BOOLEAN Directory = FALSE;
  Status = IsDirectory(Existing, &Directory);
  if (EFI_ERROR(Status) || Directory) {
    Existing->Close(Existing);
    return EFI_ERROR(Status) ? Status : EFI_ACCESS_DENIED;
  }
  // Delete closes the handle whatever it returns.
  return Existing->Delete(Existing) == EFI_SUCCESS ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

}  // namespace

BOOLEAN IsVolumePath(const CHAR16 *Name) {
  if (Name[0] == 0) return FALSE;
  for (; *Name != 0; Name++) {
    // A colon anywhere refuses the name, not only one that ends a volume name.
    if (*Name == u':') return FALSE;
  }
  return TRUE;
}

EFI_STATUS OutputFile::Open(EFI_HANDLE Image, const CHAR16 *Name) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status) || Loaded == nullptr) return EFI_UNSUPPORTED;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  Status = gBS->HandleProtocol(Loaded->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid,
                               reinterpret_cast<VOID **>(&Volume));
  if (EFI_ERROR(Status) || Volume == nullptr) return EFI_UNSUPPORTED;

  CHAR16 *Path = VolumePath(Name);
  if (Path == nullptr) return EFI_INVALID_PARAMETER;
  auto FreePath = ScopeExit([&] { FreePool(Path); });
  Buffer_ = static_cast<UINT8 *>(AllocatePool(kBufferSize));
  if (Buffer_ == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = Volume->OpenVolume(Volume, &Root_);
  if (!EFI_ERROR(Status)) Status = RemoveExisting(Root_, Path);
  if (!EFI_ERROR(Status)) {
    Status = Root_->Open(Root_, &File_, Path, kReadWrite | EFI_FILE_MODE_CREATE, 0);
  }
  if (EFI_ERROR(Status)) {
    // IsOpen, Write and Close judge by File_ alone, so it must be NULL after a failed Open.
    File_ = nullptr;
    Release();
    return Status;
  }
  Buffered_ = 0;
  Failure_ = EFI_SUCCESS;
  return EFI_SUCCESS;
}

EFI_STATUS OutputFile::Drain() {
  // Once a write has failed nothing more reaches the file, so no later bytes can land after a gap.
  if (Buffered_ == 0 || EFI_ERROR(Failure_)) return Failure_;
  UINTN Size = Buffered_;
  EFI_STATUS Status = File_->Write(File_, &Size, Buffer_);
  // A write that took less than all was stopped by a full volume.
  if (!EFI_ERROR(Status) && Size != Buffered_) Status = EFI_VOLUME_FULL;
  Buffered_ = 0;
  if (EFI_ERROR(Status)) Failure_ = Status;
  return Failure_;
}

// Cuts the data to the room left in the buffer. With an empty buffer, 100000 bytes become a piece
// of 65536, which is drained at once, and one of 34464, which waits for the next Write or for
// Close.
EFI_STATUS OutputFile::Write(const VOID *Data, UINTN Length) {
  if (File_ == nullptr) return EFI_NOT_STARTED;
  const UINT8 *From = static_cast<const UINT8 *>(Data);
  while (Length != 0 && !EFI_ERROR(Failure_)) {
    const UINTN Room = kBufferSize - Buffered_;
    const UINTN Piece = Length < Room ? Length : Room;
    CopyMem(Buffer_ + Buffered_, From, Piece);
    Buffered_ += Piece;
    From += Piece;
    Length -= Piece;
    if (Buffered_ == kBufferSize) Drain();
  }
  return Failure_;
}

// Flush and Close run even when Drain failed, so the handle and the buffer are given back in any
// case.
EFI_STATUS OutputFile::Close() {
  if (File_ == nullptr) return EFI_NOT_STARTED;
  EFI_STATUS Status = Drain();
  const EFI_STATUS Flushed = File_->Flush(File_);
  if (!EFI_ERROR(Status) && EFI_ERROR(Flushed)) Status = Flushed;
  const EFI_STATUS Closed = File_->Close(File_);
  if (!EFI_ERROR(Status) && EFI_ERROR(Closed)) Status = Closed;
  File_ = nullptr;
  Release();
  return Status;
}

// Buffered bytes are dropped unwritten. Delete also closes the handle, so no Close follows it.
VOID OutputFile::Discard() {
  if (File_ != nullptr) File_->Delete(File_);
  File_ = nullptr;
  Release();
}

// Does not touch File_: callers close or delete the file first, while its volume root is still
// open.
VOID OutputFile::Release() {
  if (Root_ != nullptr) Root_->Close(Root_);
  Root_ = nullptr;
  FreePool(Buffer_);
  Buffer_ = nullptr;
  Buffered_ = 0;
}

}  // namespace quilvane::efi_fetch
