/*
 * Writes a fetched body beside its target, under the target's name with ".part" added, and puts it
 * in the target's place only once it is whole. Open or OpenContinuing leads through OpenHere,
 * Write gathers bytes in Buffer_, and Drain passes them to the firmware. Close, KeepPartial or
 * Discard then ends the file, and each goes through Release. The free functions serve a later
 * resume: they find the partial file's size and keep its validator in a second side file, opening
 * and closing the volume themselves on each call.
 */
#include "tools/efi_fetch/output_file.h"

#include "common/globals.h"
#include "common/memory.h"
#include "common/scope_exit.h"

namespace quilvane::efi_fetch {

namespace {

// UEFI has no write-only open mode: writing, and deleting through a handle, take both bits.
constexpr UINT64 kReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;

// The volume's own separators; NULL when the name cannot be a path on this volume.
CHAR16 *VolumePath(const CHAR16 *Name) {
  // NULL comes back both for a refused name and for a failed allocation, so a caller that must
  // tell them apart checks IsVolumePath first, as OpenHere does. The caller frees the path.
  if (!IsVolumePath(Name)) return nullptr;
  UINTN Length = 0;
  while (Name[Length] != 0) Length++;
  CHAR16 *Path = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Path == nullptr) return nullptr;
  // Running to Length inclusive copies the terminator too.
  for (UINTN I = 0; I <= Length; I++) Path[I] = Name[I] == u'/' ? u'\\' : Name[I];
  return Path;
}

// Asks for the file information twice, first with no buffer to learn its size. A success on that
// first call gives no usable size and is turned into EFI_DEVICE_ERROR. *Directory is set only when
// EFI_SUCCESS is returned.
EFI_STATUS IsDirectory(EFI_FILE_PROTOCOL *File, BOOLEAN *Directory) {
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
  EFI_STATUS Status = Root->Open(Root, &Existing, Path, kReadWrite, 0);
  // Nothing to delete counts as success, so callers can use this without checking for the file
  // first.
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

// A directory of the target's name can be neither replaced nor written.
EFI_STATUS RefuseDirectory(EFI_FILE_PROTOCOL *Root, CHAR16 *Path) {
  EFI_FILE_PROTOCOL *Existing = nullptr;
  EFI_STATUS Status = Root->Open(Root, &Existing, Path, EFI_FILE_MODE_READ, 0);
  // A missing target is the ordinary case of a new file.
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  BOOLEAN Directory = FALSE;
  Status = IsDirectory(Existing, &Directory);
  Existing->Close(Existing);
  if (EFI_ERROR(Status)) return Status;
  return Directory ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}

UINTN Length16(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) Length++;
  return Length;
}

// The target's path with a suffix.
template <UINTN N>
CHAR16 *SuffixedPath(const CHAR16 *Path, const CHAR16 (&Suffix)[N]) {
  // N counts the suffix's terminator, so Length + N is the exact room: "a.img" with u".part" gives
  // 5 + 6 = 11 units, ten characters and the end. The second copy brings the terminator along.
  const UINTN Length = Length16(Path);
  CHAR16 *Named = static_cast<CHAR16 *>(AllocatePool((Length + N) * sizeof(CHAR16)));
  if (Named == nullptr) return nullptr;
  CopyMem(Named, Path, Length * sizeof(CHAR16));
  CopyMem(Named + Length, Suffix, sizeof(Suffix));
  return Named;
}

// The name the body is written under until it is whole, and kept under when -C asks.
CHAR16 *TemporaryPath(const CHAR16 *Path) { return SuffixedPath(Path, u".part"); }

// Goes from the image to the device it was loaded from, to that device's file system, to its root
// directory. A missing protocol on the way gives EFI_UNSUPPORTED. *Root is NULL on failure; on
// success the caller closes it.
EFI_STATUS OpenRoot(EFI_HANDLE Image, EFI_FILE_PROTOCOL **Root) {
  *Root = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status) || Loaded == nullptr) return EFI_UNSUPPORTED;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  Status = gBS->HandleProtocol(Loaded->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid,
                               reinterpret_cast<VOID **>(&Volume));
  if (EFI_ERROR(Status) || Volume == nullptr) return EFI_UNSUPPORTED;
  Status = Volume->OpenVolume(Volume, Root);
  if (EFI_ERROR(Status)) *Root = nullptr;
  return Status;
}

