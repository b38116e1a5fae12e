/*
 * Checks the URL text functions against tables and single cases: resolving a reference against a
 * base, judging whether a URL can be used, preparing it for sending, and shortening it. The table
 * loops use expectations that do not stop the test, so a failing row is reported with its input
 * and the rows after it still run. CheckUrl and SendableUrl meet in one case, where the checked
 * URL must carry the sendable text.
 */
#include "tools/url_text.h"

#include <gtest/gtest.h>

namespace quilvane::tools {
namespace {

// A row holds the reference and the full expected result; the base is the same for all rows and is
// passed by the test.
struct Resolution {
  const char *Reference;
  const char *Target;
};

// RFC 3986 section 5.4, against its base "http://a/b/c/d;p?q": the normal examples (5.4.1),
// then the abnormal ones (5.4.2), with the strict reading of "http:g".
const Resolution kRfcExamples[] = {
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"g#s", "http://a/b/c/g#s"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},

    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"},
    {"http:g", "http:g"},
};

TEST(ResolveReference, GivesTheTargetsOfTheRfcExamples) {
  for (const Resolution &R : kRfcExamples) {
    EXPECT_EQ(ResolveReference("http://a/b/c/d;p?q", R.Reference), R.Target) << R.Reference;
  }
}

TEST(ResolveReference, ReadsSchemeSeparatorsInsideAQueryAsQuery) {
  // The "://" comes after the "?", so it does not make the reference absolute. The reference
  // replaces the last path segment, "page", and the base's query goes with it.
  EXPECT_EQ(ResolveReference("http://h:8/dir/page?x", "data.cgi?moo=http://&/next"),
            "http://h:8/dir/data.cgi?moo=http://&/next");
  // A reference that is only a query keeps the whole base path, "page" included. The base in the
  // next case has no path at all, so a slash must be put between the host and "x".
  EXPECT_EQ(ResolveReference("http://h/dir/page?x", "?a=b"), "http://h/dir/page?a=b");
  EXPECT_EQ(ResolveReference("http://h", "x"), "http://h/x");
}

// The defaults serve the refused rows, which give just a URL and a verdict; their host, port and
// family are not compared.
struct UrlCase {
  const char *Url;
  UrlVerdict Verdict;
  const char *Host = "";
  uint16_t Port = 0;
  bool Ipv6 = false;
};

const UrlCase kUrlCases[] = {
    {"http://boot.test/a", UrlVerdict::Usable, "boot.test", 80},
    {"HTTPS://boot.test:8443/", UrlVerdict::Usable, "boot.test", 8443},
    {"http://u:p@127.0.0.1:/x", UrlVerdict::Usable, "127.0.0.1", 80},
    {"http://[::1]:99/", UrlVerdict::Usable, "::1", 99, true},
    {"https://[fe80::1]", UrlVerdict::Usable, "fe80::1", 443, true},
    {"http://h:65535/", UrlVerdict::Usable, "h", 65535},
    {"htp://x/", UrlVerdict::UnsupportedScheme},
    {"ftp://x/", UrlVerdict::UnsupportedScheme},
    {"ftp//nothing", UrlVerdict::Malformed},
    {"http:/one-slash", UrlVerdict::Malformed},
    {"://x/", UrlVerdict::Malformed},
    {"http:///path", UrlVerdict::Malformed},
    {"http://:80/", UrlVerdict::Malformed},
    {"http://h:99999/", UrlVerdict::Malformed},
    {"http://h:0/", UrlVerdict::Malformed},
    {"http://h:8x/", UrlVerdict::Malformed},
    {"http://[::1/", UrlVerdict::Malformed},
    {"http://::1]/", UrlVerdict::Malformed},
    {"http://[::1]x/", UrlVerdict::Malformed},
    {"http://[not-v6]/", UrlVerdict::Malformed},
    {"http://::1/", UrlVerdict::Malformed},
    {"http://a@b@c/", UrlVerdict::Malformed},
    {"http://a b/", UrlVerdict::Malformed},
    {"http://h/a\tb", UrlVerdict::Malformed},
    {"http://h/a\r\nX: y", UrlVerdict::Malformed},
};

TEST(CheckUrl, TakesHttpAndHttpsWithAHostAndAPortInRange) {
  for (const UrlCase &C : kUrlCases) {
    CheckedUrl Url;
    std::string Why;
    EXPECT_EQ(CheckUrl(C.Url, &Url, &Why), C.Verdict) << C.Url;
    // A refused URL must come with a reason, and what it left in Url is not looked at.
    if (C.Verdict != UrlVerdict::Usable) {
      EXPECT_FALSE(Why.empty()) << C.Url;
      continue;
    }
    EXPECT_EQ(Url.Host, C.Host) << C.Url;
    EXPECT_EQ(Url.Port, C.Port) << C.Url;
    EXPECT_EQ(Url.HostIsIpv6, C.Ipv6) << C.Url;
  }
}

TEST(SendableUrl, DropsTheFragmentAndEncodesSpacesAndBytesAbove7E) {
  // The blank inside the fragment leaves no %20 behind, because everything from "#" on is dropped.
  EXPECT_EQ(SendableUrl("http://h/a b?c=d#frag ment"), "http://h/a%20b?c=d");
  // Encoding works byte by byte with upper-case digits, so the two bytes of one UTF-8 character
  // give %C3%A9. The limit lies between "~", which is 0x7E and stays, and 0x7F, which is encoded.
  EXPECT_EQ(SendableUrl("http://h/caf\xc3\xa9\x7f~"), "http://h/caf%C3%A9%7F~");
  CheckedUrl Url;
  std::string Why;
  ASSERT_EQ(CheckUrl("http://h/x y#z", &Url, &Why), UrlVerdict::Usable);
  EXPECT_EQ(Url.Text, "http://h/x%20y");
}

TEST(ShortUrl, KeepsShortUrlsAndCutsTheMiddleOfLongOnes) {
  EXPECT_EQ(ShortUrl("http://h/x"), "http://h/x");
  // This is 17 + 200 + 8 = 225 characters. The result must be exactly 80 with the dots included,
  // and still show the host and the last 8 characters.
  const std::string Long = "http://boot.test/" + std::string(200, 'a') + "/end.img";
  const std::string Short = ShortUrl(Long);
  EXPECT_EQ(Short.size(), 80u);
  EXPECT_EQ(Short.rfind("http://boot.test/", 0), 0u);
  EXPECT_NE(Short.find("..."), std::string::npos);
  EXPECT_EQ(Short.substr(Short.size() - 8), "/end.img");
}

}  // namespace
}  // namespace quilvane::tools
