/*
 * Turns the words of the command line into a CommandLine record, or into one line of error text
 * that says which word was refused. ParseCommandLine picks the command from the first argument and
 * passes the rest of a fetch to ParseFetch, which looks each option up in kFetchOptions and lets
 * that entry's setter check the value and store it in FetchOptions. Rules that involve two options
 * are checked after the last word, so the order of options does not matter to them. The parsers of
 * single values return false on bad text and write their result only on success, so the setter can
 * word the error. Parsing also reads files, for values given as @FILE.
 */
#include "tools/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "host/core/interrupts.h"

namespace quilvane::tools {

namespace {

// Pairs a suite's name with its two-byte number; ParseCipherList compares names exactly, so upper
// and lower case count.
struct CipherName {
  const char *Name;
  uint16_t Number;
};

// The suites the host's TLS can negotiate, by their IANA names.
constexpr CipherName kCipherNames[] = {
    {"TLS_AES_128_GCM_SHA256", 0x1301},
    {"TLS_AES_256_GCM_SHA384", 0x1302},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9},
    {"TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", 0x009E},
    {"TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", 0x009F},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C},
    {"TLS_RSA_WITH_AES_256_CBC_SHA256", 0x003D},
};

// Reads in binary mode so that a body keeps its bytes as they are. False means the file did not
// open; an empty file gives an empty string and true.
bool ReadWholeFile(const std::string &Path, std::string *Out) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) return false;
  Out->assign(std::istreambuf_iterator<char>(File), {});
  return true;
}

// Accepts decimal digits alone: no sign, space or prefix. Max must be at least 9, because a digit
// is subtracted from it below. Out is left as it was when the text is refused.
bool ParseUnsigned(const std::string &Text, uint64_t Max, uint64_t *Out) {
  // The largest 64-bit number, 18446744073709551615, has 20 digits, so longer text is refused,
  // leading zeros included.
  if (Text.empty() || Text.size() > 20) return false;
  uint64_t Value = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') return false;
    const uint64_t Digit = static_cast<uint64_t>(C - '0');
    // Tests before multiplying, so Value * 10 + Digit can neither pass Max nor wrap around. With
    // Max 65535, "65536" reaches Value 6553 and digit 6; (65535 - 6) / 10 is 6552, so it is
    // refused. For "65535" the bound is 6553 and the number passes.
    if (Value > (Max - Digit) / 10) return false;
    Value = Value * 10 + Digit;
  }
  *Out = Value;
  return true;
}

// Both families are tried, and only a return of 1 from inet_pton means the text was an address.
// Buffer has the 16 bytes an IPv6 address needs, and its content is dropped. Brackets and ports
// must be stripped by the caller, as ParseResolve and ParseDnsServer do.
bool IsIpLiteral(const std::string &Text) {
  unsigned char Buffer[16];
  return inet_pton(AF_INET, Text.c_str(), Buffer) == 1 ||
         inet_pton(AF_INET6, Text.c_str(), Buffer) == 1;
}

// A duration in seconds, as curl takes it ("5", "0.25"), in milliseconds; at least 1 ms.
bool ParseSeconds(const std::string &Text, uint32_t *Ms) {
  // The length limit also prevents overflow: 16 digits stay below 10^16, and that times 1000 still
  // fits in 64 bits.
  if (Text.empty() || Text.size() > 16) return false;
  uint64_t Whole = 0, Fraction = 0, Scale = 1;
  bool Dot = false;
  for (char C : Text) {
    // Only the first dot separates; a second one falls through to the refusal below.
    if (C == '.' && !Dot) {
      Dot = true;
    } else if (C >= '0' && C <= '9') {
      if (Dot) {
        // Keeps three decimals, which is whole milliseconds. Later digits are dropped without
        // rounding but must still be digits, so "0.1239" gives 123 ms.
        if (Scale < 1000) {
          Fraction = Fraction * 10 + static_cast<uint64_t>(C - '0');
          Scale *= 10;
        }
      } else {
        Whole = Whole * 10 + static_cast<uint64_t>(C - '0');
      }
    } else {
      return false;
    }
  }
  // Scale is 10 to the number of decimals kept, which brings any fraction to milliseconds: "0.25"
  // has Fraction 25 and Scale 100, so 25 * 1000 / 100 is 250.
  const uint64_t Total = Whole * 1000 + Fraction * 1000 / Scale;
  // Zero covers "0" and ".", and also values that were cut to nothing, such as "0.0004". The upper
  // bound lets the cast to 32 bits keep the whole value.
  if (Total == 0 || Total > UINT32_MAX) return false;
  *Ms = static_cast<uint32_t>(Total);
  return true;
}

