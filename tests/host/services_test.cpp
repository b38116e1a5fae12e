// The small services (CRC, memory, monotonic count), the tables, and UnloadImage.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/guids.h"
#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

using ServicesTest = HostTest;

TEST_F(ServicesTest, Crc32IsTheUsualOneAndSealsTheTables) {
  char Text[] = "123456789";
  UINT32 Crc = 0;
  ASSERT_EQ(gBS->CalculateCrc32(Text, 9, &Crc), EFI_SUCCESS);
  // This is the published check value of CRC-32 for the nine digits; the length 9 leaves out the
  // terminating null.
  EXPECT_EQ(Crc, 0xCBF43926u);
  EXPECT_EQ(gBS->CalculateCrc32(Text, 0, &Crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->CalculateCrc32(nullptr, 9, &Crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->CalculateCrc32(Text, 9, nullptr), EFI_INVALID_PARAMETER);

  EFI_SYSTEM_TABLE Copy = *gST;
  // A table's checksum is taken with its own CRC32 field as zero, so the copy must clear that
  // field or the sum could not match the stored one.
  Copy.Hdr.CRC32 = 0;
  ASSERT_EQ(gBS->CalculateCrc32(&Copy, sizeof(Copy), &Crc), EFI_SUCCESS);
  EXPECT_EQ(Crc, gST->Hdr.CRC32);
  EXPECT_EQ(gST->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(gBS->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(gRT->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
}

TEST_F(ServicesTest, CopyMemAllowsOverlapAndSetMemFills) {
  char Buffer[] = "abcdefgh";
  // The destination starts inside the source. A plain ascending byte copy would reread bytes it
  // had just written and give "abababah"; the right result keeps "abcde" whole at offset 2.
  gBS->CopyMem(Buffer + 2, Buffer, 5);
  EXPECT_STREQ(Buffer, "ababcdeh");
  // The opposite overlap, with the destination below the source, which a descending copy would
  // spoil.
  gBS->CopyMem(Buffer, Buffer + 2, 5);
  EXPECT_STREQ(Buffer, "abcdedeh");
  gBS->SetMem(Buffer, 3, 'z');
  EXPECT_STREQ(Buffer, "zzzdedeh");
}

TEST_F(ServicesTest, MonotonicCountRisesAndUnusedMembersDecline) {
  UINT64 First = 0, Second = 0;
  ASSERT_EQ(gBS->GetNextMonotonicCount(&First), EFI_SUCCESS);
  ASSERT_EQ(gBS->GetNextMonotonicCount(&Second), EFI_SUCCESS);
  EXPECT_GT(Second, First);
  EXPECT_EQ(gBS->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
  EFI_HANDLE Image = nullptr;
  EXPECT_EQ(gBS->LoadImage(FALSE, nullptr, nullptr, nullptr, 0, &Image), EFI_UNSUPPORTED);
  EXPECT_EQ(gBS->ExitBootServices(nullptr, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(gRT->GetTime(nullptr, nullptr), EFI_UNSUPPORTED);
}

struct FakeImage {
  EFI_LOADED_IMAGE_PROTOCOL Loaded{};
  EFI_HANDLE Handle = nullptr;
  // Static because the callback receives a handle and no object pointer. The answer and the count
  // are therefore shared by all FakeImage objects.
  static inline EFI_STATUS UnloadAnswer = EFI_SUCCESS;
  static inline int Unloads = 0;
  static EFI_STATUS EFIAPI Unload(EFI_HANDLE) {
    Unloads++;
    return UnloadAnswer;
  }
};

TEST_F(ServicesTest, UnloadImageCallsTheImageThenTheLoaderRelease) {
  FakeImage Image;
  Image.Loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Image.Loaded.Unload = FakeImage::Unload;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Image.Handle, &gEfiLoadedImageProtocolGuid,
                                          EFI_NATIVE_INTERFACE, &Image.Loaded),
            EFI_SUCCESS);
  int Releases = 0;
  // The release step is what takes the protocol off the handle. It captures locals by reference,
  // so it must not run after this test returns.
  Host().SetImageRelease(Image.Handle, [&](EFI_HANDLE Handle) {
    Releases++;
    gBS->UninstallProtocolInterface(Handle, &gEfiLoadedImageProtocolGuid, &Image.Loaded);
  });

  FakeImage::UnloadAnswer = EFI_ACCESS_DENIED;
  EXPECT_EQ(gBS->UnloadImage(Image.Handle), EFI_ACCESS_DENIED);
  EXPECT_EQ(Releases, 0) << "an image that refuses stays loaded";
  FakeImage::UnloadAnswer = EFI_SUCCESS;
  EXPECT_EQ(gBS->UnloadImage(Image.Handle), EFI_SUCCESS);
  // Both attempts reached the image, the refused one and the accepted one, but the release ran for
  // the second alone.
  EXPECT_EQ(FakeImage::Unloads, 2);
  EXPECT_EQ(Releases, 1);
  // Removing the last protocol from a handle ends the handle, which is why the next UnloadImage
  // finds it invalid.
  EXPECT_EQ(Host().HandleCount(), 0u);
  EXPECT_EQ(gBS->UnloadImage(Image.Handle), EFI_INVALID_PARAMETER) << "gone";

  Image.Loaded.Unload = nullptr;
  // The old handle value is dead. A null handle makes InstallProtocolInterface create a new one.
  Image.Handle = nullptr;
  gBS->InstallProtocolInterface(&Image.Handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE,
                                &Image.Loaded);
  EXPECT_EQ(gBS->UnloadImage(Image.Handle), EFI_UNSUPPORTED) << "no Unload of its own";
  // The interface lives in a local, so it has to leave the database before Image goes out of
  // scope.
  gBS->UninstallProtocolInterface(Image.Handle, &gEfiLoadedImageProtocolGuid, &Image.Loaded);
}

}  // namespace
}  // namespace quilvane::test