// Opens the file at Name with Suffix on Image's volume; the caller closes both.
template <UINTN N>
EFI_STATUS OpenSide(EFI_HANDLE Image, const CHAR16 *Name, const CHAR16 (&Suffix)[N], UINT64 Mode,
                    EFI_FILE_PROTOCOL **Root, EFI_FILE_PROTOCOL **File) {
  *File = nullptr;
  CHAR16 *Path = VolumePath(Name);
  CHAR16 *Side = Path != nullptr ? SuffixedPath(Path, Suffix) : nullptr;
  auto FreePaths = ScopeExit([&] {
    FreePool(Path);
    FreePool(Side);
  });
  if (Side == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = OpenRoot(Image, Root);
  if (EFI_ERROR(Status)) return Status;
  Status = (*Root)->Open(*Root, File, Side, Mode, 0);
  // The root is closed here on failure, so callers close the two handles only after a success.
  if (EFI_ERROR(Status)) {
    *File = nullptr;
    (*Root)->Close(*Root);
    *Root = nullptr;
  }
  return Status;
}

// Zero stands for a failure as well as for an empty file.
UINT64 FileSizeOf(EFI_FILE_PROTOCOL *File) {
  UINTN Size = 0;
  if (File->GetInfo(File, &gEfiFileInfoGuid, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) return 0;
  EFI_FILE_INFO *Info = static_cast<EFI_FILE_INFO *>(AllocatePool(Size));
  if (Info == nullptr) return 0;
  const UINT64 Bytes =
      EFI_ERROR(File->GetInfo(File, &gEfiFileInfoGuid, &Size, Info)) ? 0 : Info->FileSize;
  FreePool(Info);
  return Bytes;
}

// The last name of a path: what SetInfo renames a file to within its folder.
const CHAR16 *LeafOf(const CHAR16 *Path) {
  // Only backslashes are looked for, because VolumePath has already turned slashes into them:
  // "\efi\a.img" gives "a.img", and a path without a folder comes back whole.
  const CHAR16 *Leaf = Path;
  for (const CHAR16 *C = Path; *C != 0; C++) {
    if (*C == u'\\') Leaf = C + 1;
  }
  return Leaf;
}

// SetInfo takes the whole information record, so the current one is read and only its name and
// length are changed. That keeps the file's attributes and times as they were.
EFI_STATUS Rename(EFI_FILE_PROTOCOL *File, const CHAR16 *Name) {
  UINTN Size = 0;
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileInfoGuid, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  const UINTN Named = SIZE_OF_EFI_FILE_INFO + (Length16(Name) + 1) * sizeof(CHAR16);
  // The buffer has to hold the current name for GetInfo and the new one for the copy below,
  // whichever is longer. From "a.img.part" to "a.img" the current name decides.
  const UINTN Room = Size > Named ? Size : Named;
  EFI_FILE_INFO *Info = static_cast<EFI_FILE_INFO *>(AllocatePool(Room));
  if (Info == nullptr) return EFI_OUT_OF_RESOURCES;
  auto FreeInfo = ScopeExit([&] { FreePool(Info); });
  Size = Room;
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &Size, Info);
  if (EFI_ERROR(Status)) return Status;
  CopyMem(Info->FileName, Name, (Length16(Name) + 1) * sizeof(CHAR16));
  Info->Size = Named;
  return File->SetInfo(File, &gEfiFileInfoGuid, Named, Info);
}

}  // namespace

// A colon would mean a device prefix such as "fs0:", while paths here are opened from the root of
// the image's own volume. An empty name is refused as well.
BOOLEAN IsVolumePath(const CHAR16 *Name) {
  if (Name[0] == 0) return FALSE;
  for (; *Name != 0; Name++) {
    if (*Name == u':') return FALSE;
  }
  return TRUE;
}

// Zero means there is nothing to resume, whether the partial file is missing, empty or unreadable;
// Fetch then asks for no range from it.
UINT64 PartialSize(EFI_HANDLE Image, const CHAR16 *Name) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  if (EFI_ERROR(OpenSide(Image, Name, u".part", EFI_FILE_MODE_READ, &Root, &File))) return 0;
  const UINT64 Size = FileSizeOf(File);
  File->Close(File);
  Root->Close(Root);
  return Size;
}

// Text always ends up terminated, and empty when nothing could be read, in which case SendRequest
// leaves out If-Range. Size must be at least 1.
VOID ReadValidator(EFI_HANDLE Image, const CHAR16 *Name, CHAR8 *Text, UINTN Size) {
  Text[0] = 0;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  if (EFI_ERROR(OpenSide(Image, Name, u".part.validator", EFI_FILE_MODE_READ, &Root, &File))) {
    return;
  }
  UINTN Got = Size - 1;
  if (EFI_ERROR(File->Read(File, &Got, Text))) Got = 0;
  Text[Got] = 0;
  // One line: a validator never holds a line end.
  for (UINTN I = 0; I < Got; I++) {
    if (Text[I] == '\r' || Text[I] == '\n') Text[I] = 0;
  }
  File->Close(File);
  Root->Close(Root);
}

