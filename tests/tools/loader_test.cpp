// The host's image loader on the built Quilvane.efi and on images broken in the ways a loader
// must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "host/loader/pe_image.h"
#include "host/services/services.h"
#include "platform/guids.h"
#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

#ifdef QUILVANE_EFI_PATH
// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> BuiltImage() {
  std::ifstream File(QUILVANE_EFI_PATH, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(File)), {});
}

// The DOS header holds the file offset of the PE header at 0x3C, so the image must have at least
// 0x40 bytes.
uint32_t PeOffset(const std::vector<uint8_t> &Image) {
  uint32_t Offset = 0;
  std::memcpy(&Offset, Image.data() + 0x3C, 4);
  return Offset;
}
#endif

class LoaderTest : public HostTest {
 protected:
  void SetUp() override {
#ifndef QUILVANE_EFI_PATH
    // The skip returns before the base SetUp has run, which is why TearDown does nothing in such a
    // build either.
    GTEST_SKIP() << "this build does not make the firmware image";
#else
    HostTest::SetUp();
    ASSERT_EQ(host::services::Install(Host(), Services), EFI_SUCCESS);
#endif
  }
  void TearDown() override {
#ifdef QUILVANE_EFI_PATH
    host::services::Uninstall(Services);
    HostTest::TearDown();
#endif
  }
  size_t CountHandles(EFI_GUID *Guid) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    // The boot services report an error when no handle carries the protocol, and that counts as 0.
    // On success the array is pool memory that the caller has to free.
    if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Guid, nullptr, &Count, &Handles))) return 0;
    gBS->FreePool(Handles);
    return Count;
  }
  std::unique_ptr<host::services::Services> Services;
};

#ifdef QUILVANE_EFI_PATH
TEST_F(LoaderTest, LoadsStartsAndUnloadsTheRealImage) {
  const size_t HandlesBefore = Host().HandleCount();
  std::string Error;
  auto Image = host::PeImage::Load(BuiltImage(), &Error);
  ASSERT_TRUE(Image) << Error;
  // In the PE format 11 marks an EFI boot service driver, which stays loaded after its entry point
  // succeeds.
  EXPECT_EQ(Image->Subsystem(), 11);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Image->Handle(), &gEfiLoadedImageProtocolGuid,
                                reinterpret_cast<VOID **>(&Loaded)),
            EFI_SUCCESS);
  EXPECT_EQ(Loaded->ImageBase, Image->Base());
  EXPECT_EQ(Loaded->SystemTable, Host().SystemTable());

  ASSERT_EQ(Image->Start(), EFI_SUCCESS);
  EXPECT_NE(Loaded->Unload, nullptr) << "the entry makes the image unloadable";
  EXPECT_EQ(CountHandles(&gEfiDriverBindingProtocolGuid), 2u);
  EXPECT_EQ(CountHandles(&gEfiComponentName2ProtocolGuid), 2u);

  // UnloadImage through the boot services runs the image's Unload, then the loader's release.
  ASSERT_EQ(gBS->UnloadImage(Image->Handle()), EFI_SUCCESS);
  EXPECT_EQ(CountHandles(&gEfiDriverBindingProtocolGuid), 0u);
  EXPECT_EQ(CountHandles(&gEfiLoadedImageProtocolGuid), 0u);
  EXPECT_EQ(Image->Base(), nullptr) << "unmapped";
  EXPECT_EQ(Host().HandleCount(), HandlesBefore);
}

TEST_F(LoaderTest, RefusesBrokenImagesAndLeavesNothingBehind) {
  const std::vector<uint8_t> Good = BuiltImage();
  const uint32_t Pe = PeOffset(Good);
  struct Broken {
    const char *What;
    std::vector<uint8_t> Bytes;
  };
  std::vector<Broken> Cases;
  Cases.push_back({"truncated to its headers", {Good.begin(), Good.begin() + 0x200}});
  // The signature and file header take 24 bytes, so a cut after 10 falls inside them.
  Cases.push_back({"truncated inside the PE header", {Good.begin(), Good.begin() + Pe + 10}});
  Cases.push_back({"empty", {}});
  // Changes a few bytes in a copy of the good image, so that a refusal can only come from that one
  // change.
  auto Patched = [&](size_t Offset, std::vector<uint8_t> Value) {
    std::vector<uint8_t> Bytes = Good;
    std::memcpy(Bytes.data() + Offset, Value.data(), Value.size());
    return Bytes;
  };
  // The file header follows the 4-byte signature, and the optional header starts at 24. Its data
  // directories start at 112 in PE32+, 8 bytes each, so the import table is entry 1 at + 8. Values
  // are little-endian: {0x4C, 0x01} is 0x014C.
  Cases.push_back({"machine i386", Patched(Pe + 4, {0x4C, 0x01})});
  Cases.push_back({"PE32 magic", Patched(Pe + 24, {0x0B, 0x01})});
  Cases.push_back({"subsystem console", Patched(Pe + 24 + 68, {3, 0})});
  Cases.push_back(
      {"an import table", Patched(Pe + 24 + 112 + 8, {0x00, 0x10, 0, 0, 0x28, 0, 0, 0})});
  // The first relocation entry turned into a 32-bit one, which a PE32+ loader cannot apply.
  {
    uint32_t RelocRva = 0;
    std::memcpy(&RelocRva, Good.data() + Pe + 24 + 112 + 5 * 8, 4);
    // The unchanged image must load, or the refusals below would prove nothing about the changes.
    auto Image = host::PeImage::Load(Good, nullptr);
    ASSERT_TRUE(Image);
    // Find the file offset of the relocation table through the section that holds it.
    uint16_t Sections = 0, OptionalSize = 0;
    std::memcpy(&Sections, Good.data() + Pe + 6, 2);
    std::memcpy(&OptionalSize, Good.data() + Pe + 20, 2);
    for (uint16_t I = 0; I < Sections; I++) {
      // Section headers follow the optional header, 40 bytes each, with the virtual size at 8, the
      // virtual address at 12 and the file offset at 20.
      const size_t S = Pe + 24 + OptionalSize + I * 40u;
      uint32_t Va = 0, Size = 0, Raw = 0;
      std::memcpy(&Size, Good.data() + S + 8, 4);
      std::memcpy(&Va, Good.data() + S + 12, 4);
      std::memcpy(&Raw, Good.data() + S + 20, 4);
      if (RelocRva >= Va && RelocRva < Va + Size) {
        // Turns the address into a file offset and skips the 8-byte block header. If the table
        // starts its section, this is Raw + 8.
        const size_t Entry = Raw + (RelocRva - Va) + 8;
        std::vector<uint8_t> Bytes = Good;
        // An entry is 16 bits: the type in the top four, the page offset in the rest. The second
        // byte holds the type, so 0xA1 becomes 0x31 and the offset is kept.
        Bytes[Entry + 1] = static_cast<uint8_t>((Bytes[Entry + 1] & 0x0F) | 0x30);
        Cases.push_back({"a HIGHLOW relocation", Bytes});
      }
    }
  }
  // Three cut images, four patched ones and the relocation; a smaller count means no section was
  // found to hold the table.
  ASSERT_EQ(Cases.size(), 8u);

  const size_t HandlesBefore = Host().HandleCount();
  for (const Broken &Case : Cases) {
    std::string Error;
    EXPECT_EQ(host::PeImage::Load(Case.Bytes, &Error), nullptr) << Case.What;
    EXPECT_FALSE(Error.empty()) << Case.What;
    EXPECT_EQ(Host().HandleCount(), HandlesBefore) << Case.What;
  }
}
#endif

}  // namespace
}  // namespace quilvane::test