// A duration in seconds that may be 0 (--retry-delay 0: no wait at all).
bool ParseSecondsOrZero(const std::string &Text, uint32_t *Ms) {
  // ParseSeconds refuses zero along with malformed text, so a refusal here still has to be told
  // apart: what follows accepts only spellings of zero.
  if (ParseSeconds(Text, Ms)) return true;
  // Text of zeros with at most one dot is zero, as in "0" or "0.0". "0.0004" holds another digit
  // and stays refused, so a wait too short to express does not silently become none.
  if (Text.empty() || Text == "." || Text.find_first_not_of("0.") != std::string::npos ||
      std::count(Text.begin(), Text.end(), '.') > 1) {
    return false;
  }
  *Ms = 0;
  return true;
}

// Several data options make one body, joined by '&' as curl joins them.
void AddData(FetchOptions *F, const std::string &Content) {
  // Tests whether a data option came before, not whether its text was empty: an empty first value
  // followed by "b=2" gives "&b=2", while "a=1" followed by "b=2" gives "a=1&b=2".
  if (F->Data) {
    *F->Data += "&" + Content;
  } else {
    F->Data = Content;
  }
}

// "HOST:PORT:ADDR"; ADDR may be an IPv6 literal, bracketed or not.
bool ParseResolve(const std::string &Text, ResolveEntry *Out) {
  // Splits at the first two colons and leaves the rest whole, so the colons of an IPv6 address
  // need no escaping: "host:443:[::1]" gives "host", 443 and "::1". The host itself can therefore
  // hold no colon.
  const size_t First = Text.find(':');
  if (First == std::string::npos || First == 0) return false;
  const size_t Second = Text.find(':', First + 1);
  if (Second == std::string::npos) return false;
  uint64_t Port = 0;
  if (!ParseUnsigned(Text.substr(First + 1, Second - First - 1), 65535, &Port) || Port == 0)
    return false;
  std::string Address = Text.substr(Second + 1);
  // The brackets are removed because inet_pton does not take them; the stored address is the bare
  // form.
  if (Address.size() > 2 && Address.front() == '[' && Address.back() == ']')
    Address = Address.substr(1, Address.size() - 2);
  if (!IsIpLiteral(Address)) return false;
  *Out = {Text.substr(0, First), static_cast<uint16_t>(Port), Address};
  return true;
}

using Apply = bool (*)(FetchOptions *F, const std::string &Value, std::string *Error);

// One row of the option table. Set checks and stores the value, and returns false after filling
// Error; for a plain flag the assignment itself yields the true that is returned.
struct OptionSpec {
  char Short;  // 0: a long form only
  // Without the leading dashes, which ParseFetch cuts off before the lookup.
  const char *Long;
  // When false, Set is called with an empty Value and the next word is left for the main loop.
  bool TakesValue;
  Apply Set;
};

