#include "message/header_block.h"

namespace {

// "HTTP/1.x SP 3DIGIT", the byte after it and, when that ends the line, its LF: the part of the
// status line judged here.
constexpr UINTN kStatusPrefixLength = 14;

BOOLEAN IsDigit(CHAR8 C) { return C >= '0' && C <= '9'; }

// Whether byte I of a status line may stand where it stands. A code below 100 names no status;
// one above 599 is passed on as it came, for the caller to judge.
BOOLEAN StatusByteFits(const CHAR8 *Line, UINTN I, CHAR8 C) {
  static constexpr CHAR8 kVersion[] = "HTTP/1.";
  if (I < 7) return C == kVersion[I];
  if (I == 7) return IsDigit(C);
  if (I == 8) return C == ' ';
  if (I == 9) return C >= '1' && C <= '9';
  if (I == 10 || I == 11) return IsDigit(C);
  if (I == 12) return C == ' ' || C == '\r';  // a reason phrase, or none
  return Line[12] != '\r' || C == '\n';
}

}  // namespace

HeaderBlockVerdict ScanHeaderBlock(HeaderBlockScan *Scan, const CHAR8 *Block, UINTN Length) {
  for (UINTN I = Scan->Scanned; I < Length; I++) {
    const CHAR8 C = Block[I];
    if (C == '\0') return HeaderBlockMalformed;
    if (I < kStatusPrefixLength && !StatusByteFits(Block, I, C)) return HeaderBlockMalformed;
    // The blank line ends at I; the shortest block is a status line without a reason and it.
    if (C == '\n' && I >= 15 && Block[I - 1] == '\r' && Block[I - 2] == '\n' &&
        Block[I - 3] == '\r') {
      Scan->Scanned = I + 1;
      Scan->BlockLength = I + 1;
      return HeaderBlockComplete;
    }
  }
  Scan->Scanned = Length;
  return HeaderBlockIncomplete;
}
