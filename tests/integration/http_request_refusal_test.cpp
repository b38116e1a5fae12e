// URLs and header fields that Request refuses itself: nothing is looked up, connected or sent,
// nothing is left allocated, and the token is never signalled.
#include <gtest/gtest.h>

#include "tests/dns/scripted_dns.h"
#include "tests/integration/http_driver.h"

namespace quilvane::test {
namespace {

constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";

class RequestRefusal : public HttpSimFixture {
 protected:
  void SetUp() override {
    HttpSimFixture::SetUp();
    if (HasFatalFailure()) return;
    Dns = std::make_unique<ScriptedDns<Dns4Types>>(Host());
    ScriptedDns<Dns4Types>::Script S;
    S.Addresses = {Dns4Types::Nth(1)};
    ASSERT_EQ(Dns->Install(Net->Controller(), S), EFI_SUCCESS);
  }

  void TearDown() override {
    if (Dns) EXPECT_EQ(Dns->ChildrenAlive(), 0u);
    Dns.reset();
    HttpSimFixture::TearDown();
  }

  // Request with T must fail with EFI_INVALID_PARAMETER and leave no trace.
  void ExpectRefused(CallerToken &T) {
    const uint64_t Before = HostPool().OutstandingCount();
    const size_t Lookups = Dns->ChildrenMade();
    const size_t Connects = Sim().ConnectAttempts();
    EXPECT_EQ(Http->Request(Http, &T.Token), EFI_INVALID_PARAMETER);
    EXPECT_EQ(HostPool().OutstandingCount(), Before) << "nothing left allocated";
    EXPECT_FALSE(T.Done) << "a refused token is never signalled";
    EXPECT_EQ(Dns->ChildrenMade(), Lookups) << "nothing resolved";
    EXPECT_EQ(Sim().ConnectAttempts(), Connects) << "nothing connected";
    EXPECT_EQ(Instance->PendingRequests.Count, 0u);
  }

  std::unique_ptr<ScriptedDns<Dns4Types>> Dns;
};

// Every character of a URL is printable ASCII: a wider one would be narrowed to another (U+0140
// to "@", U+012F to "/", U+0100 to the end), a control or blank would break the request line.
TEST_F(RequestRefusal, UrlWithAnyCharacterButPrintableAscii) {
  struct Case {
    const char *Name;
    std::u16string Url;
  };
  const Case kCases[] = {
      {"U+0140 narrowed to an at-sign",
       u"http://allowed.example\u0140"
       u"127.0.0.1/"},
      {"U+012F narrowed to a slash",
       u"http://web.test\u012F"
       u"evil/"},
      {"U+0100 narrowed to a NUL",
       u"http://web.test/a\u0100"
       u"b"},
      {"latin letter", u"http://web.test/caf\u00E9"},
      {"wide letter in the host", u"http://\u4E2D.test/"},
      {"DEL", u"http://web.test/\u007F"},
      {"TAB", u"http://web.test/a\tb"},
      {"VT", u"http://web.test/a\vb"},
      {"FF", u"http://web.test/a\fb"},
      {"0x01", u"http://web.test/a\u0001b"},
      {"ESC", u"http://web.test/a\u001Bb"},
      {"CR", u"http://web.test/a\rb"},
      {"LF", u"http://web.test/a\nb"},
      {"space", u"http://web.test/a b"},
      {"trailing space", u"http://web.test/ "},
      {"HTTPS, before its TLS child", u"https://web.test/\u0140"},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    CallerToken &T = NewRequest(C.Name, HttpMethodGet, "http://web.test/");
    T.Url = C.Url;
    T.Request.Url = T.Url.data();
    ExpectRefused(T);
  }
  EXPECT_FALSE(Instance->IsHttps) << "refused before its scheme is looked at";
  EXPECT_EQ(Dns->ChildrenMade(), 0u);
  EXPECT_EQ(Sim().ConnectAttempts(), 0u);
  EXPECT_EQ(Sim().AllSent(), "");
}

// Field names are tokens and values hold no control but HTAB, whatever the platform's Build
// would let through: a CR or LF would forge a field, or a request of its own.
TEST_F(RequestRefusal, FieldsThatWouldBreakTheHeaderBlock) {
  struct Case {
    const char *Name;
    std::string FieldName;
    std::string FieldValue;
  };
  const Case kCases[] = {
      {"CR LF in a value", "X-A", "1\r\nX-Forged: 2"},
      {"LF in a value", "X-A", "1\nX-Forged: 2"},
      {"CR in a value", "X-A", "1\r"},
      {"other control in a value", "X-A", "1\x01"},
      {"DEL in a value", "X-A", "1\x7F"},
      {"CR LF in a name", "X-A\r\nX-Forged", "1"},
      {"LF in a name", "X\nY", "1"},
      {"empty name", "", "1"},
      {"space in a name", "X A", "1"},
      {"colon in a name", "X:A", "1"},
      {"TAB in a name", "X\tA", "1"},
      {"separator in a name", "X(A)", "1"},
      {"byte above 0x7F in a name", "X\xC3\xA9", "1"},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    // The bad field comes after a good one: every field is checked, not only the first.
    CallerToken &T = NewRequest(C.Name, HttpMethodGet, "http://web.test/",
                                {{"Host", "web.test"}, {C.FieldName, C.FieldValue}});
    ExpectRefused(T);
  }
  for (bool NullName : {true, false}) {
    SCOPED_TRACE(NullName ? "null name" : "null value");
    CallerToken &T = NewRequest("null", HttpMethodGet, "http://web.test/");
    (NullName ? T.Fields[0].FieldName : T.Fields[0].FieldValue) = nullptr;
    ExpectRefused(T);
  }
  CallerToken &NoArray = NewRequest("no array", HttpMethodGet, "http://web.test/");
  NoArray.Message.Headers = nullptr;
  ExpectRefused(NoArray);
  EXPECT_EQ(Dns->ChildrenMade(), 0u);
  EXPECT_EQ(Sim().ConnectAttempts(), 0u);
  EXPECT_EQ(Sim().AllSent(), "");
}

// What the checks let through: every printable character in a URL, and HTAB and bytes above
// 0x7F in a value.
TEST_F(RequestRefusal, PrintableUrlsAndValuesWithTabsGoOut) {
  Sim().Accept().Reply(kOk);
  ASSERT_EQ(Get("http://127.0.0.1/~a!$&'()*+,;=:@%41-._[]?x=/?\"{|}^`\\<>",
                {{"Host", "h"}, {"X-Tab", "a\tb \xC3\xA9"}}),
            EFI_SUCCESS);
  EXPECT_EQ(Sim().Peer(0).Sent(),
            "GET /~a!$&'()*+,;=:@%41-._[]?x=/?\"{|}^`\\<> HTTP/1.1\r\nHost: h\r\n"
            "X-Tab: a\tb \xC3\xA9\r\n\r\n");
  EXPECT_EQ(ReadResponse().Body, "hi");
}

}  // namespace
}  // namespace quilvane::test
