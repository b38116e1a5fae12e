/*
 * Pins down how ParseUrl splits a URL into fields and how the getters take port, host, request
 * target and address literals from the result. Most tests walk a table of URLs with the expected
 * status and value. A parse result is read as offsets and lengths into the text, so the text has
 * to be kept and passed along with it; a small helper class holds the two together. Splitting is
 * lenient and the getters judge the content: a port of "1:2" parses as a field but is refused as a
 * number. Parsers and texts handed out belong to the caller, who frees them to the pool.
 */
#include "message/url_parser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "common/memory.h"
#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

// The fields of a parsed URL as texts; an absent field is nullopt.
struct Fields {
  std::optional<std::string> Scheme, Authority, Path, Query, Fragment, UserInfo, Host, Port;
  bool operator==(const Fields &) const = default;
};

// Lets gtest print a mismatch as readable text, with only the fields that are present.
std::ostream &operator<<(std::ostream &Out, const Fields &F) {
  auto Show = [&](const char *Name, const std::optional<std::string> &V) {
    if (V) Out << Name << "=\"" << *V << "\" ";
  };
  Show("scheme", F.Scheme), Show("authority", F.Authority), Show("path", F.Path);
  Show("query", F.Query), Show("fragment", F.Fragment), Show("userinfo", F.UserInfo);
  Show("host", F.Host), Show("port", F.Port);
  return Out;
}

Fields FieldsOf(const std::string &Url, const UrlParser &Parser) {
  auto Get = [&](UrlField Field) -> std::optional<std::string> {
    if (!UrlHasField(&Parser, Field)) return std::nullopt;
    const UrlFieldData &Data = Parser.FieldData[Field];
    // Widened before the addition, so the sum cannot wrap in a narrower type and slip past the
    // bound.
    EXPECT_LE(static_cast<size_t>(Data.FieldOffset) + Data.FieldLength, Url.size());
    return Url.substr(Data.FieldOffset, Data.FieldLength);
  };
  return {Get(UrlFieldScheme),   Get(UrlFieldAuthority), Get(UrlFieldPath), Get(UrlFieldQuery),
          Get(UrlFieldFragment), Get(UrlFieldUserInfo),  Get(UrlFieldHost), Get(UrlFieldPort)};
}

// Marks a URL that ParseUrl must refuse, which is not the same as a Fields with nothing set.
const std::optional<Fields> kRefused = std::nullopt;

struct UrlCase {
  const char *Url;
  std::optional<Fields> Want;
};

using UrlParserTest = HostTest;

