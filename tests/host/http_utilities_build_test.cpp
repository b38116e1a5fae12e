/*
 * Checks the Build call of the HTTP utilities protocol against exact header text. Two tables of
 * cases run through BuildText, which converts plain strings into the protocol's arrays, makes the
 * call, copies the result out and frees it. Parameter and out-of-memory checks call Build
 * directly, since they need broken pointers that BuildText can't express. A last test feeds
 * Build's text to ParseText and expects the original fields back.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/host/http_utilities_test.h"

namespace quilvane::test {
namespace {

using HttpUtilitiesBuildTest = HostTest;

// An absent Seed reaches Build as a null pointer with size 0, while a present one is passed with
// its full length, embedded NULs included.
struct BuildInput {
  std::optional<std::string> Seed;
  std::vector<const char *> Delete;
  Fields Append;
};

// Builds through the protocol table; returns the status and, on success, the header section.
EFI_STATUS BuildText(const BuildInput &In, std::string &Out) {
  // The protocol takes non-const strings, hence the casts. The pointers lead into In, which stays
  // alive for the whole call.
  std::vector<CHAR8 *> DeleteList;
  for (const char *Name : In.Delete) DeleteList.push_back(const_cast<CHAR8 *>(Name));
  std::vector<EFI_HTTP_HEADER> Headers;
  for (const HeaderField &Field : In.Append) {
    Headers.push_back(
        {const_cast<CHAR8 *>(Field.Name.c_str()), const_cast<CHAR8 *>(Field.Value.c_str())});
  }
  // Takes addresses once Headers is complete, since a push_back that grew the vector would move
  // its elements and leave earlier pointers dangling.
  std::vector<EFI_HTTP_HEADER *> AppendList;
  for (EFI_HTTP_HEADER &Header : Headers) AppendList.push_back(&Header);

  std::string Seed = In.Seed.value_or("");
  UINTN Size = 0;
  VOID *Message = nullptr;
  EFI_HTTP_UTILITIES_PROTOCOL *Utilities = host::services::HttpUtilities();
  EFI_STATUS Status =
      Utilities->Build(Utilities, Seed.size(), In.Seed ? Seed.data() : nullptr, DeleteList.size(),
                       DeleteList.empty() ? nullptr : DeleteList.data(), AppendList.size(),
                       AppendList.empty() ? nullptr : AppendList.data(), &Size, &Message);
  // Cleared ahead of the status check, so a failed build yields an empty string and not what the
  // caller had there.
  Out.clear();
  if (EFI_ERROR(Status)) return Status;
  // Size leaves out the terminating NUL, so it is both the text length and the index of that NUL.
  Out.assign(static_cast<const char *>(Message), Size);
  EXPECT_EQ(static_cast<const char *>(Message)[Size], '\0') << "a NUL follows the counted bytes";
  gBS->FreePool(Message);
  return Status;
}

struct BuildCase {
  const char *What;
  BuildInput In;
  std::string Want;
};

// Deletion comes before appending: with A and B in the seed, deleting A and appending A: 9 finds
// no A left to replace, so the new field follows B. Without a deletion the appended field takes
// the place of the first match: HOST: new lands where Host: old stood, ahead of Accept, and the
// later host: older is dropped.
const BuildCase kBuilt[] = {
    {"appended fields in order",
     {{}, {}, {{"Host", "a"}, {"Accept", "*/*"}}},
     "Host: a\r\nAccept: */*\r\n\r\n"},
    {"nothing at all", {}, "\r\n"},
    {"an empty value", {{}, {}, {{"X-Empty", ""}}}, "X-Empty: \r\n\r\n"},
    {"a seed alone, rewritten in wire form",
     {"A:1\nB:  2  \r\n\r\n", {}, {}},
     "A: 1\r\nB: 2\r\n\r\n"},
    {"a folded seed line joined", {"A: x\r\n y\r\n", {}, {}}, "A: x y\r\n\r\n"},
    {"deletion ignores letter case and takes every field of the name",
     {"A: 1\r\nB: 2\r\na: 3\r\n", {"a"}, {}},
     "B: 2\r\n\r\n"},
    {"an appended field replaces the seed's in place and drops its repeats",
     {"Host: old\r\nAccept: x\r\nhost: older\r\n", {}, {{"HOST", "new"}}},
     "HOST: new\r\nAccept: x\r\n\r\n"},
    {"appended repeats are all kept",
     {"Accept: seed\r\n", {}, {{"Accept", "a"}, {"Accept", "b"}}},
     "Accept: a\r\nAccept: b\r\n\r\n"},
    {"a deleted name appended again goes last",
     {"A: 1\r\nB: 2\r\n", {"A"}, {{"A", "9"}}},
     "B: 2\r\nA: 9\r\n\r\n"},
    {"deleting a name the seed lacks", {"A: 1\r\n", {"Z"}, {}}, "A: 1\r\n\r\n"},
};

TEST_F(HttpUtilitiesBuildTest, BuildsHeaderSections) {
  for (const BuildCase &Case : kBuilt) {
    std::string Got;
    EXPECT_EQ(BuildText(Case.In, Got), EFI_SUCCESS) << Case.What;
    EXPECT_EQ(Got, Case.Want) << Case.What;
    // BuildText has already freed the message, so a nonzero count here would be working memory
    // that Build kept.
    EXPECT_EQ(HostPool().OutstandingCount(), 0u) << Case.What;
  }
}

