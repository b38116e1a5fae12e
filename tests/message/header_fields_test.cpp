/*
 * Checks the text helpers used for HTTP messages: looking up a header by name, comparing and
 * searching text, and narrowing 16-bit text into a byte buffer. The tests are independent of one
 * another and concentrate on edges such as null arguments, bytes above 0x7F, buffers that fit
 * exactly and overlapping memory.
 */
#include "message/header_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(FindHeaderField, FindsTheFirstNameIgnoringCase) {
  // The entry without a name sits before the match, so the lookup must step over it. The two
  // spellings of one name show that the earlier entry wins.
  EFI_HTTP_HEADER Headers[] = {
      {const_cast<CHAR8 *>("Host"), const_cast<CHAR8 *>("h")},
      {nullptr, const_cast<CHAR8 *>("skipped")},
      {const_cast<CHAR8 *>("content-length"), const_cast<CHAR8 *>("1")},
      {const_cast<CHAR8 *>("Content-Length"), const_cast<CHAR8 *>("2")},
  };
  EXPECT_EQ(FindHeaderField(4, Headers, "CONTENT-LENGTH"), &Headers[2]);
  EXPECT_EQ(FindHeaderField(4, Headers, "host"), &Headers[0]);
  // A prefix of a name is not a match.
  EXPECT_EQ(FindHeaderField(4, Headers, "Hos"), nullptr);
  EXPECT_EQ(FindHeaderField(2, Headers, "Content-Length"), nullptr) << "only the given count";
  EXPECT_EQ(FindHeaderField(0, Headers, "Host"), nullptr);
  EXPECT_EQ(FindHeaderField(4, nullptr, "Host"), nullptr);
  EXPECT_EQ(FindHeaderField(4, Headers, nullptr), nullptr);
}

TEST(CompareTextNoCase, FoldsOnlyAsciiLetters) {
  struct Case {
    const char *First, *Second;
    // The difference between the first unequal bytes after folding to upper case. "abc" against
    // "abcd" compares the NUL with 'D' and gives 0 - 68 = -68.
    INTN Want;
  };
  const Case kCases[] = {
      {"Transfer-Encoding", "TRANSFER-ENCODING", 0},
      {"", "", 0},
      {"abc", "abcd", -'D'},
      {"abcd", "abc", 'D'},
      {"a", "B", 'A' - 'B'},
      {"@", "`", '@' - '`'},  // not letters: no folding
      {"[", "{", '[' - '{'},
      {"\xE9", "\xC9", -23 - -55},  // bytes above 0x7F compare as signed bytes
      {"A", "\xC1", 'A' - static_cast<INT8>(0xC1)},
  };
  for (const Case &C : kCases) {
    EXPECT_EQ(CompareTextNoCase(C.First, C.Second), C.Want) << C.First << " / " << C.Second;
  }
  // Null against text must not read as equal; the sign is left open.
  EXPECT_NE(CompareTextNoCase("a", nullptr), 0);
  EXPECT_NE(CompareTextNoCase(nullptr, "a"), 0);
}

TEST(FindText, FindsThePatternByteForByte) {
  struct Case {
    const char *Text, *Pattern;
    long Want;  // offset, or -1 for none
  };
  // In the third case the match begun at 0 breaks at offset 3, where a CR stands in place of the
  // LF. That same CR starts the real match, so the search must not skip it.
  const Case kCases[] = {
      {"a\r\nb\r\n", "\r\n\r\n", -1},
      {"ab\r\n\r\nc", "\r\n\r\n", 2},
      {"\r\n\r\r\n\r\n", "\r\n\r\n", 3},
      {"abc", "", 0},
      {"", "", 0},
      {"", "a", -1},
      {"aab", "ab", 1},
      {"ab", "abc", -1},
      {"Host", "host", -1},
      {"x\xFFy", "\xFFy", 1},
  };
  for (const Case &C : kCases) {
    const CHAR8 *Found = FindText(C.Text, C.Pattern);
    if (C.Want < 0) {
      EXPECT_EQ(Found, nullptr) << C.Text;
    } else {
      EXPECT_EQ(Found, C.Text + C.Want) << C.Text;
    }
  }
  EXPECT_EQ(FindText(static_cast<const CHAR8 *>(nullptr), "a"), nullptr);
  EXPECT_EQ(FindText("a", nullptr), nullptr);
}

TEST(CopyWideToNarrow, CopiesLowBytesWhenTheNulFits) {
  // Narrowing keeps the low byte: U+0141 becomes 0x41 and U+00E9 becomes 0xE9.
  const CHAR16 *Source = u"http://h/\u0141\u00e9";
  const size_t N = std::char_traits<char16_t>::length(Source);
  std::vector<CHAR8> Out(N + 1, 'X');
  // The text has 11 characters, so a size of 11 leaves no room for the NUL and 12 is the smallest
  // that works.
  EXPECT_EQ(CopyWideToNarrow(Source, Out.data(), N), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Out[0], 'X') << "nothing is written before every check passes";
  ASSERT_EQ(CopyWideToNarrow(Source, Out.data(), N + 1), EFI_SUCCESS);
  EXPECT_EQ(std::string(Out.data()), "http://h/\x41\xe9");
}

TEST(CopyWideToNarrow, RefusesBadSizesAndOverlaps) {
  CHAR8 Out[8] = "XXXXXXX";
  EXPECT_EQ(CopyWideToNarrow(nullptr, Out, 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CopyWideToNarrow(u"a", nullptr, 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CopyWideToNarrow(u"a", Out, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CopyWideToNarrow(u"", Out, 1), EFI_SUCCESS);
  EXPECT_EQ(Out[0], '\0');

  std::u16string Long(kMaxNarrowTextSize - 1, u'a');
  std::vector<CHAR8> Big(kMaxNarrowTextSize + 1);
  // The limit applies to the size argument itself, NUL included: one above it is refused even
  // though the text would fit.
  EXPECT_EQ(CopyWideToNarrow(Long.c_str(), Big.data(), kMaxNarrowTextSize + 1),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(CopyWideToNarrow(Long.c_str(), Big.data(), kMaxNarrowTextSize), EFI_SUCCESS);
  EXPECT_EQ(std::strlen(Big.data()), kMaxNarrowTextSize - 1);

  // The destination inside the source's characters, and the source's NUL inside it.
  CHAR16 Shared[8] = u"abcdef";
  // The source with its NUL covers bytes 0 to 13, and the destination starts at byte 4.
  EXPECT_EQ(CopyWideToNarrow(Shared, reinterpret_cast<CHAR8 *>(Shared) + 4, 8), EFI_ACCESS_DENIED);
  EXPECT_EQ(CopyWideToNarrow(Shared + 1, reinterpret_cast<CHAR8 *>(Shared), 3),
            EFI_BUFFER_TOO_SMALL)
      << "the size check comes first";
  CHAR16 Pair[10] = u"ab";
  // "ab" and its NUL take bytes 0 to 5. Starting at 5 touches the NUL's second byte, while 6 is
  // the first position clear of the source.
  EXPECT_EQ(CopyWideToNarrow(Pair, reinterpret_cast<CHAR8 *>(Pair) + 5, 3), EFI_ACCESS_DENIED)
      << "the NUL's two bytes count";
  EXPECT_EQ(CopyWideToNarrow(Pair, reinterpret_cast<CHAR8 *>(Pair) + 6, 3), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(reinterpret_cast<CHAR8 *>(Pair) + 6, "ab", 3), 0);
}

}  // namespace
