/*
 * Checks the Parse call of the HTTP utilities protocol: which header text it accepts, which it
 * refuses, and how the memory it returns is owned. The tables go through ParseText, which turns
 * the result into strings and releases it. The remaining tests call Parse directly to control the
 * size, the output pointers or the pool's failures, and free successful results themselves. The
 * pool's outstanding count serves as the measure of leaks.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/host/http_utilities_test.h"

namespace quilvane::test {
namespace {

using HttpUtilitiesParseTest = HostTest;

using namespace std::string_literals;

// Block is a std::string so that it can carry NUL bytes along with its length. Want matters for
// kAccepted alone, as the refusal test doesn't read it.
struct ParseCase {
  const char *What;
  std::string Block;
  Fields Want;
};

// A folded line is trimmed at both ends before it is joined: one, then two without its trailing
// space, then three after a tab give "one two three". The joining space appears between non-empty
// parts, so a fold after an empty value gives x with no leading space, and a fold of whitespace
// leaves x with no trailing one.
const ParseCase kAccepted[] = {
    {"closed by the empty line", "Host: a\r\nServer: x\r\n\r\n", {{"Host", "a"}, {"Server", "x"}}},
    {"without the empty line", "A: 1\r\nB: 2\r\n", {{"A", "1"}, {"B", "2"}}},
    {"last line without a line end", "A: 1\r\nB: 2", {{"A", "1"}, {"B", "2"}}},
    {"bare LF line ends", "A: 1\nB: 2\n\n", {{"A", "1"}, {"B", "2"}}},
    {"whitespace around the value", "A: \t 1 \t\r\nB:2\r\n", {{"A", "1"}, {"B", "2"}}},
    {"inner whitespace kept", "A: x  y\r\n", {{"A", "x  y"}}},
    {"empty value", "Server:\r\nX: y\r\n", {{"Server", ""}, {"X", "y"}}},
    {"value of only whitespace", "Server:  \t\r\n", {{"Server", ""}}},
    {"colons in the value", "Location: http://h:80/a\r\n", {{"Location", "http://h:80/a"}}},
    {"every token character in a name", "x-!#$%&'*+.^_`|~9Z: v\r\n", {{"x-!#$%&'*+.^_`|~9Z", "v"}}},
    {"bytes above 0x7F in a value", "T: caf\xC3\xA9\r\n", {{"T", "caf\xC3\xA9"}}},
    {"repeated names kept in order", "A: 1\r\nA: 2\r\n", {{"A", "1"}, {"A", "2"}}},
    {"folded lines joined with one space",
     "A: one\r\n   two \r\n\tthree\r\nB: x\r\n\r\n",
     {{"A", "one two three"}, {"B", "x"}}},
    {"folded line after an empty value", "A:\r\n  x\r\n", {{"A", "x"}}},
    {"folded line of only whitespace", "A: x\r\n \r\n", {{"A", "x"}}},
    {"no fields at all", "", {}},
    {"only the empty line", "\r\n", {}},
};

TEST_F(HttpUtilitiesParseTest, AcceptsWellFormedSections) {
  for (const ParseCase &Case : kAccepted) {
    Fields Got;
    EXPECT_EQ(ParseText(Case.Block, Got), EFI_SUCCESS) << Case.What;
    EXPECT_EQ(Got, Case.Want) << Case.What;
  }
}

// The s suffix keeps the bytes from an embedded NUL onwards. Without it the row with a NUL in a
// value would shrink to A: x, a last line without a line end, which Parse accepts.
const ParseCase kRefused[] = {
    {"a line without a colon", "Server\r\n", {}},
    {"a line without a colon after good ones", "A: 1\r\nbroken\r\n\r\n", {}},
    {"space before the colon", "Server : x\r\n", {}},
    {"an empty name", ": x\r\n", {}},
    {"a name with a separator", "Se(rver: x\r\n", {}},
    {"a name with a non-ASCII byte", "N\xC3\xA9: x\r\n", {}},
    {"NUL in a value", "A: x\0y\r\n"s, {}},
    {"NUL in a name", "A\0: x\r\n"s, {}},
    {"NUL after the empty line", "A: x\r\n\r\n\0"s, {}},
    {"another control character in a value", "A: x\x01y\r\n", {}},
    {"DEL in a value", "A: x\x7Fy\r\n", {}},
    {"a CR inside a line", "A: x\ry\r\n", {}},
    {"a CR at the very end", "A: x\r", {}},
    {"a folded line before any field", " A: x\r\n", {}},
    {"a whitespace line before any field", "  \r\nA: x\r\n", {}},
    {"bytes after the empty line", "A: 1\r\n\r\nB: 2\r\n", {}},
    {"a second empty line", "A: 1\r\n\r\n\r\n", {}},
};

// Some rows fail after a valid field, such as A: 1 followed by broken, so a refusal must also give
// back anything allocated for the earlier fields.
TEST_F(HttpUtilitiesParseTest, RefusesMalformedSectionsLeavingNothingAllocated) {
  for (const ParseCase &Case : kRefused) {
    Fields Got;
    EXPECT_EQ(ParseText(Case.Block, Got), EFI_INVALID_PARAMETER) << Case.What;
    EXPECT_EQ(HostPool().OutstandingCount(), 0u) << Case.What;
  }
}

TEST_F(HttpUtilitiesParseTest, ReadsNoFurtherThanTheGivenSize) {
  // The first 6 bytes are A: 1 with its CR LF. The control character behind them would be refused
  // if it were parsed, so success with one field shows that Parse stopped at the given size.
  CHAR8 Block[] = "A: 1\r\nB: \x01";
  EFI_HTTP_HEADER *Headers = nullptr;
  UINTN Count = 0;
  EFI_HTTP_UTILITIES_PROTOCOL *Utilities = host::services::HttpUtilities();
  ASSERT_EQ(Utilities->Parse(Utilities, Block, 6, &Headers, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EXPECT_STREQ(Headers[0].FieldValue, "1");
  FreeParsed(Headers, Count);
}

TEST_F(HttpUtilitiesParseTest, ChecksItsParametersAndLeavesOutputsOnFailure) {
  EFI_HTTP_UTILITIES_PROTOCOL *Utilities = host::services::HttpUtilities();
  CHAR8 Block[] = "A: 1\r\n";
  // One pair of marks serves all the failing calls below, so a write by any of them shows up in
  // the two comparisons that follow.
  auto *Sentinel = reinterpret_cast<EFI_HTTP_HEADER *>(0x1);
  EFI_HTTP_HEADER *Headers = Sentinel;
  UINTN Count = 77;
  EXPECT_EQ(Utilities->Parse(nullptr, Block, 6, &Headers, &Count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Utilities->Parse(Utilities, nullptr, 6, &Headers, &Count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Utilities->Parse(Utilities, Block, 6, nullptr, &Count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Utilities->Parse(Utilities, Block, 6, &Headers, nullptr), EFI_INVALID_PARAMETER);
  // This call has valid pointers and fails on the text itself, 9 bytes without a colon, so the
  // outputs must also survive a failure found while parsing.
  CHAR8 Bad[] = "nocolon\r\n";
  EXPECT_EQ(Utilities->Parse(Utilities, Bad, 9, &Headers, &Count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Headers, Sentinel);
  EXPECT_EQ(Count, 77u);

  // No fields: success with an empty result rather than an allocation of nothing.
  CHAR8 Empty[] = "\r\n";
  // Headers and Count still hold their marks here, so the null and the 0 must have been written by
  // this call.
  EXPECT_EQ(Utilities->Parse(Utilities, Empty, 2, &Headers, &Count), EFI_SUCCESS);
  EXPECT_EQ(Headers, nullptr);
  EXPECT_EQ(Count, 0u);
}

// Fails the first allocation, then the second, and so on until Parse gets through, which covers
// the points where memory can run out for this input. Attempts 1 to 7 are expected to fail and
// attempt 8 to succeed.
TEST_F(HttpUtilitiesParseTest, EachFailedAllocationLeavesNothingBehind) {
  CHAR8 Block[] = "Content-Type: text/plain\r\nServer:\r\nContent-Length: 5\r\n\r\n";
  // Leaves out the literal's own NUL, which would count as a byte after the empty line and be
  // refused.
  const UINTN Size = sizeof(Block) - 1;
  EFI_HTTP_UTILITIES_PROTOCOL *Utilities = host::services::HttpUtilities();
  uint64_t Failed = 0;
  for (uint64_t N = 1;; N++) {
    // Bounds the otherwise endless loop in case Parse fails whatever N is.
    ASSERT_LT(N, 100u) << "Parse never succeeded";
    HostPool().FailNthAllocation(N);
    EFI_HTTP_HEADER *Headers = nullptr;
    UINTN Count = 0;
    EFI_STATUS Status = Utilities->Parse(Utilities, Block, Size, &Headers, &Count);
    // Disarms the failure straight after the call, so that one not yet reached can't hit a later
    // allocation.
    HostPool().FailNthAllocation(0);
    if (Status == EFI_SUCCESS) {
      EXPECT_EQ(Count, 3u);
      FreeParsed(Headers, Count);
      break;
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << "allocation " << N;
    EXPECT_EQ(Headers, nullptr) << "allocation " << N;
    EXPECT_EQ(HostPool().OutstandingCount(), 0u) << "allocation " << N;
    Failed++;
  }
  // The empty Server value still costs an allocation of its own; without it the count would be 6.
  EXPECT_EQ(Failed, 7u) << "the array, then a name and a value for each of three fields";
}

TEST_F(HttpUtilitiesParseTest, ResultsAreSeparateAllocationsTheCallerFrees) {
  CHAR8 Block[] = "A: 1\r\nB: 2\r\n";
  EFI_HTTP_HEADER *Headers = nullptr;
  UINTN Count = 0;
  EFI_HTTP_UTILITIES_PROTOCOL *Utilities = host::services::HttpUtilities();
  ASSERT_EQ(Utilities->Parse(Utilities, Block, sizeof(Block) - 1, &Headers, &Count), EFI_SUCCESS);
  // One array and two strings for each of two fields make 5.
  EXPECT_EQ(HostPool().OutstandingCount(), 5u);
  // Each FreePool succeeding proves each pointer is an allocation of its own.
  for (UINTN I = 0; I < Count; I++) {
    EXPECT_EQ(gBS->FreePool(Headers[I].FieldName), EFI_SUCCESS);
    EXPECT_EQ(gBS->FreePool(Headers[I].FieldValue), EFI_SUCCESS);
  }
  // The array goes last, because the name and value pointers are read from it.
  EXPECT_EQ(gBS->FreePool(Headers), EFI_SUCCESS);
}

}  // namespace
}  // namespace quilvane::test
