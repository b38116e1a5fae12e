// QuilvaneBoot's own parts that need no firmware: the argument parser and the SHA-256 that
// decides whether a download may be started.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <string>
#include <vector>

// The application's sources as they stand: it is an image of its own, with no library to link.
#include "boot/arguments.cpp"
#include "boot/sha256.cpp"

namespace quilvane::test {
namespace {

// Runs the argument parser and the hash on the host. Each row of a table is widened to UTF-16,
// parsed, and compared with the expected fields, or with a refusal that names a problem. The hash
// goes through start, add and finish with its input cut into pieces, and OpenSSL's digest of the
// same bytes is the reference. Wide and Narrow convert one unit at a time, which is right only for
// ASCII, so the table's texts must stay ASCII.
std::u16string Wide(const std::string &Text) { return std::u16string(Text.begin(), Text.end()); }

std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  for (; *Text != 0; Text++) Out += static_cast<char>(*Text);
  return Out;
}

// 64 digits for 32 bytes; the second half repeats the first in capitals, so both letter cases are
// parsed.
constexpr char kHash[] = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// The expected fields are compared only when Valid is true. Name becomes part of the test's name,
// so it may hold only letters, digits and underscores.
struct ArgumentCase {
  const char *Name;
  std::string Text;
  bool Valid;
  std::string Url, Initrd, CommandLine;
  bool HasSha256;
};

// The first lone "--" starts the kernel's command line: blanks around that line are dropped, but
// inner double blanks and a later "--" stay, as in "a  b -- c".
const ArgumentCase kArgumentCases[] = {
    {"url_alone", "http://boot.test/vmlinuz", true, "http://boot.test/vmlinuz", "", "", false},
    {"program_name_first", "QuilvaneBoot.efi http://h/k", true, "http://h/k", "", "", false},
    {"everything",
     std::string("https://h/k initrd=http://h/i sha256=") + kHash +
         " --  console=ttyS0 root=/dev/vda  ",
     true, "https://h/k", "http://h/i", "console=ttyS0 root=/dev/vda", true},
    {"options_before_the_url", "initrd=http://h/i http://h/k", true, "http://h/k", "http://h/i", "",
     false},
    {"command_line_keeps_its_words", "http://h/k -- a  b -- c", true, "http://h/k", "", "a  b -- c",
     false},
    {"no_url", "initrd=http://h/i", false, "", "", "", false},
    {"empty", "", false, "", "", "", false},
    {"not_a_url", "ftp://h/k", false, "", "", "", false},
    {"short_hash", "http://h/k sha256=0011", false, "", "", "", false},
    {"hash_not_hex", std::string("http://h/k sha256=") + std::string(63, '0') + "g", false, "", "",
     "", false},
    {"initrd_not_a_url", "http://h/k initrd=/boot/initrd", false, "", "", "", false},
    {"stray_word", "http://h/k console=ttyS0", false, "", "", "", false},
};

class ArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentTest, ParsesAsQuilvaneBootDocumentsIt) {
  const ArgumentCase &C = GetParam();
  std::u16string Text = Wide(C.Text);
  // Load options carry their NUL in the size they give; the parser stops there.
  Text.push_back(0);
  // Static, so its contents last from one case to the next in the same process: the empty fields
  // expected after a fuller case also show that the parser clears old results.
  static boot::BootArguments Parsed;
  const CHAR8 *Problem = nullptr;
  // The size counts CHAR16 units, including the NUL, not bytes.
  EFI_STATUS Status = boot::ParseArguments(Text.data(), Text.size(), &Parsed, &Problem);
  if (!C.Valid) {
    EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
    EXPECT_NE(Problem, nullptr);
    return;
  }
  ASSERT_EQ(Status, EFI_SUCCESS) << Problem;
  EXPECT_EQ(Narrow(Parsed.Url), C.Url);
  EXPECT_EQ(Narrow(Parsed.Initrd), C.Initrd);
  EXPECT_EQ(Narrow(Parsed.CommandLine), C.CommandLine);
  EXPECT_EQ(Parsed.HasSha256, C.HasSha256);
  if (C.HasSha256) {
    // The first two bytes show the digit order (0x11 from "11"), and the last one comes from the
    // capital "FF".
    EXPECT_EQ(Parsed.Sha256[0], 0x00);
    EXPECT_EQ(Parsed.Sha256[1], 0x11);
    EXPECT_EQ(Parsed.Sha256[31], 0xff);
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, ArgumentTest, ::testing::ValuesIn(kArgumentCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Piece must not be 0, or the loop would never advance. The last piece is whatever remains: 200
// bytes in pieces of 63 are added as 63, 63, 63 and 11. Empty data makes no add call at all.
std::vector<uint8_t> Digest(const std::vector<uint8_t> &Data, size_t Piece) {
  boot::Sha256 H;
  boot::Sha256Start(&H);
  for (size_t At = 0; At < Data.size(); At += Piece) {
    boot::Sha256Add(&H, Data.data() + At, std::min(Piece, Data.size() - At));
  }
  std::vector<uint8_t> Out(32);
  boot::Sha256Finish(&H, Out.data());
  return Out;
}

// Padding adds one byte and an 8-byte length: 55 + 1 + 8 = 64 still fits one block, while 56 needs
// a second. Pieces of 63, 64 and 65 leave a block just short, just full and just overrun, and 1000
// passes all the data at once. The fixed seed makes failures repeatable.
TEST(Sha256Test, MatchesOpenSslForEveryLengthAroundABlockAndAnyPieces) {
  std::mt19937 Random(7);
  std::vector<uint8_t> Data(300);
  for (auto &B : Data) B = static_cast<uint8_t>(Random());
  // Lengths across the padding boundaries (55, 56, 64), cut into pieces of every size.
  for (size_t Length = 0; Length <= 200; Length++) {
    std::vector<uint8_t> Part(Data.begin(), Data.begin() + Length);
    std::vector<uint8_t> Want(32);
    SHA256(Part.data(), Part.size(), Want.data());
    for (size_t Piece : {size_t{1}, size_t{3}, size_t{63}, size_t{64}, size_t{65}, size_t{1000}}) {
      ASSERT_EQ(Digest(Part, Piece), Want) << Length << " bytes in pieces of " << Piece;
    }
  }
}

}  // namespace
}  // namespace quilvane::test