EFI_STATUS WriteValidator(EFI_HANDLE Image, const CHAR16 *Name, const CHAR8 *Text) {
  // Opening with the create bit does not shorten an existing file, so a shorter validator written
  // over a longer one would keep the old one's tail.
  RemoveValidator(Image, Name);
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status =
      OpenSide(Image, Name, u".part.validator", kReadWrite | EFI_FILE_MODE_CREATE, &Root, &File);
  if (EFI_ERROR(Status)) return Status;
  UINTN Length = 0;
  while (Text[Length] != 0) Length++;
  Status = File->Write(File, &Length, const_cast<CHAR8 *>(Text));
  const EFI_STATUS Closed = File->Close(File);
  Root->Close(Root);
  return EFI_ERROR(Status) ? Status : Closed;
}

VOID RemoveValidator(EFI_HANDLE Image, const CHAR16 *Name) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  if (EFI_ERROR(OpenSide(Image, Name, u".part.validator", kReadWrite, &Root, &File))) return;
  // Delete closes the file's handle too, which leaves only the root to close.
  File->Delete(File);
  Root->Close(Root);
}

EFI_STATUS OutputFile::Open(EFI_HANDLE Image, const CHAR16 *Name) {
  return OpenHere(Image, Name, FALSE);
}

// Opens without the create bit, so it fails when there is no partial file to go on with.
EFI_STATUS OutputFile::OpenContinuing(EFI_HANDLE Image, const CHAR16 *Name) {
  return OpenHere(Image, Name, TRUE);
}

// Ends the file without touching the target: what was written stays under the temporary name. The
// first error met is the one returned, though the later steps still run so that the handle is
// closed.
EFI_STATUS OutputFile::KeepPartial() {
  if (File_ == nullptr) return EFI_NOT_STARTED;
  EFI_STATUS Status = Drain();
  const EFI_STATUS Flushed = File_->Flush(File_);
  if (!EFI_ERROR(Status) && EFI_ERROR(Flushed)) Status = Flushed;
  const EFI_STATUS Closed = File_->Close(File_);
  if (!EFI_ERROR(Status) && EFI_ERROR(Closed)) Status = Closed;
  // With File_ cleared, the Discard that Fetch calls afterwards has nothing to delete, and the
  // kept file survives.
  File_ = nullptr;
  if (EFI_ERROR(Status)) RemoveExisting(Root_, Temporary_);  // no torn partial file
  Release();
  return Status;
}

EFI_STATUS OutputFile::OpenHere(EFI_HANDLE Image, const CHAR16 *Name, BOOLEAN Continuing) {
  if (!IsVolumePath(Name)) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = OpenRoot(Image, &Root_);
  if (EFI_ERROR(Status)) return Status;
  Path_ = VolumePath(Name);
  Temporary_ = Path_ != nullptr ? TemporaryPath(Path_) : nullptr;
  Buffer_ = static_cast<UINT8 *>(AllocatePool(kBufferSize));
  // The three allocations are checked together; Release frees whichever of them succeeded.
  Status = Path_ != nullptr && Temporary_ != nullptr && Buffer_ != nullptr ? EFI_SUCCESS
                                                                           : EFI_OUT_OF_RESOURCES;
  // Checked before any body byte is written, so a target that can't be replaced is reported at the
  // start and not at Close.
  if (!EFI_ERROR(Status)) Status = RefuseDirectory(Root_, Path_);
  if (Continuing) {
    if (!EFI_ERROR(Status)) Status = Root_->Open(Root_, &File_, Temporary_, kReadWrite, 0);
    // Written on at its end.
    if (!EFI_ERROR(Status)) Status = File_->SetPosition(File_, 0xFFFFFFFFFFFFFFFFull);
    // Closed, not deleted: the bytes of the earlier fetch stay for another attempt.
    if (EFI_ERROR(Status) && File_ != nullptr) {
      File_->Close(File_);
      File_ = nullptr;
    }
  } else {
    // One that an interrupted fetch left behind.
    if (!EFI_ERROR(Status)) Status = RemoveExisting(Root_, Temporary_);
    if (!EFI_ERROR(Status)) {
      // The removal above matters because creating over an existing file would keep its old bytes
      // past the end of a shorter body.
      Status = Root_->Open(Root_, &File_, Temporary_, kReadWrite | EFI_FILE_MODE_CREATE, 0);
    }
  }
  if (EFI_ERROR(Status)) {
    File_ = nullptr;
    Release();
    return Status;
  }
  Buffered_ = 0;
  Failure_ = EFI_SUCCESS;
  return EFI_SUCCESS;
}