struct RefusedCase {
  const char *What;
  BuildInput In;
};

// The seed with a NUL is given an explicit length of 7, because a plain literal would end at the
// NUL and leave just A: 1. The CR LF value, written as it is, would end its own line and add a
// second field named Injected.
const RefusedCase kRefused[] = {
    {"a malformed seed", {"no colon\r\n", {}, {}}},
    {"a seed with a NUL", {std::string("A: 1\0\r\n", 7), {}, {}}},
    {"an appended value with CR LF", {{}, {}, {{"A", "1\r\nInjected: yes"}}}},
    {"an appended value with a bare LF", {{}, {}, {{"A", "1\nB: 2"}}}},
    {"an appended value with a control character", {{}, {}, {{"A", "1\x02"}}}},
    {"an appended name with a space", {{}, {}, {{"Bad Name", "1"}}}},
    {"an appended name with a colon", {{}, {}, {{"A:", "1"}}}},
    {"an empty appended name", {{}, {}, {{"", "1"}}}},
};

TEST_F(HttpUtilitiesBuildTest, RefusesTextThatWouldBreakTheSection) {
  for (const RefusedCase &Case : kRefused) {
    std::string Got;
    EXPECT_EQ(BuildText(Case.In, Got), EFI_INVALID_PARAMETER) << Case.What;
    EXPECT_EQ(HostPool().OutstandingCount(), 0u) << Case.What;
  }
}

// Breaks one argument per call and keeps the others valid, so that a refusal has a single cause.
TEST_F(HttpUtilitiesBuildTest, ChecksItsParametersAndLeavesOutputsOnFailure) {
  EFI_HTTP_UTILITIES_PROTOCOL *U = host::services::HttpUtilities();
  EFI_HTTP_HEADER Good = {const_cast<CHAR8 *>("A"), const_cast<CHAR8 *>("1")};
  EFI_HTTP_HEADER NoValue = {const_cast<CHAR8 *>("A"), nullptr};
  EFI_HTTP_HEADER NoName = {nullptr, const_cast<CHAR8 *>("1")};
  EFI_HTTP_HEADER *GoodList[] = {&Good};
  EFI_HTTP_HEADER *NullEntry[] = {nullptr};
  EFI_HTTP_HEADER *NoValueList[] = {&NoValue};
  EFI_HTTP_HEADER *NoNameList[] = {&NoName};
  CHAR8 *NullName[] = {nullptr};
  UINTN Size = 77;
  // This address is compared but never dereferenced. Together with 77 it reveals a failing call
  // that wrote to its outputs, even one that merely cleared them.
  VOID *Sentinel = reinterpret_cast<VOID *>(0x1);
  VOID *Message = Sentinel;

  EXPECT_EQ(U->Build(nullptr, 0, nullptr, 0, nullptr, 1, GoodList, &Size, &Message),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(U->Build(U, 0, nullptr, 0, nullptr, 1, GoodList, nullptr, &Message),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(U->Build(U, 0, nullptr, 0, nullptr, 1, GoodList, &Size, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(U->Build(U, 4, nullptr, 0, nullptr, 1, GoodList, &Size, &Message),
            EFI_INVALID_PARAMETER)
      << "a seed size without a seed";
  EXPECT_EQ(U->Build(U, 0, nullptr, 1, nullptr, 1, GoodList, &Size, &Message),
            EFI_INVALID_PARAMETER)
      << "a delete count without a list";
  EXPECT_EQ(U->Build(U, 0, nullptr, 0, nullptr, 1, nullptr, &Size, &Message), EFI_INVALID_PARAMETER)
      << "an append count without a list";
  EXPECT_EQ(U->Build(U, 0, nullptr, 1, NullName, 1, GoodList, &Size, &Message),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(U->Build(U, 0, nullptr, 0, nullptr, 1, NullEntry, &Size, &Message),
            EFI_INVALID_PARAMETER);
  // A null value differs from an empty one, which kBuilt expects to be written as a field with
  // nothing after the space.
  EXPECT_EQ(U->Build(U, 0, nullptr, 0, nullptr, 1, NoValueList, &Size, &Message),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(U->Build(U, 0, nullptr, 0, nullptr, 1, NoNameList, &Size, &Message),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Size, 77u);
  EXPECT_EQ(Message, Sentinel);

  // The arguments are now valid, so the failed first allocation is what causes the error.
  HostPool().FailNthAllocation(1);
  EXPECT_EQ(U->Build(U, 0, nullptr, 0, nullptr, 1, GoodList, &Size, &Message),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Size, 77u);
  EXPECT_EQ(Message, Sentinel);
}

TEST_F(HttpUtilitiesBuildTest, ParseReadsBackWhatBuildWrites) {
  // Build writes the empty Server with a trailing space that Parse must strip, while the tab
  // inside X-Tab must survive.
  const Fields Original = {{"Host", "example.test"}, {"Server", ""}, {"X-Tab", "a\tb"}};
  std::string Section;
  ASSERT_EQ(BuildText({{}, {}, Original}, Section), EFI_SUCCESS);
  Fields Parsed;
  ASSERT_EQ(ParseText(Section, Parsed), EFI_SUCCESS);
  EXPECT_EQ(Parsed, Original);
}

}  // namespace
}  // namespace quilvane::test
