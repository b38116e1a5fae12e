#include "tools/output_batch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quilvane::tools {
namespace {

std::string Contents(std::FILE *File) {
  std::fflush(File);
  std::rewind(File);
  std::string Out;
  char Chunk[4096];
  for (size_t Got; (Got = std::fread(Chunk, 1, sizeof(Chunk), File)) > 0;) Out.append(Chunk, Got);
  return Out;
}

// Small pieces wait for a flush, a large one goes out at once behind them, and a change of
// stream writes what was gathered for the old one first: every byte lands once, in order.
TEST(OutputBatch, GathersSmallPiecesAndKeepsTheOrder) {
  std::FILE *A = std::tmpfile();
  std::FILE *B = std::tmpfile();
  ASSERT_NE(A, nullptr);
  ASSERT_NE(B, nullptr);
  std::setvbuf(A, nullptr, _IONBF, 0);
  std::setvbuf(B, nullptr, _IONBF, 0);
  const std::string Large(40000, 'L');
  std::string Want;
  {
    OutputBatch Batch;
    Batch.Write(A, "one ", 4);
    Batch.Write(A, "two ", 4);
    EXPECT_EQ(Contents(A), "") << "small pieces are gathered";
    Batch.Write(A, Large.data(), Large.size());
    EXPECT_EQ(Contents(A), "one two " + Large);
    Batch.Write(A, "three", 5);
    Batch.Write(B, "other", 5);
    EXPECT_EQ(Contents(A), "one two " + Large + "three") << "written when the stream changes";
    for (int I = 0; I < 100; I++) {
      const std::string Piece(1000, static_cast<char>('a' + I % 26));
      Batch.Write(B, Piece.data(), Piece.size());
      Want += Piece;
    }
  }  // the batch flushes as it goes
  EXPECT_EQ(Contents(B), "other" + Want);
  std::fclose(A);
  std::fclose(B);
}

}  // namespace
}  // namespace quilvane::tools
