// The built driver images are PE32+ boot-service drivers that firmware can load, one per
// architecture: relocatable, no imports, entry point in code, and laid out for firmware that maps
// code read-only and data non-executable.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

template <typename T>
T Read(const std::vector<uint8_t> &Image, size_t Offset) {
  T Value{};
  if (Offset + sizeof(T) > Image.size())
    ADD_FAILURE() << "read past the image at " << Offset;
  else
    std::memcpy(&Value, Image.data() + Offset, sizeof(T));
  return Value;
}

constexpr uint32_t kCode = 0x00000020u;
constexpr uint32_t kExecute = 0x20000000u;
constexpr uint32_t kWrite = 0x80000000u;

struct Section {
  std::string Name;
  uint32_t VirtualSize;
  uint32_t Address;
  uint32_t RawSize;
  uint32_t RawOffset;
  uint32_t Flags;
};

// The headers of one image, read once; every offset is checked by Read.
struct PeImage {
  std::vector<uint8_t> Bytes;
  uint16_t Machine = 0;
  uint16_t FileFlags = 0;
  uint16_t Magic = 0;
  uint32_t Entry = 0;
  uint32_t SectionAlignment = 0;
  uint32_t SizeOfImage = 0;
  uint16_t Subsystem = 0;
  uint16_t DllFlags = 0;
  uint32_t DirCount = 0;
  size_t Dirs = 0;
  std::vector<Section> Sections;

  uint32_t DirAddress(unsigned Index) const { return Read<uint32_t>(Bytes, Dirs + Index * 8); }
  uint32_t DirSize(unsigned Index) const { return Read<uint32_t>(Bytes, Dirs + Index * 8 + 4); }

  // The file offset of an image address, or 0 where no section's file data holds it.
  size_t FileOffset(uint32_t Address) const {
    for (const Section &S : Sections) {
      if (Address >= S.Address && Address - S.Address < S.RawSize)
        return S.RawOffset + (Address - S.Address);
    }
    return 0;
  }
};

PeImage Load(const std::string &Path) {
  PeImage P;
  std::ifstream File(Path, std::ios::binary);
  EXPECT_TRUE(File) << Path;
  P.Bytes.assign(std::istreambuf_iterator<char>(File), {});
  if (P.Bytes.size() < 0x200 || Read<uint16_t>(P.Bytes, 0) != 0x5A4D) return P;
  const uint32_t Pe = Read<uint32_t>(P.Bytes, 0x3C);
  if (Read<uint32_t>(P.Bytes, Pe) != 0x00004550u) return P;
  P.Machine = Read<uint16_t>(P.Bytes, Pe + 4);
  const uint16_t Count = Read<uint16_t>(P.Bytes, Pe + 6);
  const uint16_t OptionalSize = Read<uint16_t>(P.Bytes, Pe + 20);
  P.FileFlags = Read<uint16_t>(P.Bytes, Pe + 22);
  const size_t Opt = Pe + 24;
  P.Magic = Read<uint16_t>(P.Bytes, Opt);
  P.Entry = Read<uint32_t>(P.Bytes, Opt + 16);
  P.SectionAlignment = Read<uint32_t>(P.Bytes, Opt + 32);
  P.SizeOfImage = Read<uint32_t>(P.Bytes, Opt + 56);
  P.Subsystem = Read<uint16_t>(P.Bytes, Opt + 68);
  P.DllFlags = Read<uint16_t>(P.Bytes, Opt + 70);
  P.DirCount = Read<uint32_t>(P.Bytes, Opt + 108);
  P.Dirs = Opt + 112;
  for (uint16_t I = 0; I < Count; I++) {
    const size_t S = Opt + OptionalSize + I * 40u;
    char Name[9] = {};
    if (S + 8 <= P.Bytes.size()) std::memcpy(Name, P.Bytes.data() + S, 8);
    P.Sections.push_back({Name, Read<uint32_t>(P.Bytes, S + 8), Read<uint32_t>(P.Bytes, S + 12),
                          Read<uint32_t>(P.Bytes, S + 16), Read<uint32_t>(P.Bytes, S + 20),
                          Read<uint32_t>(P.Bytes, S + 36)});
  }
  return P;
}

struct ImageCase {
  const char *Arch;
  const char *Path;
  uint16_t Machine;
};

void PrintTo(const ImageCase &Case, std::ostream *Out) { *Out << Case.Arch << " " << Case.Path; }

class FirmwareImage : public testing::TestWithParam<ImageCase> {};

TEST_P(FirmwareImage, IsABootServiceDriverForItsMachineWithoutImports) {
  const PeImage P = Load(GetParam().Path);
  ASSERT_EQ(P.Magic, 0x20B) << "PE32+ headers";
  EXPECT_EQ(P.Machine, GetParam().Machine);
  EXPECT_EQ(P.Subsystem, 11) << "subsystem: boot-service driver";
  ASSERT_GE(P.DirCount, 6u);
  EXPECT_EQ(P.DirAddress(1), 0u) << "import table address";
  EXPECT_EQ(P.DirSize(1), 0u) << "import table size";

  bool EntryInCode = false;
  for (const Section &S : P.Sections) {
    const bool Code = (S.Flags & kCode) != 0 && (S.Flags & kExecute) != 0;
    if (Code && P.Entry >= S.Address && P.Entry < S.Address + S.VirtualSize) EntryInCode = true;
  }
  EXPECT_TRUE(EntryInCode) << "entry point 0x" << std::hex << P.Entry;
}