// Failure_ is sticky: after one failed write nothing more reaches the file, so it can't get a hole
// in its middle, and every later call returns that first error.
EFI_STATUS OutputFile::Drain() {
  if (Buffered_ == 0 || EFI_ERROR(Failure_)) return Failure_;
  UINTN Size = Buffered_;
  EFI_STATUS Status = File_->Write(File_, &Size, Buffer_);
  // A write that took less than all was stopped by a full volume.
  if (!EFI_ERROR(Status) && Size != Buffered_) Status = EFI_VOLUME_FULL;
  Buffered_ = 0;
  if (EFI_ERROR(Status)) Failure_ = Status;
  return Failure_;
}

// EFI_SUCCESS may only mean that the bytes are buffered; a full volume can show up in a later
// Write or in the final Drain. With 10 bytes of room and 25 arriving, 10 fill the buffer, Drain
// empties it, and 15 stay for later.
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
    // Draining as soon as the buffer is full keeps Room above zero, so each round makes progress.
    if (Buffered_ == kBufferSize) Drain();
  }
  return Failure_;
}

EFI_STATUS OutputFile::Close() {
  if (File_ == nullptr) return EFI_NOT_STARTED;
  EFI_STATUS Status = Drain();
  const EFI_STATUS Flushed = File_->Flush(File_);
  if (!EFI_ERROR(Status) && EFI_ERROR(Flushed)) Status = Flushed;
  const EFI_STATUS Closed = File_->Close(File_);
  if (!EFI_ERROR(Status) && EFI_ERROR(Closed)) Status = Closed;
  File_ = nullptr;
  // The target is touched only after every byte was written, flushed and closed without error.
  if (!EFI_ERROR(Status)) Status = Replace();
  RemoveExisting(Root_, Temporary_);  // gone already after a rename
  Release();
  return Status;
}

EFI_STATUS OutputFile::Replace() {
  // A rename onto a name that exists is refused by the file system, so the old target has to go
  // first.
  EFI_STATUS Status = RemoveExisting(Root_, Path_);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL *Whole = nullptr;
  Status = Root_->Open(Root_, &Whole, Temporary_, kReadWrite, 0);
  if (EFI_ERROR(Status)) return Status;
  // The temporary file lies in the target's folder, so the last name alone is enough.
  Status = Rename(Whole, LeafOf(Path_));
  Whole->Close(Whole);
  // Some firmware's FAT renames nothing (EFI_ACCESS_DENIED, EFI_UNSUPPORTED): copied instead.
  return EFI_ERROR(Status) ? CopyToTarget() : EFI_SUCCESS;
}

// Borrows Buffer_ for the copy, which is free by now because Close has drained it. The temporary
// file is left for Close to remove.
EFI_STATUS OutputFile::CopyToTarget() {
  EFI_FILE_PROTOCOL *From = nullptr;
  EFI_FILE_PROTOCOL *To = nullptr;
  EFI_STATUS Status = Root_->Open(Root_, &From, Temporary_, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) return Status;
  Status = Root_->Open(Root_, &To, Path_, kReadWrite | EFI_FILE_MODE_CREATE, 0);
  if (EFI_ERROR(Status)) {
    From->Close(From);
    return Status;
  }
  for (;;) {
    // Set anew each round, since Read replaces it with the count it read; zero marks the end of
    // the file.
    UINTN Size = kBufferSize;
    Status = From->Read(From, &Size, Buffer_);
    if (EFI_ERROR(Status) || Size == 0) break;
    UINTN Written = Size;
    Status = To->Write(To, &Written, Buffer_);
    if (!EFI_ERROR(Status) && Written != Size) Status = EFI_VOLUME_FULL;
    if (EFI_ERROR(Status)) break;
  }
  From->Close(From);
  if (!EFI_ERROR(Status)) Status = To->Flush(To);
  if (EFI_ERROR(Status)) {
    To->Delete(To);  // no part of a body under the target's name
  } else {
    Status = To->Close(To);
  }
  return Status;
}

// Deletes the temporary file, including bytes from an earlier fetch when it was opened to
// continue. With no file open it only releases what is left.
VOID OutputFile::Discard() {
  if (File_ != nullptr) File_->Delete(File_);
  File_ = nullptr;
  Release();
}

// Must come last, since removing or renaming files needs Root_ and the paths. It leaves File_
// alone, so callers settle that handle first. Clearing the pointers keeps a second call from
// freeing them twice.
VOID OutputFile::Release() {
  if (Root_ != nullptr) Root_->Close(Root_);
  Root_ = nullptr;
  FreePool(Buffer_);
  FreePool(Path_);
  FreePool(Temporary_);
  Buffer_ = nullptr;
  Path_ = nullptr;
  Temporary_ = nullptr;
  Buffered_ = 0;
}

}  // namespace quilvane::efi_fetch