// The parser's one source of fetch options, except for help, which ParseFetch handles itself. Each
// letter and each long name should occur once, since the lookups return the first match.
const OptionSpec kFetchOptions[] = {
    {'o', "output", true,
     [](FetchOptions *F, const std::string &V, std::string *) {
       F->OutputFiles.push_back(V);
       return true;
     }},
    {'O', "remote-name", false,
     [](FetchOptions *F, const std::string &, std::string *) { return F->RemoteName = true; }},
    {'i', "include", false,
     [](FetchOptions *F, const std::string &, std::string *) { return F->IncludeHeaders = true; }},
    {'I', "head", false,
     [](FetchOptions *F, const std::string &, std::string *) { return F->Head = true; }},
    {'X', "request", true,
     [](FetchOptions *F, const std::string &V, std::string *) {
       F->Method = V;
       return true;
     }},
    {'H', "header", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       // The first colon separates, so a value may hold more of them, as in "Host: name:8080". An
       // empty name is refused; an empty value, as in "Name:", is kept as an empty string.
       const size_t Colon = V.find(':');
       if (Colon == std::string::npos || Colon == 0) {
         *Error = "header '" + V + "' is not 'Name: value'";
         return false;
       }
       // Only blanks before the value are skipped; those at its end stay part of it.
       size_t Start = Colon + 1;
       while (Start < V.size() && (V[Start] == ' ' || V[Start] == '\t')) Start++;
       F->Headers.emplace_back(V.substr(0, Colon), V.substr(Start));
       return true;
     }},
    {'d', "data", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       std::string Content = V;
       // A leading '@' names a file. Content starts as a copy of V, so text given directly goes on
       // unchanged, line ends included.
       if (!V.empty() && V[0] == '@') {
         if (!ReadWholeFile(V.substr(1), &Content)) {
           *Error = "cannot read " + V.substr(1);
           return false;
         }
         // A file's line ends are not form data (a text editor's final newline included).
         std::erase_if(Content, [](char C) { return C == '\r' || C == '\n'; });
       }
       AddData(F, Content);
       F->DataIsForm = true;
       return true;
     }},
    {0, "data-binary", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       std::string Content = V;
       // The file is read only when the '@' test holds. Unlike -d, its CR and LF bytes stay, which
       // a binary body needs.
       if (!V.empty() && V[0] == '@' && !ReadWholeFile(V.substr(1), &Content)) {
         *Error = "cannot read " + V.substr(1);
         return false;
       }
       AddData(F, Content);
       F->DataIsForm = true;  // curl 7.88 labels this one a form too
       return true;
     }},
    {'G', "get", false,
     [](FetchOptions *F, const std::string &, std::string *) { return F->DataInQuery = true; }},
    {'T', "upload-file", true,
     [](FetchOptions *F, const std::string &V, std::string *) {
       F->UploadFile = V;
       return true;
     }},
    {'L', "location", false,
     [](FetchOptions *F, const std::string &, std::string *) { return F->FollowRedirects = true; }},
    {'f', "fail", false,
     [](FetchOptions *F, const std::string &, std::string *) { return F->FailOnError = true; }},
    {0, "fail-early", false,
     [](FetchOptions *F, const std::string &, std::string *) { return F->FailEarly = true; }},
    {'s', "silent", false,
     [](FetchOptions *F, const std::string &, std::string *) { return F->Silent = true; }},
    {'S', "show-error", false,
     [](FetchOptions *F, const std::string &, std::string *) { return F->ShowError = true; }},
    {'v', "verbose", false,
     [](FetchOptions *F, const std::string &, std::string *) { return F->Verbose = true; }},
    {0, "trace", false,
     [](FetchOptions *F, const std::string &, std::string *) {
       // One chained assignment sets both flags, so --trace brings everything -v shows, and its
       // value is the setter's true.
       return F->Verbose = F->Trace = true;
     }},
    {'w', "write-out", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       if (V.empty() || V[0] != '@') {
         F->WriteOut = V;
         return true;
       }
       // The format is taken from the file as it is, including a newline at its end.
       std::string Content;
       if (!ReadWholeFile(V.substr(1), &Content)) {
         *Error = "cannot read " + V.substr(1);
         return false;
       }
       F->WriteOut = Content;
       return true;
     }},
    {0, "connect-timeout", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       uint32_t Ms = 0;
       if (!ParseSeconds(V, &Ms)) {
         *Error = "--connect-timeout takes seconds (2, 0.5), not '" + V + "'";
         return false;
       }
       F->ConnectTimeoutMs = Ms;
       return true;
     }},
    {'m', "max-time", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       uint32_t Ms = 0;
       if (!ParseSeconds(V, &Ms)) {
         *Error = "--max-time takes seconds (30, 0.5), not '" + V + "'";
         return false;
       }
       F->MaxTimeMs = Ms;
       return true;
     }},
    {0, "pipeline", false,
     [](FetchOptions *F, const std::string &, std::string *) { return F->Pipeline = true; }},
    {'6', "ipv6", false,
     [](FetchOptions *F, const std::string &, std::string *) { return F->Ipv6 = true; }},
    {0, "cacert", true,
     [](FetchOptions *F, const std::string &V, std::string *) {
       F->CaCertFiles.push_back(V);
       return true;
     }},
    {0, "ciphers", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       // Parsed here only so that a bad list is reported as a usage error; the numbers are dropped
       // and the text is what is stored.
       std::vector<uint16_t> Suites;
       if (!ParseCipherList(V, &Suites, Error)) return false;
       F->Ciphers = V;
       return true;
     }},
    {0, "dns", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       DnsServer Server;
       if (!ParseDnsServer(V, &Server)) {
         *Error = "--dns takes ADDR or ADDR:PORT, not '" + V + "'";
         return false;
       }
       F->DnsServers.push_back(Server);
       return true;
     }},
    {0, "timeout", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       uint64_t Ms = 0;
       // Plain milliseconds, unlike the curl-style options in seconds, and 0 is accepted.
       if (!ParseUnsigned(V, UINT32_MAX, &Ms)) {
         *Error = "--timeout takes milliseconds, not '" + V + "'";
         return false;
       }
       F->TimeoutMs = static_cast<uint32_t>(Ms);
       return true;
     }},
    {0, "interrupts", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       // Used as a check of the syntax only; the text itself is stored.
       if (!host::InterruptSchedule::Parse(V)) {
         *Error = "--interrupts takes every or SEED[/N], not '" + V + "'";
         return false;
       }
       F->Interrupts = V;
       return true;
     }},
    {0, "buffer", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       uint64_t Bytes = 0;
       if (!ParseUnsigned(V, UINT32_MAX, &Bytes) || Bytes == 0) {
         *Error = "--buffer takes a byte count from 1 to 4294967295, not '" + V + "'";
         return false;
       }
       F->BufferBytes = Bytes;
       return true;
     }},
    {0, "efi", true,
     [](FetchOptions *F, const std::string &V, std::string *) {
       F->EfiFile = V;
       return true;
     }},
    {0, "builtin", false,
     [](FetchOptions *F, const std::string &, std::string *) { return F->Builtin = true; }},
    {0, "retry", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       uint64_t Count = 0;
       // The bound of 1000 also makes the later cast to 32 bits exact.
       if (!ParseUnsigned(V, 1000, &Count)) {
         *Error = "--retry takes a count from 0 to 1000, not '" + V + "'";
         return false;
       }
       F->Retries = static_cast<uint32_t>(Count);
       return true;
     }},
    {0, "retry-delay", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       uint32_t Ms = 0;
       if (!ParseSecondsOrZero(V, &Ms)) {
         *Error = "--retry-delay takes seconds (0, 2, 0.5), not '" + V + "'";
         return false;
       }
       F->RetryDelayMs = Ms;
       return true;
     }},
    {0, "retry-max-time", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       uint32_t Ms = 0;
       if (!ParseSecondsOrZero(V, &Ms)) {
         *Error = "--retry-max-time takes seconds (60, 0.5), not '" + V + "'";
         return false;
       }
       // 0 is no bound, as curl's.
       if (Ms != 0) F->RetryMaxTimeMs = Ms;
       return true;
     }},
    {0, "retry-all-errors", false,
     [](FetchOptions *F, const std::string &, std::string *) { return F->RetryAllErrors = true; }},
    {'r', "range", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       // One or more "FIRST-LAST", "FIRST-" or "-SUFFIX", as a Range field's byte ranges.
       bool Valid = !V.empty();
       size_t Start = 0;
       // The comparison is <= so that a trailing comma is caught: for "0-9," Start becomes 4,
       // equal to the size, and the empty last part is refused. In "0-9,20-29" the second part
       // ends at 9, Start becomes 10 and the loop stops.
       while (Valid && Start <= V.size()) {
         const size_t End = std::min(V.find(',', Start), V.size());
         const std::string Part = V.substr(Start, End - Start);
         const size_t Dash = Part.find('-');
         uint64_t Ignored = 0;
         // A part needs a dash and at least one digit beside it. The size test refuses a lone "-",
         // and either side may be missing, but not both. The numbers are checked for form and
         // 64-bit range only, since the text is stored unchanged.
         Valid = Dash != std::string::npos && Part.size() > 1 &&
                 (Dash == 0 || ParseUnsigned(Part.substr(0, Dash), UINT64_MAX, &Ignored)) &&
                 (Dash + 1 == Part.size() ||
                  ParseUnsigned(Part.substr(Dash + 1), UINT64_MAX, &Ignored));
         Start = End + 1;
       }
       if (!Valid) {
         *Error = "-r takes byte ranges (0-499, 500-, -500, 0-9,20-29), not '" + V + "'";
         return false;
       }
       F->Range = V;
       return true;
     }},
    {'C', "continue-at", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       uint64_t Offset = 0;
       if (V == "-") {
         // -1 marks "continue from what is already there". Real offsets cannot collide with it,
         // because ParseUnsigned yields no negative number and the bound below is INT64_MAX.
         F->ContinueAt = -1;
         return true;
       }
       if (!ParseUnsigned(V, INT64_MAX, &Offset)) {
         *Error = "-C takes a byte offset or '-', not '" + V + "'";
         return false;
       }
       F->ContinueAt = static_cast<int64_t>(Offset);
       return true;
     }},
    {'u', "user", true,
     [](FetchOptions *F, const std::string &V, std::string *) {
       F->User = V;
       return true;
     }},
    {0, "resolve", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       ResolveEntry Entry;
       if (!ParseResolve(V, &Entry)) {
         *Error = "--resolve takes HOST:PORT:ADDR with an IP address, not '" + V + "'";
         return false;
       }
       F->Resolves.push_back(Entry);
       return true;
     }},
};

