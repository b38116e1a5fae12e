#include "tools/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace quilvane::tools {
namespace {

bool Parse(std::vector<const char *> Args, CommandLine *Out, std::string *Error) {
  Args.insert(Args.begin(), "quilvane");
  return ParseCommandLine(static_cast<int>(Args.size()), Args.data(), Out, Error);
}

TEST(FetchOptions, TakesEveryOptionInItsPlace) {
  CommandLine C;
  std::string Error;
  ASSERT_TRUE(Parse({"fetch",      "-o",
                     "a",          "-i",
                     "-H",         "X-Test:  one",
                     "-L",         "-f",
                     "-s",         "--trace",
                     "--pipeline", "-6",
                     "--dns",      "[::1]:5353",
                     "--dns",      "127.0.0.1",
                     "--timeout",  "250",
                     "--buffer",   "4096",
                     "--ciphers",  "TLS_AES_128_GCM_SHA256,0xC02F",
                     "http://a/",  "http://b/"},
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
}

TEST(FetchOptions, RefusesWhatCannotBeDone) {
  const std::vector<std::vector<const char *>> Refused = {
      {"fetch"},
      {"fetch", "-o"},
      {"fetch", "-o", "a", "-o", "b", "http://a/"},
      {"fetch", "-H", "NoColon", "http://a/"},
      {"fetch", "--buffer", "0", "http://a/"},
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
    CommandLine C;
    std::string Error;
    EXPECT_FALSE(Parse(Args, &C, &Error)) << Args.back();
    EXPECT_FALSE(Error.empty());
  }
}

TEST(CipherList, MapsNamesAndNumbersInOrder) {
  std::vector<uint16_t> Suites;
  std::string Error;
  ASSERT_TRUE(
      ParseCipherList("0x1302:TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, 0x009c", &Suites, &Error));
  EXPECT_EQ(Suites, (std::vector<uint16_t>{0x1302, 0xC02F, 0x009C}));
}

}  // namespace
}  // namespace quilvane::tools