// Compares the whole set of fields for each URL, so a field that turns up unexpectedly fails the
// row just as a wrong one does. A refused URL must also leave the parser pointer null.
TEST_F(UrlParserTest, SplitsUrlsIntoTheirFields) {
  // User info ends at the first "@", so "a@b@c" gives user "a" and host "b@c", while two in a row
  // are refused. The port starts at the first colon of the host part that is outside brackets and
  // runs to the end of the authority, hence "1:2"; an unclosed bracket hides its colons, so "[::1"
  // is all host. Without "//" the text after the scheme is no field, as in "host:80/x", yet
  // "x:y//host/a" still finds its authority past the "y". Only the first "#" starts a fragment,
  // which then swallows any "?".
  const UrlCase kCases[] = {
      {"x://h/index.html",
       Fields{.Scheme = "x", .Authority = "h", .Path = "/index.html", .Host = "h"}},
      {"x://u@host:81/p?q=1#frag", Fields{.Scheme = "x",
                                          .Authority = "u@host:81",
                                          .Path = "/p",
                                          .Query = "q=1",
                                          .Fragment = "frag",
                                          .UserInfo = "u",
                                          .Host = "host",
                                          .Port = "81"}},
      {"x://[fe80::1]:443/a", Fields{.Scheme = "x",
                                     .Authority = "[fe80::1]:443",
                                     .Path = "/a",
                                     .Host = "[fe80::1]",
                                     .Port = "443"}},
      {"/relative/path", Fields{.Path = "/relative/path"}},
      {"*", Fields{.Path = "*"}},
      {"x://host", Fields{.Scheme = "x", .Authority = "host", .Host = "host"}},
      {"x:///path", Fields{.Scheme = "x", .Path = "/path"}},
      {"host:80/x", Fields{.Scheme = "host"}},
      {"x:y//host/a", Fields{.Scheme = "x", .Authority = "host", .Path = "/a", .Host = "host"}},
      {"x://a@b@c/",
       Fields{.Scheme = "x", .Authority = "a@b@c", .Path = "/", .UserInfo = "a", .Host = "b@c"}},
      {"x://a@@b/", kRefused},
      {"x://h/a b", kRefused},
      {"x://h/a\rb", kRefused},
      {"x://h/a\nb", kRefused},
      {"x://h/a#b c", kRefused},
      {"x://h/a#b#c?d",
       Fields{.Scheme = "x", .Authority = "h", .Path = "/a", .Fragment = "b#c?d", .Host = "h"}},
      {"x://h?q/r", Fields{.Scheme = "x", .Authority = "h", .Query = "q/r", .Host = "h"}},
      {"x://h:/p", Fields{.Scheme = "x", .Authority = "h:", .Path = "/p", .Host = "h"}},
      {"x://:80/p", Fields{.Scheme = "x", .Authority = ":80", .Path = "/p", .Port = "80"}},
      {"x://[::1]z:9/",
       Fields{.Scheme = "x", .Authority = "[::1]z:9", .Path = "/", .Host = "[::1]z", .Port = "9"}},
      {"x://ab[::1]/",
       Fields{.Scheme = "x", .Authority = "ab[::1]", .Path = "/", .Host = "ab[::1]"}},
      // What the list leaves out.
      {"x:", Fields{.Scheme = "x"}},
      {"x://", Fields{.Scheme = "x"}},
      {"://h", Fields{.Scheme = "://h"}},  // a first character always starts the scheme
      {"x://u@", Fields{.Scheme = "x", .Authority = "u@", .UserInfo = "u"}},
      {"x://@h", Fields{.Scheme = "x", .Authority = "@h", .Host = "h"}},
      {"x://u:pw@h:1:2", Fields{.Scheme = "x",
                                .Authority = "u:pw@h:1:2",
                                .UserInfo = "u:pw",
                                .Host = "h",
                                .Port = "1:2"}},
      {"x://[::1/p", Fields{.Scheme = "x", .Authority = "[::1", .Path = "/p", .Host = "[::1"}},
      {"x://h#f", Fields{.Scheme = "x", .Authority = "h", .Fragment = "f", .Host = "h"}},
      {"x://h?", Fields{.Scheme = "x", .Authority = "h", .Host = "h"}},
      {"/p?", Fields{.Path = "/p"}},
      {"x://h/a\tb", Fields{.Scheme = "x", .Authority = "h", .Path = "/a\tb", .Host = "h"}},
      {"x://h\xC3\xA9/\xFF?\x80", Fields{.Scheme = "x",
                                         .Authority = "h\xC3\xA9",
                                         .Path = "/\xFF",
                                         .Query = "\x80",
                                         .Host = "h\xC3\xA9"}},
  };
  for (const UrlCase &Case : kCases) {
    SCOPED_TRACE(Case.Url);
    std::string Url = Case.Url;
    UrlParser *Parser = nullptr;
    EFI_STATUS Status = ParseUrl(Url.c_str(), static_cast<UINT32>(Url.size()), &Parser);
    if (!Case.Want) {
      EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
      EXPECT_EQ(Parser, nullptr);
      continue;
    }
    ASSERT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(FieldsOf(Url, *Parser), *Case.Want);
    FreePool(Parser);
  }
}

TEST_F(UrlParserTest, ParsesOnlyTheGivenLength) {
  const char *Url = "x://h/ab cd";  // the space lies beyond the length
  UrlParser *Parser = nullptr;
  ASSERT_EQ(ParseUrl(Url, 5, &Parser), EFI_SUCCESS);
  EXPECT_EQ(FieldsOf(std::string(Url, 5), *Parser),
            (Fields{.Scheme = "x", .Authority = "h", .Host = "h"}));
  FreePool(Parser);

  ASSERT_EQ(ParseUrl("/", 1, &Parser), EFI_SUCCESS);
  EXPECT_EQ(FieldsOf("/", *Parser), (Fields{.Path = "/"}));
  FreePool(Parser);
}

