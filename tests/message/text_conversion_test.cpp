/*
 * Checks the number and address readers against tables that give a text, the expected status and
 * result, and the offset where reading must stop. ExpectNumber runs one number case for either the
 * decimal or the hexadecimal converter, while the IPv4 and IPv6 tests walk their own tables and
 * compare bytes with what inet_pton makes of a reference text. Outputs are preset to recognisable
 * values before the table calls, so that a written output can be told from one left alone. Null
 * arguments and the length limit are checked apart from the tables.
 */
#include "message/text_conversion.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// This is both the largest value that fits and the value expected on overflow, so only the status
// tells 18446744073709551615 from 18446744073709551616.
constexpr UINT64 kMax = ~static_cast<UINT64>(0);
// Negative, so it cannot clash with a real offset; the tests replace it with the strlen of the
// case's text.
constexpr long kAtNul = -1;

struct NumberCase {
  const char *Text;
  UINT64 Value;
  EFI_STATUS Status;
  long End;  // offset of the first character not consumed; kAtNul for the text's end
};

// Checks value and end even when the status is EFI_UNSUPPORTED: a number that overflows must still
// report kMax and the place where it stopped.
void ExpectNumber(EFI_STATUS (*Convert)(const CHAR8 *, const CHAR8 **, UINT64 *),
                  const NumberCase &Case) {
  // No table expects 12345, so a converter that returns without writing fails even the cases that
  // want 0.
  UINT64 Value = 12345;
  const CHAR8 *End = nullptr;
  EXPECT_EQ(Convert(Case.Text, &End, &Value), Case.Status);
  EXPECT_EQ(Value, Case.Value);
  long WantEnd = Case.End == kAtNul ? static_cast<long>(std::strlen(Case.Text)) : Case.End;
  EXPECT_EQ(End - Case.Text, WantEnd);
}

TEST(DecimalTextToNumber, ReadsDigitsAndReportsWhereItStopped) {
  // In " \t0042x" the two blanks are skipped, 0042 fills offsets 2 to 5, and reading stops at the
  // x, offset 6. On overflow the end is the digit that no longer fits: 1844674407370955161 is read
  // from 19 digits, and a further 6 would pass kMax, so the end is 19. Leading zeros do not count
  // towards overflow.
  const NumberCase kCases[] = {
      {" \t0042x", 42, EFI_SUCCESS, 6},
      {"18446744073709551615", kMax, EFI_SUCCESS, kAtNul},
      {"18446744073709551616", kMax, EFI_UNSUPPORTED, 19},
      {"99999999999999999999", kMax, EFI_UNSUPPORTED, 19},
      {"abc", 0, EFI_SUCCESS, 0},
      {"", 0, EFI_SUCCESS, 0},
      {"  ", 0, EFI_SUCCESS, 2},
      {"000", 0, EFI_SUCCESS, kAtNul},
      {"00000000000000000000000000018446744073709551615", kMax, EFI_SUCCESS, kAtNul},
      {"-5", 0, EFI_SUCCESS, 0},
      {"12\xFF", 12, EFI_SUCCESS, 2},
      {"\xB9", 0, EFI_SUCCESS, 0},  // a byte above 0x7F is no digit
  };
  for (const NumberCase &Case : kCases) {
    SCOPED_TRACE(Case.Text);
    ExpectNumber(DecimalTextToNumber, Case);
  }
}

TEST(HexTextToNumber, ReadsDigitsWithOrWithoutPrefix) {
  // A prefix needs a zero before the x, so "x1F" stops at 0. Once taken, the prefix stays consumed
  // even without digits: "0xg" gives 0 and stops at 2. It is taken only once, so "0x0x1" stops at
  // the second x, offset 3.
  const NumberCase kCases[] = {
      {"0x1F", 31, EFI_SUCCESS, kAtNul},
      {"001f", 31, EFI_SUCCESS, kAtNul},
      {"00X1f", 31, EFI_SUCCESS, kAtNul},
      {"x1F", 0, EFI_SUCCESS, 0},
      {"X1", 0, EFI_SUCCESS, 0},
      {" \tff ", 255, EFI_SUCCESS, 4},
      {"0xg", 0, EFI_SUCCESS, 2},
      {"0x0x1", 0, EFI_SUCCESS, 3},
      {"FFFFFFFFFFFFFFFF", kMax, EFI_SUCCESS, kAtNul},
      {"10000000000000000", kMax, EFI_UNSUPPORTED, 16},
      {"1g", 1, EFI_SUCCESS, 1},
      {"\xC1", 0, EFI_SUCCESS, 0},
  };
  for (const NumberCase &Case : kCases) {
    SCOPED_TRACE(Case.Text);
    ExpectNumber(HexTextToNumber, Case);
  }
}