// Entries with Short 0 cannot match, since a letter taken from an argument is never the
// terminating zero.
const OptionSpec *FindShort(char Letter) {
  for (const OptionSpec &O : kFetchOptions) {
    if (O.Short == Letter) return &O;
  }
  return nullptr;
}

// Needs the full name: abbreviations and the "--name=value" form find no entry and are reported as
// unknown.
const OptionSpec *FindLong(const std::string &Name) {
  for (const OptionSpec &O : kFetchOptions) {
    if (Name == O.Long) return &O;
  }
  return nullptr;
}

// Names an option in errors by both forms where it has two, as in "-o, --output", or "--retry"
// alone.
std::string NameOf(const OptionSpec &O) {
  return O.Short != 0 ? std::string("-") + O.Short + ", --" + O.Long : std::string("--") + O.Long;
}

// Fills F from the arguments; *Help is set by -h or --help, which ends the parse.
bool ParseFetch(int Argc, const char *const *Argv, int First, FetchOptions *F, bool *Help,
                std::string *Error) {
  auto Take = [&](const OptionSpec &O, int &I, const std::string *Attached) {
    std::string Value;
    if (O.TakesValue) {
      if (Attached != nullptr) {
        Value = *Attached;
      } else if (I + 1 < Argc) {
        Value = Argv[++I];
      } else {
        *Error = "option " + NameOf(O) + " needs a value";
        return false;
      }
    }
    return O.Set(F, Value, Error);
  };
  for (int I = First; I < Argc; I++) {
    const std::string Arg = Argv[I];
    // Help returns at once, before the checks at the end, so it works without a URL. F may be
    // partly filled by then.
    if (Arg == "--help") {
      *Help = true;
      return true;
    }
    if (Arg.rfind("--", 0) == 0 && Arg.size() > 2) {
      const OptionSpec *O = FindLong(Arg.substr(2));
      if (O == nullptr) {
        *Error = "option " + Arg + " is unknown";
        return false;
      }
      if (!Take(*O, I, nullptr)) return false;
    } else if (Arg.size() > 1 && Arg[0] == '-') {
      // Bundled letters; one that takes a value takes the rest of the word, or the next word.
      for (size_t K = 1; K < Arg.size(); K++) {
        // Tested before the table, which has no entry for h. In "-sh" the s is applied first and
        // then help ends the parse.
        if (Arg[K] == 'h') {
          *Help = true;
          return true;
        }
        const OptionSpec *O = FindShort(Arg[K]);
        if (O == nullptr) {
          *Error = std::string("option -") + Arg[K] + (Arg.size() > 2 ? " (in " + Arg + ")" : "") +
                   " is unknown";
          return false;
        }
        // In "-sSofile" the letters s and S are flags, then o takes "file". The break is needed
        // because the rest of the word is now a value and must not be read as letters.
        if (O->TakesValue && K + 1 < Arg.size()) {
          const std::string Rest = Arg.substr(K + 1);
          if (!Take(*O, I, &Rest)) return false;
          break;
        }
        // Reached by flags and by a value-taking letter at the end of its word, as in "-sSo file",
        // where Take moves on to the next word.
        if (!Take(*O, I, nullptr)) return false;
      }
    } else {
      F->Urls.push_back(Arg);
    }
  }
  if (F->Urls.empty()) {
    *Error = "fetch needs at least one URL";
    return false;
  }
  // Fewer files than URLs are allowed; only a file without a URL to go with it is refused.
  if (F->OutputFiles.size() > F->Urls.size()) {
    *Error = "more -o files than URLs";
    return false;
  }
  if (F->Data && F->UploadFile) {
    *Error = "-d and -T cannot be combined";
    return false;
  }
  if (F->Range && F->ContinueAt) {
    *Error = "-r and -C cannot be combined";
    return false;
  }
  // An offset describes one target, while '-' is exempt because it is not a fixed number and can
  // differ for each URL.
  if (F->ContinueAt && F->Urls.size() > 1 && F->ContinueAt != -1) {
    *Error = "-C with an offset takes one URL";
    return false;
  }
  if (F->DataInQuery && F->UploadFile) {
    *Error = "-G and -T cannot be combined";
    return false;
  }
  if (F->Builtin && F->EfiFile) {
    *Error = "--builtin and --efi cannot be combined";
    return false;
  }
  return true;
}

}  // namespace

