#include "tools/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quilvane::tools {
namespace {

namespace fs = std::filesystem;

std::string Contents(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// The files of a folder, by name.
std::vector<std::string> Names(const fs::path &Folder) {
  std::vector<std::string> All;
  for (const auto &Entry : fs::directory_iterator(Folder)) All.push_back(Entry.path().filename());
  std::sort(All.begin(), All.end());
  return All;
}

// What has reached the file so far: the temporary one beside Path, while it is open.
std::string SoFar(const fs::path &Path) {
  for (const auto &Entry : fs::directory_iterator(Path.parent_path())) {
    const std::string Name = Entry.path().filename();
    if (Name.rfind("." + Path.filename().string() + ".quilvane-", 0) == 0) {
      return Contents(Entry.path());
    }
  }
  return "(no temporary file)";
}

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("output_file_test_" + std::to_string(getpid()));
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }
  fs::path Dir;
};

// Small pieces wait for a flush, a large one goes out at once behind them, and a close writes
// what is left: every byte lands once, in order.
TEST_F(OutputFileTest, GathersSmallPiecesAndKeepsTheOrder) {
  const fs::path Path = Dir / "body";
  const std::string Large(40000, 'L');
  std::string Want = "one two " + Large + "three";
  {
    OutputFile Out;
    ASSERT_TRUE(Out.Open(Path.string()));
    ASSERT_TRUE(Out.Write("one ", 4));
    ASSERT_TRUE(Out.Write("two ", 4));
    EXPECT_EQ(SoFar(Path), "") << "small pieces are gathered";
    ASSERT_TRUE(Out.Write(Large.data(), Large.size()));
    EXPECT_EQ(SoFar(Path), "one two " + Large);
    ASSERT_TRUE(Out.Write("three", 5));
    ASSERT_TRUE(Out.Flush());
    EXPECT_EQ(SoFar(Path), Want);
    for (int I = 0; I < 100; I++) {
      const std::string Piece(1000, static_cast<char>('a' + I % 26));
      ASSERT_TRUE(Out.Write(Piece.data(), Piece.size()));
      Want += Piece;
    }
    EXPECT_LT(SoFar(Path).size(), Want.size()) << "the last pieces wait";
    EXPECT_GT(SoFar(Path).size(), Large.size() + 13) << "a full gather goes out";
    EXPECT_TRUE(Out.Close());
    EXPECT_EQ(Out.Written(), Want.size());
  }
  EXPECT_EQ(Contents(Path), Want);
}

// The target is replaced only by a file that came whole: until Close it holds what it held,
// a discarded file (or one dropped unclosed) leaves it so, and no temporary file stays.
TEST_F(OutputFileTest, ReplacesTheTargetOnlyWhenClosed) {
  const fs::path Path = Dir / "boot.img";
  std::ofstream(Path) << "the old copy";
  for (const char *Ending : {"discard", "destroy", "close"}) {
    {
      OutputFile Out;
      ASSERT_TRUE(Out.Open(Path.string()));
      ASSERT_TRUE(Out.Write("new", 3));
      ASSERT_TRUE(Out.Flush());
      EXPECT_EQ(Contents(Path), "the old copy") << Ending;
      if (std::string(Ending) == "discard") Out.Discard();
      if (std::string(Ending) == "close") EXPECT_TRUE(Out.Close());
    }
    EXPECT_EQ(Contents(Path), std::string(Ending) == "close" ? "new" : "the old copy") << Ending;
    EXPECT_EQ(Names(Dir), std::vector<std::string>{"boot.img"}) << Ending;
  }
  // A new file gets the mode a new file gets, not that of a private temporary one.
  const mode_t Mask = umask(0);
  umask(Mask);
  EXPECT_EQ(fs::status(Path).permissions(), static_cast<fs::perms>(0666 & ~Mask));
}

// A symbolic link keeps pointing where it did, at the new file; a target that is no regular
// file is written itself (there is nothing to put in its place).
TEST_F(OutputFileTest, WritesThroughALinkAndStraightToADevice) {
  fs::create_directories(Dir / "real");
  std::ofstream(Dir / "real" / "file") << "old";
  fs::create_symlink(Dir / "real" / "file", Dir / "link");
  OutputFile Out;
  ASSERT_TRUE(Out.Open((Dir / "link").string()));
  ASSERT_TRUE(Out.Write("new", 3));
  ASSERT_TRUE(Out.Close());
  EXPECT_TRUE(fs::is_symlink(Dir / "link"));
  EXPECT_EQ(Contents(Dir / "real" / "file"), "new");
  EXPECT_EQ(Names(Dir / "real"), std::vector<std::string>{"file"});

  ASSERT_TRUE(Out.Open("/dev/null"));
  ASSERT_TRUE(Out.Write("gone", 4));
  EXPECT_TRUE(Out.Close());
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// A gathered piece that cannot be written fails with the flush, or with the close, and names
// the output and the system's reason; later writes are not tried.
TEST(OutputFile, AFailingFlushOrCloseIsAWriteFailureWithTheReason) {
  for (const bool ByClose : {false, true}) {
    OutputFile Out;
    ASSERT_TRUE(Out.Open("/dev/full"));
    EXPECT_TRUE(Out.Write("small", 5)) << "only gathered";
    EXPECT_FALSE(ByClose ? Out.Close() : Out.Flush());
    EXPECT_EQ(Out.Failure(), "cannot write /dev/full: No space left on device");
    EXPECT_FALSE(Out.Write("more", 4));
    EXPECT_FALSE(Out.Close());
  }
}

}  // namespace
}  // namespace quilvane::tools