TEST_F(UrlParserTest, HandlesAUrlAtTheLargestSizeTheRequestPathCopies) {
  // The longest text CopyWideToNarrow hands on: its largest destination less the NUL.
  std::string Url = "http://host.example:8080/";
  // The prefix has 25 characters and the suffix 7, so 999,967 letters fill the text up to 999,999.
  Url.append(999999 - Url.size() - 7, 'a');
  Url += "?q#f%41";
  ASSERT_EQ(Url.size(), 999999u);
  UrlParser *Parser = nullptr;
  ASSERT_EQ(ParseUrl(Url.c_str(), static_cast<UINT32>(Url.size()), &Parser), EFI_SUCCESS);
  EXPECT_EQ(Parser->FieldData[UrlFieldPath].FieldOffset, 24u);
  EXPECT_EQ(Parser->FieldData[UrlFieldPath].FieldLength, 999999u - 24 - 7);
  EXPECT_EQ(FieldsOf(Url, *Parser).Fragment, "f%41");
  UINT16 Port = 0;
  EXPECT_EQ(GetPortFromUrl(Url.c_str(), Parser, &Port), EFI_SUCCESS);
  EXPECT_EQ(Port, 8080);
  FreePool(Parser);
}

TEST_F(UrlParserTest, RefusesMissingArgumentsAndReportsAnExhaustedPool) {
  UrlParser *Parser = nullptr;
  EXPECT_EQ(ParseUrl(nullptr, 3, &Parser), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseUrl("x:y", 3, nullptr), EFI_INVALID_PARAMETER);
  // A length of zero is refused even though the pointer is good, so an empty URL never yields a
  // parser.
  EXPECT_EQ(ParseUrl("x:y", 0, &Parser), EFI_INVALID_PARAMETER);
  HostPool().FailNthAllocation(1);
  EXPECT_EQ(ParseUrl("x://h/", 6, &Parser), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Parser, nullptr);
}

TEST_F(UrlParserTest, NextUrlStateRefusesBlanksInEveryStateButNotTabsOrHighBytes) {
  // Relies on the states from UrlStateStart to UrlStateFragment being consecutive numbers; a state
  // placed outside that range would not be visited.
  for (UINT32 State = UrlStateStart; State <= UrlStateFragment; State++) {
    for (CHAR8 C : {' ', '\r', '\n'}) {
      EXPECT_EQ(NextUrlState(C, static_cast<UrlState>(State)), UrlStateInvalid) << State;
    }
    EXPECT_NE(NextUrlState('\t', static_cast<UrlState>(State)), UrlStateInvalid) << State;
    // Where CHAR8 is signed, 0xFF is negative, so a test such as "less than or equal to a space"
    // would wrongly refuse it.
    EXPECT_NE(NextUrlState('\xFF', static_cast<UrlState>(State)), UrlStateInvalid) << State;
  }
}

// Parses Url and runs one getter over it.
class Parsed {
 public:
  // The text is stored before it is parsed, because the getters need the same text that the
  // offsets refer to. ASSERT macros cannot be used in a constructor, so a failed parse is recorded
  // and the test goes on.
  explicit Parsed(std::string Url) : Url_(std::move(Url)) {
    EXPECT_EQ(ParseUrl(Url_.c_str(), static_cast<UINT32>(Url_.size()), &Parser_), EFI_SUCCESS)
        << Url_;
  }
  ~Parsed() { FreePool(Parser_); }
  const CHAR8 *Url() const { return Url_.c_str(); }
  const UrlParser *Parser() const { return Parser_; }

 private:
  std::string Url_;
  UrlParser *Parser_ = nullptr;
};

struct PortCase {
  const char *Url;
  EFI_STATUS Status;
  // Left out in the failing rows, where it is zero and not compared.
  UINT16 Port;
};

