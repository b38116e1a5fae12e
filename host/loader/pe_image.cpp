/*
 * Loads an x86-64 PE32+ image into this process and runs it against the current platform. Load
 * checks the headers and the section table against the file before it maps anything, then copies,
 * relocates, sets page protections and installs the loaded-image protocol on a new handle. Start
 * calls the entry point and notes whether the image stays resident, which decides how Unload goes
 * about its work. Release undoes the handle and the mapping, so the platform must still be current
 * when an installed image is unloaded or destroyed.
 */
#include "host/loader/pe_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "host/core/platform.h"
#include "platform/guids.h"

namespace quilvane::host {

namespace {

constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint16_t kSubsystemApplication = 10;
constexpr uint16_t kSubsystemBootServiceDriver = 11;
constexpr uint16_t kSubsystemRuntimeDriver = 12;
constexpr uint32_t kDirImport = 1;
constexpr uint32_t kDirBaseReloc = 5;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionRead = 0x40000000;
constexpr uint32_t kSectionWrite = 0x80000000;
constexpr uint16_t kRelocAbsolute = 0;
constexpr uint16_t kRelocDir64 = 10;

// Bounds-checked reads of the file's little-endian fields.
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

struct Section {
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t RawSize;
  uint32_t RawOffset;
  uint32_t Flags;
};

// Returns false so that a bool function can report and leave in one statement; Load ignores the
// result and returns null itself.
bool Fail(std::string *Error, const std::string &Why) {
  if (Error != nullptr) *Error = Why;
  return false;
}

bool ApplyRelocations(uint8_t *Base, size_t Size, uint32_t Rva, uint32_t DirSize, int64_t Delta,
                      std::string *Error) {
  if (DirSize == 0) return true;
  if (Rva > Size || Size - Rva < DirSize) return Fail(Error, "relocation table outside the image");
  size_t Offset = Rva;
  const size_t End = Rva + static_cast<size_t>(DirSize);
  // A block is an 8-byte header, the page's address and the block's size, followed by 2-byte
  // entries. Fewer than 8 bytes left cannot hold a header and end the walk.
  while (End - Offset >= 8) {
    uint32_t PageRva = 0;
    uint32_t BlockSize = 0;
    std::memcpy(&PageRva, Base + Offset, 4);
    std::memcpy(&BlockSize, Base + Offset + 4, 4);
    // A size of 0 would keep Offset in place forever, and one beyond End would take entries from
    // outside the table.
    if (BlockSize < 8 || BlockSize > End - Offset) return Fail(Error, "malformed relocation block");
    for (size_t Entry = Offset + 8; Entry + 2 <= Offset + BlockSize; Entry += 2) {
      uint16_t Value = 0;
      std::memcpy(&Value, Base + Entry, 2);
      // The top 4 bits are the type, the low 12 the offset in the page: 0xA018 in the block for
      // page 0x3000 is type 10 at 0x3018.
      const uint16_t Type = Value >> 12;
      const size_t Target = static_cast<size_t>(PageRva) + (Value & 0x0FFF);
      // Padding that fills up a block; it names no place to patch, so it is passed over before the
      // bounds check.
      if (Type == kRelocAbsolute) continue;
      if (Type != kRelocDir64) {
        return Fail(Error, "relocation of type " + std::to_string(Type) + " cannot be applied");
      }
      if (Target > Size || Size - Target < 8) return Fail(Error, "relocation outside the image");
      uint64_t Address = 0;
      std::memcpy(&Address, Base + Target, 8);
      // Unsigned addition wraps, so a load below the preferred base works too: with 0x50000
      // preferred and 0x40000 given, a stored 0x51234 becomes 0x41234.
      Address += static_cast<uint64_t>(Delta);
      std::memcpy(Base + Target, &Address, 8);
    }
    Offset += BlockSize;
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

std::unique_ptr<PeImage> PeImage::Load(const std::vector<uint8_t> &File, std::string *Error) {
  Reader In(File);
  uint16_t Mz = 0;
  uint32_t PeOffset = 0;
  uint32_t PeSignature = 0;
  // The chain stops at the first failed read, so PeOffset is used only once it has been read. The
  // two values are "MZ" and "PE" with two zero bytes, as little-endian numbers.
  if (!In.Get(0, &Mz) || Mz != 0x5A4D || !In.Get(0x3C, &PeOffset) ||
      !In.Get(PeOffset, &PeSignature) || PeSignature != 0x00004550) {
    Fail(Error, "not a PE image (truncated or no PE signature)");
    return nullptr;
  }
  uint16_t Machine = 0, SectionCount = 0, OptionalSize = 0, Magic = 0, Subsystem = 0;
  uint32_t EntryRva = 0, SectionAlignment = 0, SizeOfImage = 0, SizeOfHeaders = 0, DirCount = 0;
  uint64_t PreferredBase = 0;
  // The optional header follows the 4-byte signature and the 20-byte file header.
  const size_t Opt = static_cast<size_t>(PeOffset) + 24;
  if (!In.Get(PeOffset + 4, &Machine) || !In.Get(PeOffset + 6, &SectionCount) ||
      !In.Get(PeOffset + 20, &OptionalSize) || !In.Get(Opt, &Magic)) {
    Fail(Error, "truncated PE header");
    return nullptr;
  }
  if (Machine != kMachineX64) {
    Fail(Error, "machine is not x86-64");
    return nullptr;
  }
  if (Magic != kMagicPe32Plus) {
    Fail(Error, "not a PE32+ image");
    return nullptr;
  }
  if (!In.Get(Opt + 16, &EntryRva) || !In.Get(Opt + 24, &PreferredBase) ||
      !In.Get(Opt + 32, &SectionAlignment) || !In.Get(Opt + 56, &SizeOfImage) ||
      !In.Get(Opt + 60, &SizeOfHeaders) || !In.Get(Opt + 68, &Subsystem) ||
      !In.Get(Opt + 108, &DirCount)) {
    Fail(Error, "truncated optional header");
    return nullptr;
  }
  if (Subsystem != kSubsystemApplication && Subsystem != kSubsystemBootServiceDriver &&
      Subsystem != kSubsystemRuntimeDriver) {
    Fail(Error, "subsystem " + std::to_string(Subsystem) + " is not a UEFI image");
    return nullptr;
  }
  uint32_t ImportRva = 0, ImportSize = 0, RelocRva = 0, RelocSize = 0;
  // An entry exists only if the count reaches past its index; otherwise the values stay 0. Entries
  // start at 112 and take 8 bytes each, so the import entry has its address at 120 and its size at
  // 124.
  if (DirCount > kDirImport) {
    if (!In.Get(Opt + 112 + kDirImport * 8, &ImportRva) ||
        !In.Get(Opt + 116 + kDirImport * 8, &ImportSize)) {
      Fail(Error, "truncated data directories");
      return nullptr;
    }
  }
  // Nothing here binds imports, so such an image would call through unfilled pointers.
  if (ImportRva != 0 || ImportSize != 0) {
    Fail(Error, "the image imports from other modules");
    return nullptr;
  }
  if (DirCount > kDirBaseReloc) {
    if (!In.Get(Opt + 112 + kDirBaseReloc * 8, &RelocRva) ||
        !In.Get(Opt + 116 + kDirBaseReloc * 8, &RelocSize)) {
      Fail(Error, "truncated data directories");
      return nullptr;
    }
  }
  // These bounds cover both ends of the header copy further down.
  if (SizeOfImage == 0 || SizeOfHeaders > SizeOfImage || SizeOfHeaders > File.size()) {
    Fail(Error, "inconsistent image sizes");
    return nullptr;
  }
  if (EntryRva >= SizeOfImage) {
    Fail(Error, "entry point outside the image");
    return nullptr;
  }

  std::vector<Section> Sections;
  // The table starts where the optional header ends by its declared size. With PeOffset 128 and
  // OptionalSize 240 that is 152 + 240 = 392, and each record takes 40 bytes.
  const size_t Table = Opt + OptionalSize;
  for (uint16_t I = 0; I < SectionCount; I++) {
    Section S{};
    const size_t At = Table + static_cast<size_t>(I) * 40;
    if (!In.Get(At + 8, &S.VirtualSize) || !In.Get(At + 12, &S.VirtualAddress) ||
        !In.Get(At + 16, &S.RawSize) || !In.Get(At + 20, &S.RawOffset) ||
        !In.Get(At + 36, &S.Flags)) {
      Fail(Error, "truncated section table");
      return nullptr;
    }
    // Held in 64 bits so that the sum below cannot wrap: 0xFFFFF000 + 0x2000 stays above
    // SizeOfImage instead of becoming 0x1000.
    const uint64_t Span = std::max(S.VirtualSize, S.RawSize);
    if (S.VirtualAddress + Span > SizeOfImage) {
      Fail(Error, "section outside the image");
      return nullptr;
    }
    // A section without file data, such as zero-filled storage, is not held to its offset.
    if (S.RawSize != 0 && (S.RawOffset > File.size() || File.size() - S.RawOffset < S.RawSize)) {
      Fail(Error, "section data beyond the end of the file (truncated image)");
      return nullptr;
    }
    Sections.push_back(S);
  }

  std::unique_ptr<PeImage> Image(new PeImage());
  const size_t Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages: with 4096-byte pages, 0x5200 becomes 0x6000.
  Image->Size_ = (static_cast<size_t>(SizeOfImage) + Page - 1) / Page * Page;
  void *Base =
      mmap(nullptr, Image->Size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Base == MAP_FAILED) {
    Fail(Error, "cannot map the image");
    return nullptr;
  }
  Image->Base_ = Base;
  auto *Bytes = static_cast<uint8_t *>(Base);
  std::memcpy(Bytes, File.data(), SizeOfHeaders);
  for (const Section &S : Sections) {
    // File data is often padded, so VirtualSize caps the copy: 0x200 raw bytes for a section of
    // 0x123 copy 0x123. Where the section is larger than its data, the rest keeps the zeros of the
    // anonymous mapping. A VirtualSize of 0 means RawSize counts.
    const uint32_t Copy = std::min(S.RawSize, S.VirtualSize == 0 ? S.RawSize : S.VirtualSize);
    if (Copy != 0) std::memcpy(Bytes + S.VirtualAddress, File.data() + S.RawOffset, Copy);
  }
  const int64_t Delta = static_cast<int64_t>(reinterpret_cast<uintptr_t>(Base) - PreferredBase);
  // Has to follow the copy, whose bytes it patches, and precede mprotect, which may make those
  // pages read-only.
  if (!ApplyRelocations(Bytes, SizeOfImage, RelocRva, RelocSize, Delta, Error)) {
    return nullptr;  // the destructor unmaps
  }
  // Sections get their own protections where the alignment lets pages be told apart.
  if (SectionAlignment % Page == 0) {
    mprotect(Bytes, Page, PROT_READ);
    for (const Section &S : Sections) {
      // With 4096-byte pages a section of 0x1234 bytes covers 0x2000.
      const size_t Length = (std::max<size_t>(S.VirtualSize, 1) + Page - 1) / Page * Page;
      mprotect(Bytes + S.VirtualAddress, Length, ProtectionOf(S.Flags));
    }
  } else {
    // Sections may share a page here, so one set of rights has to serve code and data alike.
    mprotect(Bytes, Image->Size_, PROT_READ | PROT_WRITE | PROT_EXEC);
  }
  Image->EntryRva_ = EntryRva;
  Image->Subsystem_ = Subsystem;

  Platform &Host = Platform::Current();
  Image->LoadedImage_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Image->LoadedImage_.SystemTable = Host.SystemTable();
  Image->LoadedImage_.ImageBase = Base;
  Image->LoadedImage_.ImageSize = SizeOfImage;
  Image->LoadedImage_.ImageCodeType = Subsystem == kSubsystemRuntimeDriver ? EfiRuntimeServicesCode
                                      : Subsystem == kSubsystemApplication ? EfiLoaderCode
                                                                           : EfiBootServicesCode;
  Image->LoadedImage_.ImageDataType = Subsystem == kSubsystemRuntimeDriver ? EfiRuntimeServicesData
                                      : Subsystem == kSubsystemApplication ? EfiLoaderData
                                                                           : EfiBootServicesData;
  const EFI_STATUS Status = Host.BootServices()->InstallProtocolInterface(
      &Image->Handle_, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, &Image->LoadedImage_);
  if (EFI_ERROR(Status)) {
    // Without a handle, the destructor's Release skips the uninstall and only unmaps.
    Image->Handle_ = nullptr;
    Fail(Error, "cannot install the loaded-image protocol");
    return nullptr;
  }
  // UnloadImage through the boot services ends here too, once the image's Unload agreed.
  PeImage *Raw = Image.get();
  // The callback holds a bare pointer, which is why Release withdraws it before the object can go.
  // Started_ is cleared first so that the destructor does not ask for a second unload.
  Host.SetImageRelease(Image->Handle_, [Raw](EFI_HANDLE) {
    Raw->Started_ = false;
    Raw->Release();
  });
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
