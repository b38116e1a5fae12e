#include "host/loader/pe_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "host/core/platform.h"
#include "host/loader/pe_records.h"
#include "platform/guids.h"

namespace quilvane::host {

namespace pe {

// What the headers say, checked against each other and against the file.
struct ParsedImage {
  OptionalHeader64 Optional;
  DataDirectory Relocations;
  std::vector<SectionHeader> Sections;
};

}  // namespace pe

namespace {

using namespace pe;

// Bounds-checked reads of the file's little-endian records.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t> &Bytes) : Bytes_(Bytes) {}
  template <typename T>
  bool Get(size_t Offset, T *Value) const {
    // Comparing Offset first keeps the subtraction from wrapping. In a 64-byte file a 4-byte field
    // fits at 60 but not at 61.
    if (Offset > Bytes_.size() || Bytes_.size() - Offset < sizeof(T)) return false;
    std::memcpy(Value, Bytes_.data() + Offset, sizeof(T));
    return true;
  }

 private:
  // Held by reference, so the file's bytes must outlive the Reader.
  const std::vector<uint8_t> &Bytes_;
};

// Returns false so that a bool function can report and leave in one statement; Load ignores the
// result and returns null itself.
bool Fail(std::string *Error, const std::string &Why) {
  if (Error != nullptr) *Error = Why;
  return false;
}

bool ParseFileHeader(const Reader &In, FileHeader *Header, size_t *At, std::string *Error) {
  DosHeader Dos{};
  if (!In.Get(0, &Dos) || Dos.Magic != kDosMagic || !In.Get(Dos.PeOffset, Header) ||
      Header->Signature != kPeSignature) {
    return Fail(Error, "not a PE image (truncated or no PE signature)");
  }
  if (Header->Machine != kMachineX64) return Fail(Error, "machine is not x86-64");
  *At = static_cast<size_t>(Dos.PeOffset) + sizeof(FileHeader);
  return true;
}

bool IsUefiSubsystem(uint16_t Subsystem) {
  return Subsystem == kSubsystemApplication || Subsystem == kSubsystemBootServiceDriver ||
         Subsystem == kSubsystemRuntimeDriver;
}

// Directory Index, or an empty one when the header has fewer.
bool ReadDirectory(const Reader &In, size_t Optional, const OptionalHeader64 &Header,
                   uint32_t Index, DataDirectory *Directory, std::string *Error) {
  *Directory = {0, 0};
  if (Header.DirectoryCount <= Index) return true;
  const size_t At = Optional + sizeof(OptionalHeader64) + Index * sizeof(DataDirectory);
  return In.Get(At, Directory) || Fail(Error, "truncated data directories");
}

bool ParseOptionalHeader(const Reader &In, size_t At, size_t FileSize, ParsedImage *Image,
                         std::string *Error) {
  OptionalHeader64 &Header = Image->Optional;
  uint16_t Magic = 0;
  if (!In.Get(At, &Magic)) return Fail(Error, "truncated PE header");
  if (Magic != kMagicPe32Plus) return Fail(Error, "not a PE32+ image");
  if (!In.Get(At, &Header)) return Fail(Error, "truncated optional header");
  if (!IsUefiSubsystem(Header.Subsystem)) {
    return Fail(Error, "subsystem " + std::to_string(Header.Subsystem) + " is not a UEFI image");
  }
  DataDirectory Imports{};
  if (!ReadDirectory(In, At, Header, kDirectoryImport, &Imports, Error) ||
      !ReadDirectory(In, At, Header, kDirectoryBaseRelocation, &Image->Relocations, Error)) {
    return false;
  }
  if (Imports.Rva != 0 || Imports.Size != 0) {
    return Fail(Error, "the image imports from other modules");
  }
  if (Header.SizeOfImage == 0 || Header.SizeOfHeaders > Header.SizeOfImage ||
      Header.SizeOfHeaders > FileSize) {
    return Fail(Error, "inconsistent image sizes");
  }
  if (Header.EntryRva >= Header.SizeOfImage) return Fail(Error, "entry point outside the image");
  return true;
}

bool ParseSections(const Reader &In, size_t Table, uint16_t Count, size_t FileSize,
                   ParsedImage *Image, std::string *Error) {
  for (uint16_t I = 0; I < Count; I++) {
    SectionHeader S{};
    if (!In.Get(Table + static_cast<size_t>(I) * sizeof(SectionHeader), &S)) {
      return Fail(Error, "truncated section table");
    }
    const uint64_t Span = std::max(S.VirtualSize, S.RawSize);
    if (S.VirtualAddress + Span > Image->Optional.SizeOfImage) {
      return Fail(Error, "section outside the image");
    }
    if (S.RawSize != 0 && (S.RawOffset > FileSize || FileSize - S.RawOffset < S.RawSize)) {
      return Fail(Error, "section data beyond the end of the file (truncated image)");
    }
    Image->Sections.push_back(S);
  }
  return true;
}

bool ParseImage(const std::vector<uint8_t> &File, ParsedImage *Image, std::string *Error) {
  Reader In(File);
  FileHeader Header{};
  size_t Optional = 0;
  return ParseFileHeader(In, &Header, &Optional, Error) &&
         ParseOptionalHeader(In, Optional, File.size(), Image, Error) &&
         ParseSections(In, Optional + Header.OptionalHeaderSize, Header.SectionCount, File.size(),
                       Image, Error);
}

// One block's 16-bit entries, each a type and an offset into the block's page.
bool RelocateBlock(uint8_t *Base, size_t Size, const RelocationBlock &Block, const uint8_t *Entries,
                   int64_t Delta, std::string *Error) {
  const size_t Count = (Block.BlockSize - sizeof(RelocationBlock)) / 2;
  for (size_t I = 0; I < Count; I++) {
    uint16_t Value = 0;
    std::memcpy(&Value, Entries + 2 * I, 2);
    const uint16_t Type = Value >> 12;
    const size_t Target = static_cast<size_t>(Block.PageRva) + (Value & 0x0FFF);
    if (Type == kRelocationAbsolute) continue;
    if (Type != kRelocationDir64) {
      return Fail(Error, "relocation of type " + std::to_string(Type) + " cannot be applied");
    }
    if (Target > Size || Size - Target < 8) return Fail(Error, "relocation outside the image");
    uint64_t Address = 0;
    std::memcpy(&Address, Base + Target, 8);
    Address += static_cast<uint64_t>(Delta);
    std::memcpy(Base + Target, &Address, 8);
  }
  return true;
}

bool ApplyRelocations(uint8_t *Base, size_t Size, const DataDirectory &Table, int64_t Delta,
                      std::string *Error) {
  if (Table.Size == 0) return true;
  if (Table.Rva > Size || Size - Table.Rva < Table.Size) {
    return Fail(Error, "relocation table outside the image");
  }
  size_t Offset = Table.Rva;
  const size_t End = Table.Rva + static_cast<size_t>(Table.Size);
  while (End - Offset >= sizeof(RelocationBlock)) {
    RelocationBlock Block{};
    std::memcpy(&Block, Base + Offset, sizeof Block);
    if (Block.BlockSize < sizeof Block || Block.BlockSize > End - Offset) {
      return Fail(Error, "malformed relocation block");
    }
    if (!RelocateBlock(Base, Size, Block, Base + Offset + sizeof Block, Delta, Error)) {
      return false;
    }
    Offset += Block.BlockSize;
  }
  return true;
}

int ProtectionOf(uint32_t Flags) {
  int Protection = 0;
  if (Flags & kSectionRead) Protection |= PROT_READ;
  if (Flags & kSectionWrite) Protection |= PROT_WRITE;
  // Execute brings read along, so code can read constants in its own section even when the read
  // flag is not set.
  if (Flags & kSectionExecute) Protection |= PROT_EXEC | PROT_READ;
  return Protection;
}

// Sections get their own protections where the alignment lets pages be told apart.
void ProtectSections(uint8_t *Bytes, size_t Size, const ParsedImage &Image) {
  const size_t Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (Image.Optional.SectionAlignment % Page != 0) {
    mprotect(Bytes, Size, PROT_READ | PROT_WRITE | PROT_EXEC);
    return;
  }
  mprotect(Bytes, Page, PROT_READ);
  for (const SectionHeader &S : Image.Sections) {
    const size_t Length = (std::max<size_t>(S.VirtualSize, 1) + Page - 1) / Page * Page;
    mprotect(Bytes + S.VirtualAddress, Length, ProtectionOf(S.Flags));
  }
}

EFI_MEMORY_TYPE CodeTypeOf(uint16_t Subsystem) {
  return Subsystem == kSubsystemRuntimeDriver ? EfiRuntimeServicesCode
         : Subsystem == kSubsystemApplication ? EfiLoaderCode
                                              : EfiBootServicesCode;
}

EFI_MEMORY_TYPE DataTypeOf(uint16_t Subsystem) {
  return Subsystem == kSubsystemRuntimeDriver ? EfiRuntimeServicesData
         : Subsystem == kSubsystemApplication ? EfiLoaderData
                                              : EfiBootServicesData;
}

}  // namespace