TEST_F(UrlParserTest, GetPortFromUrlDecodesAndChecksThePort) {
  // Escapes are decoded before the digits are read, so "%38%30" is 80 and "%2080" fails on its
  // leading space. Leading zeros are fine and 0 is a valid port; 65535 is the last value accepted,
  // and a very long number must fail instead of wrapping into range. A missing or empty port is
  // reported as not found, a malformed one as an invalid parameter.
  const PortCase kCases[] = {
      {"x://h:%38%30/", EFI_SUCCESS, 80},
      {"x://h:00080/", EFI_SUCCESS, 80},
      {"x://h:65535/", EFI_SUCCESS, 65535},
      {"x://h:0/", EFI_SUCCESS, 0},
      {"x://h:8a0/", EFI_INVALID_PARAMETER},
      {"x://h:65536/", EFI_INVALID_PARAMETER},
      {"x://h:+80/", EFI_INVALID_PARAMETER},
      {"x://h:99999999999999999999999/", EFI_INVALID_PARAMETER},
      {"x://h:8%3/", EFI_INVALID_PARAMETER},
      {"x://h:%2080/", EFI_INVALID_PARAMETER},
      {"x://h:1:2/", EFI_INVALID_PARAMETER},
      {"x://h/", EFI_NOT_FOUND},
      {"x://h:/", EFI_NOT_FOUND},
      {"/p", EFI_NOT_FOUND},
  };
  for (const PortCase &Case : kCases) {
    SCOPED_TRACE(Case.Url);
    Parsed P(Case.Url);
    // No row expects 4242, so finding it afterwards shows that a failed call wrote nothing.
    UINT16 Port = 4242;
    EXPECT_EQ(GetPortFromUrl(P.Url(), P.Parser(), &Port), Case.Status);
    EXPECT_EQ(Port, Case.Status == EFI_SUCCESS ? Case.Port : 4242);
  }
}

struct HostCase {
  const char *Url;
  EFI_STATUS Status;
  const char *Host;
};

TEST_F(UrlParserTest, GetHostFromUrlHandsOutTheDecodedHost) {
  // The host is handed out without user info and port, but an IPv6 literal keeps its brackets.
  // Bytes from 0x80 up are accepted both raw and escaped. An escape that is cut short or has a
  // digit that is not hexadecimal refuses the whole host.
  const HostCase kCases[] = {
      {"x://my%2Dhost/", EFI_SUCCESS, "my-host"},
      {"x://u@h:1/", EFI_SUCCESS, "h"},
      {"x://[fe80::1]:443/", EFI_SUCCESS, "[fe80::1]"},
      {"x://%C3%A9t\xC3\xA9/", EFI_SUCCESS, "\xC3\xA9t\xC3\xA9"},
      {"x://host%/", EFI_INVALID_PARAMETER},
      {"x://host%4/", EFI_INVALID_PARAMETER},
      {"x://ho%zzst/", EFI_INVALID_PARAMETER},
      {"x://good%00.evil/", EFI_INVALID_PARAMETER},  // a NUL would cut the name short
      {"x://:80/", EFI_NOT_FOUND},
      {"/p", EFI_NOT_FOUND},
  };
  for (const HostCase &Case : kCases) {
    SCOPED_TRACE(Case.Url);
    Parsed P(Case.Url);
    CHAR8 *Host = nullptr;
    EXPECT_EQ(GetHostFromUrl(P.Url(), P.Parser(), &Host), Case.Status);
    if (Case.Status != EFI_SUCCESS) {
      EXPECT_EQ(Host, nullptr);
      continue;
    }
    ASSERT_NE(Host, nullptr);
    EXPECT_STREQ(Host, Case.Host);
    FreePool(Host);
  }
}