// Accepts "ADDR", "ADDR:PORT" and "[ADDR]:PORT". Without a port, Server.Port keeps the default
// that DnsServer gives it.
bool ParseDnsServer(const std::string &Text, DnsServer *Out) {
  DnsServer Server;
  std::string Port;
  if (!Text.empty() && Text[0] == '[') {
    const size_t Close = Text.find(']');
    if (Close == std::string::npos) return false;
    Server.Address = Text.substr(1, Close - 1);
    if (Close + 1 < Text.size()) {
      // After the bracket only a colon and a port may follow, so "[::1]53" and "[::1]:" are both
      // refused.
      if (Text[Close + 1] != ':') return false;
      Port = Text.substr(Close + 2);
      if (Port.empty()) return false;
    }
  } else if (std::count(Text.begin(), Text.end(), ':') == 1) {
    const size_t Colon = Text.find(':');
    Server.Address = Text.substr(0, Colon);
    Port = Text.substr(Colon + 1);
    if (Port.empty()) return false;
  } else {
    Server.Address = Text;
  }
  if (!IsIpLiteral(Server.Address)) return false;
  if (!Port.empty()) {
    uint64_t Number = 0;
    if (!ParseUnsigned(Port, 65535, &Number) || Number == 0) return false;
    Server.Port = static_cast<uint16_t>(Number);
  }
  *Out = Server;
  return true;
}