std::unique_ptr<PeImage> PeImage::LoadFile(const std::string &Path, std::string *Error) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    if (Error != nullptr) *Error = "cannot open " + Path;
    return nullptr;
  }
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(File)), {});
  return Load(Bytes, Error);
}

bool PeImage::Map(const std::vector<uint8_t> &File, const pe::ParsedImage &Image,
                  std::string *Error) {
  const size_t Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  Size_ = (static_cast<size_t>(Image.Optional.SizeOfImage) + Page - 1) / Page * Page;
  void *Base = mmap(nullptr, Size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Base == MAP_FAILED) return Fail(Error, "cannot map the image");
  Base_ = Base;
  auto *Bytes = static_cast<uint8_t *>(Base);
  std::memcpy(Bytes, File.data(), Image.Optional.SizeOfHeaders);
  for (const SectionHeader &S : Image.Sections) {
    const uint32_t Copy = std::min(S.RawSize, S.VirtualSize == 0 ? S.RawSize : S.VirtualSize);
    if (Copy != 0) std::memcpy(Bytes + S.VirtualAddress, File.data() + S.RawOffset, Copy);
  }
  const int64_t Delta =
      static_cast<int64_t>(reinterpret_cast<uintptr_t>(Base) - Image.Optional.ImageBase);
  if (!ApplyRelocations(Bytes, Image.Optional.SizeOfImage, Image.Relocations, Delta, Error)) {
    return false;  // the destructor unmaps
  }
  ProtectSections(Bytes, Size_, Image);
  EntryRva_ = Image.Optional.EntryRva;
  Subsystem_ = Image.Optional.Subsystem;
  LoadedImage_.ImageSize = Image.Optional.SizeOfImage;
  return true;
}