// Origin-form: path ("/" when empty) and query as written; never user info or fragment.
TEST_F(UrlParserTest, GetRequestTargetIsThePathAndTheQuery) {
  const struct {
    const char *Url;
    const char *Target;
  } kCases[] = {
      {"x://h/index.html", "/index.html"},
      {"x://u:pw@h:81/p?q=1#frag", "/p?q=1"},
      {"x://h", "/"},
      {"x://u@h?q/r", "/?q/r"},
      {"x://h#f?g", "/"},
      {"x://h/a#b?c", "/a"},
      {"x://h/%41%20?%23", "/%41%20?%23"},
      {"x://h/?", "/"},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Url);
    Parsed P(Case.Url);
    CHAR8 *Target = nullptr;
    ASSERT_EQ(GetRequestTarget(P.Url(), P.Parser(), &Target), EFI_SUCCESS);
    EXPECT_STREQ(Target, Case.Target);
    FreePool(Target);
  }
  CHAR8 *Target = nullptr;
  // ParseUrl accepts all of these, but none is a scheme directly followed by "//" and a non-empty
  // authority, so no target can be taken from them.
  for (const char *Url : {"x:y//h/a", "x:/y//h/a", "/p?q", "x:", "x:///p"}) {
    SCOPED_TRACE(Url);
    Parsed Malformed(Url);
    EXPECT_EQ(GetRequestTarget(Malformed.Url(), Malformed.Parser(), &Target),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(Target, nullptr);
  }
  Parsed P("x://h/p?q");
  EXPECT_EQ(GetRequestTarget(P.Url(), nullptr, &Target), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetRequestTarget(P.Url(), P.Parser(), nullptr), EFI_INVALID_PARAMETER);
  HostPool().FailNthAllocation(1);
  EXPECT_EQ(GetRequestTarget(P.Url(), P.Parser(), &Target), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Target, nullptr);
}

