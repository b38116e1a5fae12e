// The host's volume over a folder: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL as a
// UEFI caller uses them, names that must not leave the folder, and the volume's failures.
#include "host/fs/directory_volume.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

namespace fs = std::filesystem;

// Puts a DirectoryVolume over a fresh temporary folder and drives it through the UEFI file
// protocols, then often looks at the same folder directly to see what really happened on the host.
// SetUp makes two siblings, root and outside; only root is given to the volume, so outside/secret
// is what a straying name would reach. A test calls OpenRoot first, opens files from the root it
// returns, and closes or deletes every one. TearDown counts the files still open before the volume
// goes.
constexpr UINT64 kRead = EFI_FILE_MODE_READ;
constexpr UINT64 kReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
// UEFI knows three modes: read, read with write, and both with create. Create or write without the
// others is refused, as the last cases of the first test show.
constexpr UINT64 kCreate = kReadWrite | EFI_FILE_MODE_CREATE;

class DirectoryVolumeTest : public HostTest {
 protected:
  // The process id keeps test processes that run side by side out of each other's folders.
  // remove_all clears what an aborted run with the same id may have left.
  void SetUp() override {
    HostTest::SetUp();
    Dir = fs::temp_directory_path() / ("quilvane-volume-" + std::to_string(getpid()));
    fs::remove_all(Dir);
    fs::create_directories(Dir / "root" / "sub");
    fs::create_directories(Dir / "outside");
    std::ofstream(Dir / "root" / "sub" / "a.txt") << "alpha";
    std::ofstream(Dir / "outside" / "secret") << "not the volume's";
  }
  // Undoes SetUp in reverse: the volume goes before the base fixture is torn down, and the folder
  // last. A test that never called OpenRoot has no volume to ask.
  void TearDown() override {
    if (Volume) EXPECT_EQ(Volume->OpenFiles(), 0u) << "a test left a file open";
    Volume.reset();
    HostTest::TearDown();
    fs::remove_all(Dir);
  }
  // Installs a volume over root and finds it the way a UEFI caller does, by the protocol on its
  // handle. The caller closes the returned root. A second call replaces the volume, so files of
  // the earlier one must be closed before it.
  EFI_FILE_PROTOCOL *OpenRoot(host::fs::DirectoryVolumeOptions Options = {}) {
    Volume = std::make_unique<host::fs::DirectoryVolume>(Dir / "root", Options);
    EXPECT_EQ(Volume->Install(), EFI_SUCCESS);
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(Volume->Handle(), &gEfiSimpleFileSystemProtocolGuid,
                                  reinterpret_cast<VOID **>(&Fs)),
              EFI_SUCCESS);
    EFI_FILE_PROTOCOL *Root = nullptr;
    EXPECT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);
    return Root;
  }
  // The protocol takes a name it could write to, hence the copy. File is cleared first, so a null
  // pointer afterwards means that nothing was opened and nothing has to be closed.
  static EFI_STATUS Open(EFI_FILE_PROTOCOL *From, const std::u16string &Name, UINT64 Mode,
                         EFI_FILE_PROTOCOL **File, UINT64 Attributes = 0) {
    std::u16string Copy = Name;
    *File = nullptr;
    return From->Open(From, File, Copy.data(), Mode, Attributes);
  }
  // Reads past the volume, straight from the host. A missing file gives an empty string, not an
  // error.
  std::string HostFile(const std::string &Path) {
    std::ifstream In(Dir / "root" / Path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(In)), {});
  }
  // Asks twice, as UEFI callers do: a size of 0 brings EFI_BUFFER_TOO_SMALL and the size needed,
  // then the second call fills the buffer. With another first answer the buffer stays empty, so
  // Status must be checked before the bytes are used.
  static std::vector<uint8_t> Info(EFI_FILE_PROTOCOL *File, EFI_GUID *Type, EFI_STATUS *Status) {
    UINTN Size = 0;
    std::vector<uint8_t> Buffer;
    *Status = File->GetInfo(File, Type, &Size, nullptr);
    if (*Status != EFI_BUFFER_TOO_SMALL) return Buffer;
    Buffer.resize(Size);
    *Status = File->GetInfo(File, Type, &Size, Buffer.data());
    return Buffer;
  }

  fs::path Dir;
  std::unique_ptr<host::fs::DirectoryVolume> Volume;
};