TEST(NumberConversions, RefuseMissingArgumentsAndOverlongTexts) {
  for (auto Convert : {DecimalTextToNumber, HexTextToNumber}) {
    UINT64 Value = 7;
    // Points outside the converted texts, so comparing End with Before later shows whether a call
    // wrote it.
    const CHAR8 *End = "untouched";
    const CHAR8 *Before = End;
    EXPECT_EQ(Convert(nullptr, &End, &Value), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Convert("1", &End, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Convert("12", nullptr, &Value), EFI_SUCCESS) << "the end is optional";
    EXPECT_EQ(Value, Convert == DecimalTextToNumber ? 12u : 0x12u);

    // Zeros with a closing 9 keep the value small, so this tests the length limit and not
    // overflow, and the 9 proves that the last character was read.
    std::string AtLimit(kMaxNumberTextLength, '0');
    AtLimit.back() = '9';
    EXPECT_EQ(Convert(AtLimit.c_str(), &End, &Value), EFI_SUCCESS);
    EXPECT_EQ(Value, 9u);
    EXPECT_EQ(End, AtLimit.c_str() + AtLimit.size());

    std::string Over = AtLimit + "1";
    // The call at the limit overwrote both outputs, so they need their presets again before the
    // refusal is checked.
    End = Before;
    Value = 7;
    EXPECT_EQ(Convert(Over.c_str(), &End, &Value), EFI_INVALID_PARAMETER);
    EXPECT_EQ(End, Before) << "a refused text leaves the outputs alone";
    EXPECT_EQ(Value, 7u);
  }
}

TEST(HexDigitValue, GivesTheValueOfEveryHexDigit) {
  const char *kDigits = "0123456789abcdefABCDEF";
  // Runs parallel to kDigits, with 10 to 15 given twice because both letter cases count.
  const UINT8 kValues[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                           11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t I = 0; I < std::strlen(kDigits); I++) {
    EXPECT_EQ(HexDigitValue(kDigits[I]), kValues[I]) << kDigits[I];
  }
}

struct Ipv4Case {
  const char *Text;
  bool Ok;
  const char *Address;  // dotted form of the result
  long End;
};

TEST(TextToIpv4Address, ReadsDottedDecimalWithPrefixSuffixes) {
  const Ipv4Case kCases[] = {
      {"192.168.0.1", true, "192.168.0.1", kAtNul},
      {"010.0.0.1", true, "10.0.0.1", kAtNul},
      {"255.255.255.255", true, "255.255.255.255", kAtNul},
      {"1.2.3.4.5", true, "1.2.3.4", 7},
      {"10.0.0.1/8", true, "10.0.0.1", kAtNul},
      {"10.0.0.1/8/32", true, "10.0.0.1", kAtNul},
      {"10.0.0.1/", true, "10.0.0.1", kAtNul},
      {"10.0.0.1/x", true, "10.0.0.1", 9},
      {"10.0.0.1:80", true, "10.0.0.1", 8},
      {"192.168.0.256", false},
      {"1.2.3", false},
      {"1..2.3", false},
      {"10.0.0.1/33", false},
      {" 1.2.3.4", false},
      {"1.2.3. 4", false},
      {"1.2.3.99999999999999999999", false},
      {"1.2.3.\xC4", false},
      {"", false},
  };
  for (const Ipv4Case &Case : kCases) {
    SCOPED_TRACE(Case.Text);
    EFI_IPv4_ADDRESS Address;
    std::memset(&Address, 0xAA, sizeof(Address));
    const CHAR8 *End = nullptr;
    EFI_STATUS Status = TextToIpv4Address(Case.Text, &End, &Address);
    if (!Case.Ok) {
      EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
      EXPECT_EQ(Address.Addr[0], 0xAA) << "the address is written only on success";
      EXPECT_EQ(End, nullptr);
      continue;
    }
    ASSERT_EQ(Status, EFI_SUCCESS);
    in_addr Want{};
    // The reference comes from the Address column because inet_pton does not take suffixes such as
    // "/8". Its result is in network byte order, so the comparison also fixes the byte order of
    // Addr.
    ASSERT_EQ(inet_pton(AF_INET, Case.Address, &Want), 1);
    EXPECT_EQ(std::memcmp(Address.Addr, &Want, 4), 0);
    long WantEnd = Case.End == kAtNul ? static_cast<long>(std::strlen(Case.Text)) : Case.End;
    EXPECT_EQ(End - Case.Text, WantEnd);
  }
  EFI_IPv4_ADDRESS Address;
  EXPECT_EQ(TextToIpv4Address(nullptr, nullptr, &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TextToIpv4Address("1.2.3.4", nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST(TextToIpv4Address, ChecksTheLengthOnceAndStaysLinearOverManySuffixes) {
  // Each step adds two characters, so the loop ends one below the limit or exactly on it; one more
  // "/8" then goes over it in either case.
  std::string Text = "1.2.3.4";
  while (Text.size() < kMaxNumberTextLength - 1) Text += "/8";
  EFI_IPv4_ADDRESS Address;
  const CHAR8 *End = nullptr;
  EXPECT_EQ(TextToIpv4Address(Text.c_str(), &End, &Address), EFI_SUCCESS);
  EXPECT_EQ(End, Text.c_str() + Text.size());
  Text += "/8";
  EXPECT_EQ(TextToIpv4Address(Text.c_str(), &End, &Address), EFI_INVALID_PARAMETER)
      << "a text over the numeric limit is refused as its first number would be";
}

struct Ipv6Case {
  const char *Text;
  bool Ok;
  const char *Address;  // canonical text of the result
  long End;
};

TEST(TextToIpv6Address, ReadsColonHexadecimalWithOneCompression) {
  const Ipv6Case kCases[] = {
      {"::1", true, "::1", kAtNul},
      {"fe80::", true, "fe80::", kAtNul},
      {"::", true, "::", kAtNul},
      {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8", kAtNul},
      {"1:2:3:4:5:6:7::", true, "1:2:3:4:5:6:7:0", kAtNul},
      {"FE80::ABCD", true, "fe80::abcd", kAtNul},
      {"1:2:3:4:5:6:7:8:9", true, "1:2:3:4:5:6:7:8", 15},
      {"1:2:3:4:5:6:7:8::", true, "1:2:3:4:5:6:7:8", 15},
      {"::ffff:1.2.3.4", true, "::ffff:1", 8},
      {"fe80::1/64", true, "fe80::1", kAtNul},
      {"fe80::/64", true, "fe80::", kAtNul},
      {"::/0", true, "::", kAtNul},
      {"0x1::2", true, "1::2", kAtNul},
      {"1:::2", true, "1::", 3},
      {"a:b::c:d", true, "a:b::c:d", kAtNul},
      {"::\xFF", true, "::", 2},
      {"1::2:3:4:5:6:7:8", false},
      {"1:2:3", false},
      {"12345::1", false},
      {"0x123::1", false},
      {"1::2::3", false},
      {":1::2", false},
      {"1:", false},
      {"g::1", false},
      {"fe80::1/129", false},
      {"fe80::1/", false},
      {"fe80::1/64:1", true, "fe80::1", 10},
      {"fe80::1/x", false},
      {"\xE9::1", false},
      {"", false},
  };
  for (const Ipv6Case &Case : kCases) {
    SCOPED_TRACE(Case.Text);
    EFI_IPv6_ADDRESS Address;
    std::memset(&Address, 0xAA, sizeof(Address));
    const CHAR8 *End = "sentinel";
    const CHAR8 *Before = End;
    EFI_STATUS Status = TextToIpv6Address(Case.Text, &End, &Address);
    if (!Case.Ok) {
      // A malformed text gives EFI_UNSUPPORTED here, where the IPv4 reader gives
      // EFI_INVALID_PARAMETER; the latter is left for null arguments.
      EXPECT_EQ(Status, EFI_UNSUPPORTED);
      EXPECT_EQ(Address.Addr[0], 0xAA) << "outputs are written only on success";
      EXPECT_EQ(End, Before);
      continue;
    }
    ASSERT_EQ(Status, EFI_SUCCESS);
    in6_addr Want{};
    ASSERT_EQ(inet_pton(AF_INET6, Case.Address, &Want), 1);
    EXPECT_EQ(std::memcmp(Address.Addr, &Want, 16), 0);
    long WantEnd = Case.End == kAtNul ? static_cast<long>(std::strlen(Case.Text)) : Case.End;
    EXPECT_EQ(End - Case.Text, WantEnd);
  }
  EFI_IPv6_ADDRESS Address;
  EXPECT_EQ(TextToIpv6Address(nullptr, nullptr, &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TextToIpv6Address("::1", nullptr, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