// Takes names and hex numbers separated by commas or colons, and keeps their order and any
// repeats. Out is written only when the whole list is good.
bool ParseCipherList(const std::string &Text, std::vector<uint16_t> *Out, std::string *Error) {
  std::vector<uint16_t> Suites;
  std::string Item;
  std::istringstream In(Text);
  auto Take = [&](const std::string &Name) {
    // Empty items are skipped, so doubled or trailing separators do no harm; a list of nothing
    // else is refused at the end.
    if (Name.empty()) return true;
    // A hex number is not looked up in kCipherNames, so a suite without an entry there can be
    // asked for. At most four digits may follow the prefix: "0x1301" is six characters long, the
    // limit tested below.
    if (Name.size() > 2 && Name[0] == '0' && (Name[1] == 'x' || Name[1] == 'X')) {
      char *End = nullptr;
      const unsigned long Number = std::strtoul(Name.c_str() + 2, &End, 16);
      if (*End != '\0' || Name.size() > 6 || Number > 0xFFFF) {
        *Error = "cipher '" + Name + "' is not a two-byte hex number";
        return false;
      }
      Suites.push_back(static_cast<uint16_t>(Number));
      return true;
    }
    for (const CipherName &C : kCipherNames) {
      if (Name == C.Name) {
        Suites.push_back(C.Number);
        return true;
      }
    }
    *Error = "unknown cipher suite '" + Name + "'";
    return false;
  };
  for (char C : Text) {
    if (C == ',' || C == ':') {
      if (!Take(Item)) return false;
      Item.clear();
    } else if (!std::isspace(static_cast<unsigned char>(C))) {
      Item.push_back(C);
    }
  }
  // No separator follows the last item, so it has to be taken here.
  if (!Take(Item)) return false;
  if (Suites.empty()) {
    *Error = "the cipher list is empty";
    return false;
  }
  *Out = Suites;
  return true;
}