TEST_F(DirectoryVolumeTest, OpensWhatANameLeadsToAndNothingOutsideTheRoot) {
  EFI_FILE_PROTOCOL *Root = OpenRoot();
  struct Case {
    std::u16string Name;
    UINT64 Mode;
    EFI_STATUS Status;
  };
  // Steps upward are allowed as long as they stay inside: "sub\..\sub" goes to depth 1, 0 and 1,
  // while "sub\..\.." would go below 0. The forward slash counts too, because the host would take
  // it as a separator. Create makes the last part of a name only, so a missing parent is still
  // EFI_NOT_FOUND.
  const Case Cases[] = {
      {u"sub\\a.txt", kRead, EFI_SUCCESS},
      {u"\\sub\\.\\a.txt", kReadWrite, EFI_SUCCESS},
      {u"sub\\..\\sub\\a.txt", kRead, EFI_SUCCESS},
      {u"sub", kRead, EFI_SUCCESS},
      {u"", kRead, EFI_SUCCESS},  // the directory itself
      {u"missing", kRead, EFI_NOT_FOUND},
      {u"missing\\new.txt", kCreate, EFI_NOT_FOUND},
      {u"..\\outside\\secret", kRead, EFI_INVALID_PARAMETER},
      {u"sub\\..\\..\\outside\\secret", kRead, EFI_INVALID_PARAMETER},
      {u"../outside/secret", kRead, EFI_INVALID_PARAMETER},
      {u"sub\\a.txt", EFI_FILE_MODE_WRITE, EFI_INVALID_PARAMETER},
      {u"sub\\a.txt", EFI_FILE_MODE_CREATE | kRead, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    EFI_FILE_PROTOCOL *File = nullptr;
    EXPECT_EQ(Open(Root, C.Name, C.Mode, &File), C.Status)
        << std::string(C.Name.begin(), C.Name.end());
    if (File != nullptr) EXPECT_EQ(File->Close(File), EFI_SUCCESS);
  }
  // From a file, a name is taken from the directory that holds it.
  EFI_FILE_PROTOCOL *A = nullptr, *Again = nullptr;
  ASSERT_EQ(Open(Root, u"sub\\a.txt", kRead, &A), EFI_SUCCESS);
  // The root has no a.txt of its own, so success shows that the search began in sub.
  EXPECT_EQ(Open(A, u"a.txt", kRead, &Again), EFI_SUCCESS);
  Again->Close(Again);
  A->Close(A);
  Root->Close(Root);
}

TEST_F(DirectoryVolumeTest, WritesReadsPositionsAndTellsAboutAFile) {
  EFI_FILE_PROTOCOL *Root = OpenRoot();
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Open(Root, u"sub\\new.bin", kCreate, &File), EFI_SUCCESS);
  char Data[] = "0123456789";
  UINTN Size = 10;
  ASSERT_EQ(File->Write(File, &Size, Data), EFI_SUCCESS);
  EXPECT_EQ(Size, 10u);
  UINT64 Position = 0;
  EXPECT_EQ(File->GetPosition(File, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 10u);
  // From position 4 only 6 of the 10 bytes remain. Read then succeeds with less than the 16 asked
  // for and puts 6 into Size.
  ASSERT_EQ(File->SetPosition(File, 4), EFI_SUCCESS);
  char Back[16] = {};
  Size = sizeof(Back);
  ASSERT_EQ(File->Read(File, &Size, Back), EFI_SUCCESS);
  EXPECT_EQ(std::string(Back, Size), "456789");
  // Read has overwritten Size, so it is set again before each call.
  Size = sizeof(Back);
  EXPECT_EQ(File->Read(File, &Size, Back), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u) << "at the end of the file";
  // UINT64_MAX is not an offset but the UEFI way to ask for the end of the file, here 10.
  ASSERT_EQ(File->SetPosition(File, UINT64_MAX), EFI_SUCCESS);
  EXPECT_EQ(File->GetPosition(File, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 10u);
  EXPECT_EQ(File->Flush(File), EFI_SUCCESS);
  EXPECT_EQ(HostFile("sub/new.bin"), "0123456789");

  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<uint8_t> Bytes = Info(File, &gEfiFileInfoGuid, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  auto *About = reinterpret_cast<EFI_FILE_INFO *>(Bytes.data());
  // The record's own Size covers the name that follows the fixed fields, so it equals the whole
  // buffer.
  EXPECT_EQ(About->Size, Bytes.size());
  EXPECT_EQ(About->FileSize, 10u);
  EXPECT_EQ(About->Attribute & EFI_FILE_DIRECTORY, 0u);
  EXPECT_EQ(std::u16string(About->FileName), u"new.bin");
  // A smaller size cuts the file; a new name renames it within its folder, unless the name is
  // taken or names another folder.
  About->FileSize = 3;
  EXPECT_EQ(File->SetInfo(File, &gEfiFileInfoGuid, Bytes.size(), About), EFI_SUCCESS);
  EXPECT_EQ(HostFile("sub/new.bin"), "012");
  // Only one letter changes, so the name keeps its length and the size of the record still holds.
  About->FileName[0] = u'N';
  EXPECT_EQ(File->SetInfo(File, &gEfiFileInfoGuid, Bytes.size(), About), EFI_SUCCESS);
  EXPECT_EQ(HostFile("sub/New.bin"), "012");
  EXPECT_FALSE(fs::exists(Dir / "root" / "sub" / "new.bin"));
  for (const char16_t *Refused : {u"a.txt", u"..\\x", u"../x"}) {
    // The buffer has room for "New.bin" and its terminator, 8 characters. The longest name here,
    // "a.txt", needs 6 with the terminator that the + 1 copies.
    std::memcpy(About->FileName, Refused,
                (std::char_traits<char16_t>::length(Refused) + 1) * sizeof(CHAR16));
    EXPECT_EQ(File->SetInfo(File, &gEfiFileInfoGuid, Bytes.size(), About), EFI_ACCESS_DENIED);
  }
  // Had the rename replaced the file, it would now read "012".
  EXPECT_EQ(HostFile("sub/a.txt"), "alpha");
  std::vector<uint8_t> Volume = Info(Root, &gEfiFileSystemInfoGuid, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(Volume.data())->ReadOnly, FALSE);
  File->Close(File);

  // A file opened for reading only takes no writes.
  ASSERT_EQ(Open(Root, u"sub\\a.txt", kRead, &File), EFI_SUCCESS);
  Size = 1;
  EXPECT_EQ(File->Write(File, &Size, Data), EFI_ACCESS_DENIED);
  // Delete closes the file even when it fails, so no Close follows.
  EXPECT_EQ(File->Delete(File), EFI_WARN_DELETE_FAILURE) << "and is not deleted, but closed";
  EXPECT_EQ(HostFile("sub/a.txt"), "alpha");
  Root->Close(Root);
}

TEST_F(DirectoryVolumeTest, DeletesListsAndMakesDirectories) {
  EFI_FILE_PROTOCOL *Root = OpenRoot();
  EFI_FILE_PROTOCOL *Made = nullptr;
  ASSERT_EQ(Open(Root, u"made", kCreate, &Made, EFI_FILE_DIRECTORY), EFI_SUCCESS);
  EXPECT_TRUE(fs::is_directory(Dir / "root" / "made"));
  Made->Close(Made);
  EFI_FILE_PROTOCOL *Sub = nullptr;
  ASSERT_EQ(Open(Root, u"sub", kRead, &Sub), EFI_SUCCESS);
  std::vector<std::u16string> Names;
  for (;;) {
    // A directory gives one EFI_FILE_INFO for each Read and a size of 0 at the end. The record
    // holds 64-bit fields, hence the alignment; "a.txt" needs 80 bytes for them and 12 for the
    // name.
    alignas(8) uint8_t Buffer[256];
    UINTN Size = sizeof(Buffer);
    ASSERT_EQ(Sub->Read(Sub, &Size, Buffer), EFI_SUCCESS);
    if (Size == 0) break;
    Names.push_back(reinterpret_cast<EFI_FILE_INFO *>(Buffer)->FileName);
  }
  // The list holds no "." or ".." entry.
  EXPECT_EQ(Names, std::vector<std::u16string>{u"a.txt"});
  Sub->Close(Sub);
  EFI_FILE_PROTOCOL *A = nullptr;
  ASSERT_EQ(Open(Root, u"sub\\a.txt", kReadWrite, &A), EFI_SUCCESS);
  EXPECT_EQ(A->Delete(A), EFI_SUCCESS);
  EXPECT_FALSE(fs::exists(Dir / "root" / "sub" / "a.txt"));
  EXPECT_EQ(Root->Delete(Root), EFI_WARN_DELETE_FAILURE) << "the root stays";
}

TEST_F(DirectoryVolumeTest, AReadOnlyVolumeAndAFullOne) {
  host::fs::DirectoryVolumeOptions ReadOnly;
  ReadOnly.ReadOnly = true;
  EFI_FILE_PROTOCOL *Root = OpenRoot(ReadOnly);
  EFI_FILE_PROTOCOL *File = nullptr;
  EXPECT_EQ(Open(Root, u"new", kCreate, &File), EFI_WRITE_PROTECTED);
  // Asking for write access is enough to be refused, before any byte is written.
  EXPECT_EQ(Open(Root, u"sub\\a.txt", kReadWrite, &File), EFI_WRITE_PROTECTED);
  Root->Close(Root);

  host::fs::DirectoryVolumeOptions Full;
  Full.MaxFileSize = 4;
  Root = OpenRoot(Full);
  ASSERT_EQ(Open(Root, u"new", kCreate, &File), EFI_SUCCESS);
  char Data[] = "abcdef";
  UINTN Size = 6;
  // Of 6 bytes the limit of 4 lets the first 4 through. The call still fails, so a caller has to
  // read Size to learn how much arrived.
  EXPECT_EQ(File->Write(File, &Size, Data), EFI_VOLUME_FULL);
  EXPECT_EQ(Size, 4u) << "what fits is written";
  File->Close(File);
  EXPECT_EQ(HostFile("new"), "abcd");
  Root->Close(Root);
}

}  // namespace
}  // namespace quilvane::test
