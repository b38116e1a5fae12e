// The built Quilvane.efi is a PE32+ boot-service driver that firmware can load: x86-64,
// relocatable, no imports, entry point in code.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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

TEST(FirmwareImage, IsARelocatableBootServiceDriverWithoutImports) {
#ifndef QUILVANE_EFI_PATH
  GTEST_SKIP() << "this build does not make the firmware image";
#else
  std::ifstream File(QUILVANE_EFI_PATH, std::ios::binary);
  ASSERT_TRUE(File) << QUILVANE_EFI_PATH;
  std::vector<uint8_t> Image((std::istreambuf_iterator<char>(File)), {});
  ASSERT_GE(Image.size(), 0x200u);

  ASSERT_EQ(Read<uint16_t>(Image, 0), 0x5A4D) << "MZ";
  const uint32_t Pe = Read<uint32_t>(Image, 0x3C);
  ASSERT_EQ(Read<uint32_t>(Image, Pe), 0x00004550u) << "PE signature";
  EXPECT_EQ(Read<uint16_t>(Image, Pe + 4), 0x8664) << "machine x86-64";
  const uint16_t Sections = Read<uint16_t>(Image, Pe + 6);
  const uint16_t OptionalSize = Read<uint16_t>(Image, Pe + 20);
  const size_t Opt = Pe + 24;
  ASSERT_EQ(Read<uint16_t>(Image, Opt), 0x20B) << "PE32+ magic";
  const uint32_t Entry = Read<uint32_t>(Image, Opt + 16);
  EXPECT_EQ(Read<uint16_t>(Image, Opt + 68), 11) << "subsystem: boot-service driver";
  const uint32_t DirCount = Read<uint32_t>(Image, Opt + 108);
  ASSERT_GE(DirCount, 6u);
  const size_t Dirs = Opt + 112;
  EXPECT_EQ(Read<uint32_t>(Image, Dirs + 1 * 8 + 4), 0u) << "import table size";
  EXPECT_EQ(Read<uint32_t>(Image, Dirs + 1 * 8), 0u) << "import table address";
  EXPECT_NE(Read<uint32_t>(Image, Dirs + 5 * 8), 0u) << "base-relocation table address";
  EXPECT_NE(Read<uint32_t>(Image, Dirs + 5 * 8 + 4), 0u) << "base-relocation table size";

  bool EntryInCode = false;
  const size_t Table = Opt + OptionalSize;
  for (uint16_t I = 0; I < Sections; I++) {
    const size_t S = Table + I * 40u;
    const uint32_t VirtualSize = Read<uint32_t>(Image, S + 8);
    const uint32_t Address = Read<uint32_t>(Image, S + 12);
    const uint32_t Flags = Read<uint32_t>(Image, S + 36);
    const bool Code = (Flags & 0x00000020u) != 0 && (Flags & 0x20000000u) != 0;
    if (Code && Entry >= Address && Entry < Address + VirtualSize) EntryInCode = true;
  }
  EXPECT_TRUE(EntryInCode) << "entry point 0x" << std::hex << Entry;
#endif
}

// Nothing runs a freestanding image's static constructors: a driver global that needs one
// would stay unconstructed. The linker folds their tables into other sections, so the check
// reads the image's object files.
TEST(FirmwareImage, NoDriverSourceNeedsAStaticConstructor) {
#ifndef QUILVANE_EFI_PATH
  GTEST_SKIP() << "this build does not make the firmware image";
#else
  const std::filesystem::path Objects = std::filesystem::path(QUILVANE_BINARY_DIR) / "firmware";
  size_t Checked = 0;
  for (const auto &Entry : std::filesystem::directory_iterator(Objects)) {
    if (Entry.path().extension() != ".obj") continue;
    std::ifstream File(Entry.path(), std::ios::binary);
    const std::string Bytes((std::istreambuf_iterator<char>(File)), {});
    EXPECT_EQ(Bytes.find(".CRT$XC"), std::string::npos) << Entry.path().filename();
    EXPECT_EQ(Bytes.find(".tls$"), std::string::npos) << Entry.path().filename();
    Checked++;
  }
  EXPECT_GT(Checked, 10u);
#endif
}

}  // namespace