// Returns true with Which set, or false with Error filled. Out may be partly filled after a
// refusal. Running without a command counts as asking for help, not as an error.
bool ParseCommandLine(int Argc, const char *const *Argv, CommandLine *Out, std::string *Error) {
  if (Argc < 2) {
    Out->Which = CommandLine::Command::Help;
    return true;
  }
  const std::string Command = Argv[1];
  if (Command == "-h" || Command == "--help" || Command == "help") {
    Out->Which = CommandLine::Command::Help;
    return true;
  }
  if (Command == "--version" || Command == "version") {
    Out->Which = CommandLine::Command::Version;
    return true;
  }
  if (Command == "fetch") {
    Out->Which = CommandLine::Command::Fetch;
    bool Help = false;
    // Parsing starts at index 2, after the program name and the command.
    if (!ParseFetch(Argc, Argv, 2, &Out->Fetch, &Help, Error)) return false;
    // A help option anywhere ParseFetch reaches it turns the command into Help, so the options
    // collected before it are not acted on as a fetch.
    if (Help) Out->Which = CommandLine::Command::Help;
    return true;
  }
  if (Command == "ca-variable") {
    Out->Which = CommandLine::Command::CaVariable;
    // Has its own small loop because this command shares no options with fetch: it knows only -o,
    // and other words are PEM files. A repeated -o replaces the earlier output name.
    for (int I = 2; I < Argc; I++) {
      const std::string Arg = Argv[I];
      if (Arg == "-o") {
        if (I + 1 >= Argc) {
          *Error = "option -o needs a value";
          return false;
        }
        Out->CaVariable.Output = Argv[++I];
      } else if (Arg.size() > 1 && Arg[0] == '-') {
        *Error = "option " + Arg + " is unknown";
        return false;
      } else {
        Out->CaVariable.PemFiles.push_back(Arg);
      }
    }
    if (Out->CaVariable.PemFiles.empty() || Out->CaVariable.Output.empty()) {
      *Error = "ca-variable needs PEM files and -o FILE";
      return false;
    }
    return true;
  }
  *Error = "unknown command '" + Command + "'";
  return false;
}

const char *UsageHint() { return "try 'quilvane fetch --help' for the options\n"; }

