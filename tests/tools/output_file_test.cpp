#include "tools/output_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quilvane::tools {
namespace {

namespace fs = std::filesystem;

std::string Contents(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// Small pieces wait for a flush, a large one goes out at once behind them, and a close writes
// what is left: every byte lands once, in order.
TEST(OutputFile, GathersSmallPiecesAndKeepsTheOrder) {
  const fs::path Path =
      fs::temp_directory_path() / ("output_file_test_" + std::to_string(getpid()));
  const std::string Large(40000, 'L');
  std::string Want = "one two " + Large + "three";
  {
    OutputFile Out;
    ASSERT_TRUE(Out.Open(Path.string()));
    ASSERT_TRUE(Out.Write("one ", 4));
    ASSERT_TRUE(Out.Write("two ", 4));
    EXPECT_EQ(Contents(Path), "") << "small pieces are gathered";
    ASSERT_TRUE(Out.Write(Large.data(), Large.size()));
    EXPECT_EQ(Contents(Path), "one two " + Large);
    ASSERT_TRUE(Out.Write("three", 5));
    ASSERT_TRUE(Out.Flush());
    EXPECT_EQ(Contents(Path), Want);
    for (int I = 0; I < 100; I++) {
      const std::string Piece(1000, static_cast<char>('a' + I % 26));
      ASSERT_TRUE(Out.Write(Piece.data(), Piece.size()));
      Want += Piece;
    }
    EXPECT_LT(Contents(Path).size(), Want.size()) << "the last pieces wait";
    EXPECT_GT(Contents(Path).size(), Large.size() + 13) << "a full gather goes out";
    EXPECT_TRUE(Out.Close());
    EXPECT_EQ(Out.Written(), Want.size());
  }
  EXPECT_EQ(Contents(Path), Want);
  fs::remove(Path);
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