// A caller's URL is printable ASCII, at most 999,999 characters.
TEST_F(UrlParserTest, CheckUrlTextTakesPrintableAsciiOnly) {
  UINTN Length = 0;
  std::u16string Printable;
  // All 94 characters from "!" to "~" in one text.
  for (char16_t C = 0x21; C <= 0x7E; C++) Printable += C;
  ASSERT_EQ(CheckUrlText(Printable.c_str(), &Length), EFI_SUCCESS);
  EXPECT_EQ(Length, Printable.size());
  // The values above 0xFF guard against a check made after narrowing to a byte: 0x12F would turn
  // into "/", 0x140 into "@" and 0x100 into a terminating NUL.
  for (char16_t C :
       {0x01, 0x09, 0x0A, 0x0D, 0x1B, 0x20, 0x7F, 0x80, 0xFF, 0x100, 0x12F, 0x140, 0xFFFF}) {
    SCOPED_TRACE(static_cast<int>(C));
    const std::u16string Url = u"http://h/" + std::u16string(1, C) + u"x";
    // Set afresh for each character, because a refused text must leave the length as it was.
    Length = 7;
    EXPECT_EQ(CheckUrlText(Url.c_str(), &Length), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Length, 7u);
  }
  std::u16string Longest(999999, u'a');
  EXPECT_EQ(CheckUrlText(Longest.c_str(), &Length), EFI_SUCCESS);
  EXPECT_EQ(Length, 999999u);
  // One character past the limit, with every character valid, so only the length can be the reason
  // for the refusal.
  Longest += u'a';
  EXPECT_EQ(CheckUrlText(Longest.c_str(), &Length), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckUrlText(nullptr, &Length), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckUrlText(u"x://h/", nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(UrlParserTest, GettersFreeTheirCopiesWhenThePoolRefuses) {
  Parsed P("x://h:80/");
  CHAR8 *Host = nullptr;
  UINT16 Port = 1;
  EFI_IPv6_ADDRESS Address6;
  // Armed anew before each getter, so that the refusal hits the first allocation that this getter
  // makes.
  HostPool().FailNthAllocation(1);
  EXPECT_EQ(GetHostFromUrl(P.Url(), P.Parser(), &Host), EFI_OUT_OF_RESOURCES);
  HostPool().FailNthAllocation(1);
  EXPECT_EQ(GetPortFromUrl(P.Url(), P.Parser(), &Port), EFI_OUT_OF_RESOURCES);
  // Parsed before the next refusal is armed, since parsing allocates too and would use it up.
  Parsed Literal("x://[::1]/");
  HostPool().FailNthAllocation(1);
  EXPECT_EQ(GetIpv6FromUrl(Literal.Url(), Literal.Parser(), &Address6), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Host, nullptr);
  EXPECT_EQ(Port, 1);
}

struct Ipv6UrlCase {
  const char *Url;
  EFI_STATUS Status;
  const char *Address;
};

TEST_F(UrlParserTest, GetIpv6FromUrlAcceptsOnlyABracketedLiteral) {
  // The literal is decoded first: "%3A%3A1" reads as "::1", and "%2F64" adds a prefix length that
  // is accepted and dropped. Without brackets "fe80::1" splits at its first colon, leaving "fe80"
  // as the host. An IPv4 address in brackets and text after the closing bracket are refused, and
  // only a URL with no host at all gives not found.
  const Ipv6UrlCase kCases[] = {
      {"x://[fe80::1]/", EFI_SUCCESS, "fe80::1"},
      {"x://[fe80::1%2F64]:8/", EFI_SUCCESS, "fe80::1"},
      {"x://[%3A%3A1]/", EFI_SUCCESS, "::1"},
      {"x://[1.2.3.4]/", EFI_INVALID_PARAMETER},
      {"x://fe80::1/", EFI_INVALID_PARAMETER},
      {"x://h/", EFI_INVALID_PARAMETER},
      {"x://[]/", EFI_INVALID_PARAMETER},
      {"x://[/", EFI_INVALID_PARAMETER},
      {"x://[::1]z/", EFI_INVALID_PARAMETER},
      {"x://[::1%00]/", EFI_INVALID_PARAMETER},  // the literal must reach the end
      {"x://[::1:]/", EFI_INVALID_PARAMETER},
      {"x://[::1%]/", EFI_INVALID_PARAMETER},
      {"x://:8/", EFI_NOT_FOUND},
  };
  for (const Ipv6UrlCase &Case : kCases) {
    SCOPED_TRACE(Case.Url);
    Parsed P(Case.Url);
    EFI_IPv6_ADDRESS Address;
    // No expected address begins with 0xAA, so that byte still being there shows that a refused
    // literal did not reach the output.
    std::memset(&Address, 0xAA, sizeof(Address));
    EXPECT_EQ(GetIpv6FromUrl(P.Url(), P.Parser(), &Address), Case.Status);
    if (Case.Status != EFI_SUCCESS) {
      EXPECT_EQ(Address.Addr[0], 0xAA);
      continue;
    }
    in6_addr Want{};
    // The C library's own conversion serves as the reference; it yields the 16 bytes in network
    // order.
    ASSERT_EQ(inet_pton(AF_INET6, Case.Address, &Want), 1);
    EXPECT_EQ(std::memcmp(Address.Addr, &Want, 16), 0);
  }
}

TEST_F(UrlParserTest, GetIpv4FromUrlAcceptsOnlyAWholeLiteral) {
  // Takes the host text itself and no parser. The whole text has to be the address, so a fifth
  // number or a trailing letter is refused and not cut off.
  EFI_IPv4_ADDRESS Address{};
  EXPECT_EQ(GetIpv4FromUrl("10.0.0.1", &Address), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Address.Addr, "\x0a\x00\x00\x01", 4), 0);
  EXPECT_EQ(GetIpv4FromUrl("10.0.0.1.5", &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetIpv4FromUrl("10.0.0.1x", &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetIpv4FromUrl("h", &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetIpv4FromUrl("", &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetIpv4FromUrl(nullptr, &Address), EFI_INVALID_PARAMETER);
}

TEST_F(UrlParserTest, PercentDecodeDecodesEscapesWithinTheLength) {
  CHAR8 Out[16];
  UINT32 Length = 99;
  // Eleven characters shrink to five bytes, one of them a NUL. The decoder lets "%00" through, so
  // the length, not a terminator, tells where the output ends; refusing a NUL is up to callers
  // such as GetHostFromUrl.
  ASSERT_EQ(PercentDecode("a%41%62%00z", 11, Out, &Length), EFI_SUCCESS);
  EXPECT_EQ(std::string(Out, Length), std::string("aAb\0z", 5));
  EXPECT_EQ(PercentDecode("%4142", 3, Out, &Length), EFI_SUCCESS)
      << "digits past the length are not read";
  EXPECT_EQ(std::string(Out, Length), "A");
  Length = 99;
  // The length of 2 cuts the escape after its first digit; the second digit is in memory but must
  // not be used.
  EXPECT_EQ(PercentDecode("%41", 2, Out, &Length), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PercentDecode("%", 1, Out, &Length), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PercentDecode("%g1", 3, Out, &Length), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PercentDecode("a", 0, Out, &Length), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PercentDecode(nullptr, 1, Out, &Length), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PercentDecode("a", 1, nullptr, &Length), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Length, 99u) << "the decoded length is set only on success";
}

}  // namespace
}  // namespace quilvane::test