// This text is written by hand and not built from kFetchOptions, so a change to an option, its
// limits or the exit statuses has to be made here too.
const char *UsageText() {
  return "usage: quilvane fetch [options] URL...\n"
         "       quilvane ca-variable PEM... -o FILE\n"
         "\n"
         "fetch options (short ones bundle: -fsSL, -sSo FILE):\n"
         "  -o, --output FILE       write the next URL's body to FILE ('-' is standard output)\n"
         "  -O, --remote-name       write each body to a file named after the URL's last segment\n"
         "  -i, --include           print the status and header fields before each body\n"
         "  -I, --head              HEAD requests; the status and header fields are printed\n"
         "  -X, --request METHOD    GET, POST, PATCH, PUT, DELETE or HEAD\n"
         "  -H, --header 'Name: value'  add a header field (replaces a default of that name)\n"
         "  -d, --data DATA|@FILE   send a form body (POST unless -X; @FILE without CR and LF)\n"
         "      --data-binary DATA|@FILE  send a body as it is\n"
         "  -G, --get               put the -d data in the URL's query and send GET\n"
         "  -u, --user USER:PASSWORD  Basic authorization (also user:password@ in the URL);\n"
         "                          not sent to another host after a redirect\n"
         "  -r, --range RANGES      ask for byte ranges (0-499, 500-, -500)\n"
         "  -C, --continue-at OFFSET|-  resume: '-' continues the target or its partial file\n"
         "      --retry N           try transient failures again (time-out, refused or reset\n"
         "                          connection, 408 429 500 502 503 504), waiting 1 s, 2 s, ...\n"
         "      --retry-delay SECONDS  a fixed wait between tries instead\n"
         "      --retry-max-time SECONDS  no new try after this long\n"
         "      --retry-all-errors  try every failure again (and POST, PATCH)\n"
         "      --resolve HOST:PORT:ADDR  connect to ADDR for HOST (Host field, TLS name stay)\n"
         "  -T, --upload-file FILE  upload FILE with PUT\n"
         "  -L, --location          follow redirects (301, 302, 303, 307, 308; at most 10)\n"
         "  -f, --fail              exit 22 when a status is 400 or more\n"
         "      --fail-early        stop at the first URL that fails (the others go on)\n"
         "  -s, --silent            no progress meter, no failure messages\n"
         "  -S, --show-error        failure messages even with -s\n"
         "  -v, --verbose           address tried, request and response lines, TLS, timings\n"
         "      --trace             -v, and every notification and completed token\n"
         "  -w, --write-out FORMAT  after each URL: %{http_code} %{size_download} %{url}\n"
         "                          %{url_effective} %{exitcode} %{num_redirects} %{remote_ip}\n"
         "                          %{remote_port} %{speed_download} %{time_namelookup}\n"
         "                          %{time_connect} %{time_appconnect} %{time_starttransfer}\n"
         "                          %{time_total}; \\n \\t \\r, %% (@FILE: read from FILE)\n"
         "      --connect-timeout SECONDS  bound on name, connection and TLS handshake (exit 28)\n"
         "  -m, --max-time SECONDS  bound on each URL's whole fetch (exit 28)\n"
         "      --pipeline          send every request before reading the first response\n"
         "  -6, --ipv6              use an IPv6 instance (a [v6] literal does without it)\n"
         "      --cacert FILE       trust the PEM certificates in FILE for HTTPS\n"
         "      --ciphers LIST      TLS cipher suites, IANA names or hex numbers\n"
         "      --dns ADDR[:PORT]   a DNS server (repeatable)\n"
         "      --timeout MS        the driver's I/O time-out (platform setting 975)\n"
         "      --buffer BYTES      body buffer of each Response call (default 1 MiB)\n"
         "      --efi FILE          load this image instead of the built Quilvane.efi\n"
         "      --builtin           use the driver linked into this command\n"
         "      --interrupts SEED   take timer interrupts as firmware does: at every platform\n"
         "                          call (every), or at one in N drawn from SEED (SEED[/N])\n"
         "  -h, --help              this text\n"
         "\n"
         "exit statuses: 0 the URL answered; 1 unsupported protocol, a reply that is not HTTP,\n"
         "or another failure;\n"
         "2 usage error; 3 malformed URL or refused before connecting; 6 name not resolved;\n"
         "7 no connection; 22 a status of 400 or more with -f; 23 output not written;\n"
         "28 time-out; 35 TLS failure; 56 connection lost. With several URLs: the last URL's.\n";
}

}  // namespace quilvane::tools
