/*
 * Pins down how argument lists turn into a CommandLine, and what text a refusal leaves behind. A
 * small helper supplies the program name, so the tests start at the subcommand and then read the
 * parsed fetch options or the error string. Accepted lists are asserted before their fields are
 * read; refused ones must also leave a message. The last test calls the cipher list parser
 * directly.
 */
#include "tools/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace quilvane::tools {
namespace {

// Args is taken by value, so putting the program name in front as argv[0] leaves the caller's list
// alone; the const tables below rely on that.
bool Parse(std::vector<const char *> Args, CommandLine *Out, std::string *Error) {
  Args.insert(Args.begin(), "quilvane");
  return ParseCommandLine(static_cast<int>(Args.size()), Args.data(), Out, Error);
}

TEST(FetchOptions, TakesEveryOptionInItsPlace) {
  CommandLine C;
  std::string Error;
  ASSERT_TRUE(Parse({"fetch",        "-o",           "a",          "-i",
                     "-H",           "X-Test:  one", "-L",         "-f",
                     "-s",           "--trace",      "--pipeline", "-6",
                     "--dns",        "[::1]:5353",   "--dns",      "127.0.0.1",
                     "--timeout",    "250",          "--buffer",   "4096",
                     "--interrupts", "7/2",          "--ciphers",  "TLS_AES_128_GCM_SHA256,0xC02F",
                     "http://a/",    "http://b/"},
                    &C, &Error))
      << Error;
  const FetchOptions &F = C.Fetch;
  EXPECT_EQ(C.Which, CommandLine::Command::Fetch);
  EXPECT_EQ(F.Urls, (std::vector<std::string>{"http://a/", "http://b/"}));
  EXPECT_EQ(F.OutputFiles, std::vector<std::string>{"a"});
  ASSERT_EQ(F.Headers.size(), 1u);
  EXPECT_EQ(F.Headers[0].first, "X-Test");
  EXPECT_EQ(F.Headers[0].second, "one");
  EXPECT_TRUE(F.IncludeHeaders && F.FollowRedirects && F.FailOnError && F.Silent && F.Trace &&
              F.Pipeline && F.Ipv6);
  ASSERT_EQ(F.DnsServers.size(), 2u);
  EXPECT_EQ(F.DnsServers[0].Address, "::1");
  EXPECT_EQ(F.DnsServers[0].Port, 5353);
  EXPECT_EQ(F.DnsServers[1].Port, 53);
  EXPECT_EQ(F.TimeoutMs, 250u);
  EXPECT_EQ(F.BufferBytes, 4096u);
  EXPECT_EQ(F.Interrupts, "7/2");
}

TEST(FetchOptions, RefusesWhatCannotBeDone) {
  // Some rows fail by count or range rather than by spelling: two -o stand against one URL, 70000
  // is above the largest port 65535, and 0x12345 needs more than the 16 bits of a suite number.
  const std::vector<std::vector<const char *>> Refused = {
      {"fetch"},
      {"fetch", "-o"},
      {"fetch", "-o", "a", "-o", "b", "http://a/"},
      {"fetch", "-H", "NoColon", "http://a/"},
      {"fetch", "--buffer", "0", "http://a/"},
      {"fetch", "--interrupts", "sometimes", "http://a/"},
      {"fetch", "--timeout", "-1", "http://a/"},
      {"fetch", "--dns", "not-an-address", "http://a/"},
      {"fetch", "--dns", "127.0.0.1:70000", "http://a/"},
      {"fetch", "--ciphers", "NO_SUCH_SUITE", "http://a/"},
      {"fetch", "--ciphers", "0x12345", "http://a/"},
      {"fetch", "--bogus", "http://a/"},
      {"fetch", "--builtin", "--efi", "x.efi", "http://a/"},
      {"ca-variable", "a.pem"},
      {"frobnicate"},
  };
  for (const auto &Args : Refused) {
    // Both are new for each row, so a message left by an earlier refusal cannot satisfy the check
    // for a non-empty one.
    CommandLine C;
    std::string Error;
    EXPECT_FALSE(Parse(Args, &C, &Error)) << Args.back();
    EXPECT_FALSE(Error.empty());
  }
}

TEST(FetchOptions, BundlesShortLettersAsCurlDoes) {
  CommandLine C;
  std::string Error;
  // -fsSL stands for -f -s -S -L. A letter that takes a value ends its bundle: -sSo takes the next
  // argument, out, while -ofile2 carries its value attached. In -iv6 the 6 is the IPv6 switch, not
  // a value of -v.
  ASSERT_TRUE(Parse({"fetch", "-fsSL", "-sSo", "out", "-ofile2", "-iv6", "http://a/", "http://b/"},
                    &C, &Error))
      << Error;
  const FetchOptions &F = C.Fetch;
  EXPECT_TRUE(F.FailOnError && F.Silent && F.ShowError && F.FollowRedirects && F.IncludeHeaders &&
              F.Verbose && F.Ipv6);
  EXPECT_FALSE(F.Trace);
  EXPECT_EQ(F.OutputFiles, (std::vector<std::string>{"out", "file2"}));
  EXPECT_TRUE(F.ShowsErrors());
  CommandLine Quiet;
  ASSERT_TRUE(Parse({"fetch", "-s", "http://a/"}, &Quiet, &Error));
  EXPECT_FALSE(Quiet.Fetch.ShowsErrors());
}

TEST(FetchOptions, TakesTheLongFormOfEveryOption) {
  CommandLine C;
  std::string Error;
  ASSERT_TRUE(Parse({"fetch",
                     "--output",
                     "o",
                     "--silent",
                     "--show-error",
                     "--fail",
                     "--head",
                     "--include",
                     "--location",
                     "--verbose",
                     "--request",
                     "PUT",
                     "--header",
                     "X-A: 1",
                     "--data",
                     "d",
                     "--max-time",
                     "2.5",
                     "--connect-timeout",
                     "0.25",
                     "--write-out",
                     "%{http_code}",
                     "--fail-early",
                     "--ipv6",
                     "http://a/"},
                    &C, &Error))
      << Error;
  const FetchOptions &F = C.Fetch;
  EXPECT_EQ(F.OutputFiles, std::vector<std::string>{"o"});
  EXPECT_TRUE(F.Silent && F.ShowError && F.FailOnError && F.Head && F.IncludeHeaders &&
              F.FollowRedirects && F.Verbose && F.FailEarly && F.Ipv6);
  EXPECT_EQ(F.Method, "PUT");
  EXPECT_EQ(F.Data, "d");
  // Seconds with a fraction become milliseconds: 2.5 gives 2500 and 0.25 gives 250. --timeout in
  // the first test is already in milliseconds.
  EXPECT_EQ(F.MaxTimeMs, 2500u);
  EXPECT_EQ(F.ConnectTimeoutMs, 250u);
  EXPECT_EQ(F.WriteOut, "%{http_code}");
  CommandLine Upload;
  ASSERT_TRUE(
      Parse({"fetch", "--remote-name", "--upload-file", "f", "http://a/"}, &Upload, &Error));
  EXPECT_TRUE(Upload.Fetch.RemoteName);
  EXPECT_EQ(Upload.Fetch.UploadFile, "f");
}

TEST(FetchOptions, HelpAndUsageErrorsSayWhereToLook) {
  // No URL is given, which is an error for a plain fetch, but a request for help is accepted
  // without one, even from inside a bundle such as -sh.
  for (const char *Help : {"--help", "-h", "-sh"}) {
    CommandLine C;
    std::string Error;
    ASSERT_TRUE(Parse({"fetch", Help}, &C, &Error)) << Help;
    EXPECT_EQ(C.Which, CommandLine::Command::Help) << Help;
  }
  const std::vector<std::pair<std::vector<const char *>, const char *>> Errors = {
      {{"fetch", "--bogus", "http://a/"}, "option --bogus is unknown"},
      {{"fetch", "-fsZ", "http://a/"}, "option -Z (in -fsZ) is unknown"},
      {{"fetch", "http://a/", "-o"}, "option -o, --output needs a value"},
      {{"fetch", "-m", "soon", "http://a/"}, "--max-time takes seconds"},
      {{"fetch", "--connect-timeout", "0", "http://a/"}, "--connect-timeout takes seconds"},
  };
  for (const auto &[Args, Message] : Errors) {
    CommandLine C;
    std::string Error;
    EXPECT_FALSE(Parse(Args, &C, &Error)) << Message;
    // rfind with position 0 can match at the start alone, so the error must begin with this text
    // but may go on after it.
    EXPECT_EQ(Error.rfind(Message, 0), 0u) << Error;
    EXPECT_EQ(Error.find('\n'), std::string::npos) << "one line: " << Error;
  }
  EXPECT_NE(std::string(UsageHint()).find("quilvane fetch --help"), std::string::npos);
}

TEST(CipherList, MapsNamesAndNumbersInOrder) {
  std::vector<uint16_t> Suites;
  std::string Error;
  // One list mixes both separators, a blank after the comma, lower-case hexadecimal and a suite
  // name; the name yields 0xC02F and keeps its place between the numbers.
  ASSERT_TRUE(
      ParseCipherList("0x1302:TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, 0x009c", &Suites, &Error));
  EXPECT_EQ(Suites, (std::vector<uint16_t>{0x1302, 0xC02F, 0x009C}));
}

}  // namespace
}  // namespace quilvane::tools