bool PeImage::Install(std::string *Error) {
  Platform &Host = Platform::Current();
  LoadedImage_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  LoadedImage_.SystemTable = Host.SystemTable();
  LoadedImage_.ImageBase = Base_;
  LoadedImage_.ImageCodeType = CodeTypeOf(Subsystem_);
  LoadedImage_.ImageDataType = DataTypeOf(Subsystem_);
  const EFI_STATUS Status = Host.BootServices()->InstallProtocolInterface(
      &Handle_, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, &LoadedImage_);
  if (EFI_ERROR(Status)) {
    Handle_ = nullptr;
    return Fail(Error, "cannot install the loaded-image protocol");
  }
  // UnloadImage through the boot services ends here too, once the image's Unload agreed.
  Host.SetImageRelease(Handle_, [this](EFI_HANDLE) {
    Started_ = false;
    Release();
  });
  return true;
}

std::unique_ptr<PeImage> PeImage::Load(const std::vector<uint8_t> &File, std::string *Error) {
  ParsedImage Parsed{};
  if (!ParseImage(File, &Parsed, Error)) return nullptr;
  std::unique_ptr<PeImage> Image(new PeImage());
  if (!Image->Map(File, Parsed, Error) || !Image->Install(Error)) return nullptr;
  return Image;
}

void PeImage::SetDeviceHandle(EFI_HANDLE Device) { LoadedImage_.DeviceHandle = Device; }

void PeImage::SetLoadOptions(std::vector<uint8_t> Options) {
  LoadOptions_ = std::move(Options);
  // The protocol points into LoadOptions_, so the member has to keep the bytes for as long as the
  // image may read them.
  LoadedImage_.LoadOptionsSize = static_cast<UINT32>(LoadOptions_.size());
  LoadedImage_.LoadOptions = LoadOptions_.empty() ? nullptr : LoadOptions_.data();
}

void PeImage::SetLoadOptions(const std::u16string &CommandLine) {
  // The terminator is part of the options: -v makes 3 * 2 = 6 bytes.
  std::vector<uint8_t> Bytes((CommandLine.size() + 1) * sizeof(char16_t));
  std::memcpy(Bytes.data(), CommandLine.c_str(), Bytes.size());
  SetLoadOptions(std::move(Bytes));
}

EFI_STATUS PeImage::Start() {
  if (Base_ == nullptr || Started_ || Exited_) return EFI_INVALID_PARAMETER;
  auto Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(static_cast<uint8_t *>(Base_) + EntryRva_);
  const EFI_STATUS Status = Entry(Handle_, Platform::Current().SystemTable());
  // An application has run to its end: nothing of it is called again.
  if (Subsystem_ == kSubsystemApplication) {
    Exited_ = true;
    return Status;
  }
  // A driver whose entry point fails does not count as resident: Unload then frees it directly,
  // and Start may be called again.
  Started_ = !EFI_ERROR(Status);
  return Status;
}

EFI_STATUS PeImage::Unload() {
  if (Base_ == nullptr) return EFI_INVALID_PARAMETER;
  if (Started_) return Platform::Current().UnloadImage(Handle_);  // releases on success
  Release();
  return EFI_SUCCESS;
}

// Each half tests its field and then clears it, so a repeated call does nothing. The protocol goes
// before the mapping, so that it is not left installed with an ImageBase that is no longer mapped.
void PeImage::Release() {
  if (Handle_ != nullptr) {
    Platform::Current().ClearImageRelease(Handle_);
    Platform::Current().BootServices()->UninstallProtocolInterface(
        Handle_, &gEfiLoadedImageProtocolGuid, &LoadedImage_);
    Handle_ = nullptr;
  }
  if (Base_ != nullptr) {
    munmap(Base_, Size_);
    Base_ = nullptr;
  }
}

PeImage::~PeImage() {
  // After a successful Unload the Release below finds nothing left to do.
  if (Started_) Unload();
  Release();
}

}  // namespace quilvane::host
