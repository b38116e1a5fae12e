// The command line of `quilvane`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quilvane::tools {

struct DnsServer {
  std::string Address;  // an IPv4 or IPv6 literal
  uint16_t Port = 53;
};

// --resolve HOST:PORT:ADDR: connections for HOST on PORT go to ADDR.
struct ResolveEntry {
  std::string Host;
  uint16_t Port = 0;
  std::string Address;
};

struct FetchOptions {
  std::vector<std::string> Urls;
  std::vector<std::string> OutputFiles;  // -o, in URL order; "-" is standard output
  bool RemoteName = false;               // -O
  bool IncludeHeaders = false;           // -i
  bool Head = false;                     // -I
  std::optional<std::string> Method;     // -X
  std::vector<std::pair<std::string, std::string>> Headers;  // -H
  std::optional<std::string> Data;        // -d and --data-binary, joined by '&' as curl joins them
  bool DataIsForm = false;                // some -d: a form unless -H names a Content-Type
  bool DataInQuery = false;               // -G
  std::optional<std::string> UploadFile;  // -T
  bool FollowRedirects = false;           // -L
  bool FailOnError = false;               // -f
  bool FailEarly = false;                 // --fail-early
  bool Silent = false;                    // -s
  bool ShowError = false;                 // -S
  bool Verbose = false;                   // -v (and --trace)
  bool Trace = false;                     // --trace
  std::optional<std::string> WriteOut;    // -w
  std::optional<uint32_t> ConnectTimeoutMs;  // --connect-timeout
  std::optional<uint32_t> MaxTimeMs;         // -m
  bool Pipeline = false;                     // --pipeline
  bool Ipv6 = false;                         // -6
  std::vector<std::string> CaCertFiles;      // --cacert
  std::optional<std::string> Ciphers;        // --ciphers
  std::vector<DnsServer> DnsServers;         // --dns
  std::optional<uint32_t> TimeoutMs;         // --timeout
  uint64_t BufferBytes = 1u << 20;           // --buffer
  std::optional<std::string> EfiFile;        // --efi
  uint32_t Retries = 0;                      // --retry
  std::optional<uint32_t> RetryDelayMs;      // --retry-delay (0 allowed)
  std::optional<uint32_t> RetryMaxTimeMs;    // --retry-max-time
  bool RetryAllErrors = false;               // --retry-all-errors
  std::optional<std::string> Range;          // -r: "0-99", "100-", "-50"
  // -C: the offset to continue at; -1 for "-C -", the size of what is there already.
  std::optional<int64_t> ContinueAt;
  std::optional<std::string> User;        // -u USER:PASSWORD
  std::vector<ResolveEntry> Resolves;     // --resolve
  bool Builtin = false;                   // --builtin
  std::optional<std::string> Interrupts;  // --interrupts (every, SEED[/N])

  // Failure messages are shown unless -s hides them (and -S shows them again).
  bool ShowsErrors() const { return !Silent || ShowError; }
};

struct CaVariableOptions {
  std::vector<std::string> PemFiles;
  std::string Output;
};

struct CommandLine {
  enum class Command { Fetch, CaVariable, Help, Version } Which = Command::Help;
  FetchOptions Fetch;
  CaVariableOptions CaVariable;
};

// Parses argv; on a usage error returns false and says why in Error (one line, and a hint where
// to look). Short options bundle as curl's do ("-fsSL", "-sSo FILE", "-oFILE").
bool ParseCommandLine(int Argc, const char *const *Argv, CommandLine *Out, std::string *Error);
// "ADDR", "ADDR:PORT", "[V6]:PORT" or a bare IPv6 literal.
bool ParseDnsServer(const std::string &Text, DnsServer *Out);
// IANA names (TLS_AES_128_GCM_SHA256, ECDHE-style names are not accepted) or hex numbers
// (0x1301), separated by ',' or ':', into the two-byte suite numbers in order.
bool ParseCipherList(const std::string &Text, std::vector<uint16_t> *Out, std::string *Error);

const char *UsageText();
// The line that follows a usage error.
const char *UsageHint();

}  // namespace quilvane::tools