// Firmware that protects memory maps each section with its own rights: that needs page-aligned
// sections, the NX_COMPAT promise, and no section that is both writable and executable.
TEST_P(FirmwareImage, SectionsCanBeMappedWithTheirOwnRights) {
  const PeImage P = Load(GetParam().Path);
  ASSERT_FALSE(P.Sections.empty());
  EXPECT_EQ(P.SectionAlignment, 4096u);
  EXPECT_NE(P.DllFlags & 0x0100, 0) << "NX_COMPAT";
  for (const Section &S : P.Sections) {
    EXPECT_EQ(S.Address % 4096, 0u) << S.Name;
    EXPECT_FALSE((S.Flags & kWrite) != 0 && (S.Flags & kExecute) != 0) << S.Name << " is W+X";
  }
}

// A loader places the image anywhere: every absolute address must have a 64-bit base relocation
// that lands inside the image, and nothing else may be asked of the loader.
TEST_P(FirmwareImage, IsRelocatableWithSixtyFourBitFixupsOnly) {
  const PeImage P = Load(GetParam().Path);
  ASSERT_GE(P.DirCount, 6u);
  EXPECT_EQ(P.FileFlags & 0x0001, 0) << "relocations stripped";
  EXPECT_NE(P.DllFlags & 0x0040, 0) << "DYNAMIC_BASE";
  const uint32_t Address = P.DirAddress(5);
  const uint32_t Size = P.DirSize(5);
  ASSERT_NE(Address, 0u) << "base-relocation table address";
  ASSERT_NE(Size, 0u) << "base-relocation table size";
  const size_t Table = P.FileOffset(Address);
  ASSERT_NE(Table, 0u) << "base-relocation table in no section";
  ASSERT_LE(Table + Size, P.Bytes.size());

  size_t Fixups = 0;
  for (size_t Block = 0; Block < Size;) {
    const uint32_t Page = Read<uint32_t>(P.Bytes, Table + Block);
    const uint32_t BlockSize = Read<uint32_t>(P.Bytes, Table + Block + 4);
    ASSERT_GE(BlockSize, 8u);
    ASSERT_LE(Block + BlockSize, Size);
    EXPECT_EQ(Page % 4096, 0u);
    for (size_t E = 8; E + 2 <= BlockSize; E += 2) {
      const uint16_t Fixup = Read<uint16_t>(P.Bytes, Table + Block + E);
      const unsigned Type = Fixup >> 12;
      if (Type == 0) continue;  // padding to a 4-byte block
      EXPECT_EQ(Type, 10u) << "fixup type at page 0x" << std::hex << Page;
      EXPECT_LE(Page + (Fixup & 0xFFFu) + 8u, P.SizeOfImage);
      Fixups++;
    }
    Block += BlockSize;
  }
  EXPECT_GT(Fixups, 0u);
}

#ifdef QUILVANE_EFI_PATH
INSTANTIATE_TEST_SUITE_P(Images, FirmwareImage,
                         testing::Values(ImageCase{"X64", QUILVANE_EFI_X64_PATH, 0x8664},
                                         ImageCase{"AA64", QUILVANE_EFI_AA64_PATH, 0xAA64},
                                         ImageCase{"RISCV64", QUILVANE_EFI_RISCV64_PATH, 0x5064},
                                         ImageCase{"Default", QUILVANE_EFI_PATH, 0x8664}),
                         [](const auto &Info) { return std::string(Info.param.Arch); });
#else
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FirmwareImage);
#endif

// Nothing runs a freestanding image's static constructors: a driver global that needs one
// would stay unconstructed. The linker folds their tables into other sections, so the check
// reads each image's object files (COFF tables for X64 and AA64, ELF ones for RISCV64).
TEST(FirmwareObjects, NoDriverSourceNeedsAStaticConstructor) {
#ifndef QUILVANE_EFI_PATH
  GTEST_SKIP() << "this build does not make the firmware image";
#else
  for (const char *Image : {"quilvane_efi_x64", "quilvane_efi_aa64", "quilvane_efi_riscv64"}) {
    const std::filesystem::path Objects =
        std::filesystem::path(QUILVANE_BINARY_DIR) / "firmware" / Image;
    size_t Checked = 0;
    for (const auto &Entry : std::filesystem::directory_iterator(Objects)) {
      if (Entry.path().extension() != ".obj") continue;
      std::ifstream File(Entry.path(), std::ios::binary);
      const std::string Bytes((std::istreambuf_iterator<char>(File)), {});
      EXPECT_EQ(Bytes.find(".CRT$XC"), std::string::npos) << Image << ": " << Entry.path();
      EXPECT_EQ(Bytes.find(".tls$"), std::string::npos) << Image << ": " << Entry.path();
      EXPECT_EQ(Bytes.find(".init_array"), std::string::npos) << Image << ": " << Entry.path();
      EXPECT_EQ(Bytes.find(".tdata"), std::string::npos) << Image << ": " << Entry.path();
      Checked++;
    }
    EXPECT_GT(Checked, 10u) << Image;
  }
#endif
}

}  // namespace
