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

bool ReadWholeFile(const std::string &Path, std::string *Out) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) return false;
  Out->assign(std::istreambuf_iterator<char>(File), {});
  return true;
}

bool ParseUnsigned(const std::string &Text, uint64_t Max, uint64_t *Out) {
  if (Text.empty() || Text.size() > 20) return false;
  uint64_t Value = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') return false;
    const uint64_t Digit = static_cast<uint64_t>(C - '0');
    if (Value > (Max - Digit) / 10) return false;
    Value = Value * 10 + Digit;
  }
  *Out = Value;
  return true;
}

bool IsIpLiteral(const std::string &Text) {
  unsigned char Buffer[16];
  return inet_pton(AF_INET, Text.c_str(), Buffer) == 1 ||
         inet_pton(AF_INET6, Text.c_str(), Buffer) == 1;
}

// A duration in seconds, as curl takes it ("5", "0.25"), in milliseconds; at least 1 ms.
bool ParseSeconds(const std::string &Text, uint32_t *Ms) {
  if (Text.empty() || Text.size() > 16) return false;
  uint64_t Whole = 0, Fraction = 0, Scale = 1;
  bool Dot = false;
  for (char C : Text) {
    if (C == '.' && !Dot) {
      Dot = true;
    } else if (C >= '0' && C <= '9') {
      if (Dot) {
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
  const uint64_t Total = Whole * 1000 + Fraction * 1000 / Scale;
  if (Total == 0 || Total > UINT32_MAX) return false;
  *Ms = static_cast<uint32_t>(Total);
  return true;
}

using Apply = bool (*)(FetchOptions *F, const std::string &Value, std::string *Error);

struct OptionSpec {
  char Short;  // 0: a long form only
  const char *Long;
  bool TakesValue;
  Apply Set;
};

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
       const size_t Colon = V.find(':');
       if (Colon == std::string::npos || Colon == 0) {
         *Error = "header '" + V + "' is not 'Name: value'";
         return false;
       }
       size_t Start = Colon + 1;
       while (Start < V.size() && (V[Start] == ' ' || V[Start] == '\t')) Start++;
       F->Headers.emplace_back(V.substr(0, Colon), V.substr(Start));
       return true;
     }},
    {'d', "data", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       if (V.empty() || V[0] != '@') {
         F->Data = V;
         return true;
       }
       std::string Content;
       if (!ReadWholeFile(V.substr(1), &Content)) {
         *Error = "cannot read " + V.substr(1);
         return false;
       }
       F->Data = Content;
       return true;
     }},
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
       return F->Verbose = F->Trace = true;
     }},
    {'w', "write-out", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
       if (V.empty() || V[0] != '@') {
         F->WriteOut = V;
         return true;
       }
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
       if (!ParseUnsigned(V, UINT32_MAX, &Ms)) {
         *Error = "--timeout takes milliseconds, not '" + V + "'";
         return false;
       }
       F->TimeoutMs = static_cast<uint32_t>(Ms);
       return true;
     }},
    {0, "interrupts", true,
     [](FetchOptions *F, const std::string &V, std::string *Error) {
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
};

const OptionSpec *FindShort(char Letter) {
  for (const OptionSpec &O : kFetchOptions) {
    if (O.Short == Letter) return &O;
  }
  return nullptr;
}

const OptionSpec *FindLong(const std::string &Name) {
  for (const OptionSpec &O : kFetchOptions) {
    if (Name == O.Long) return &O;
  }
  return nullptr;
}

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
        if (O->TakesValue && K + 1 < Arg.size()) {
          const std::string Rest = Arg.substr(K + 1);
          if (!Take(*O, I, &Rest)) return false;
          break;
        }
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
  if (F->OutputFiles.size() > F->Urls.size()) {
    *Error = "more -o files than URLs";
    return false;
  }
  if (F->Data && F->UploadFile) {
    *Error = "-d and -T cannot be combined";
    return false;
  }
  if (F->Builtin && F->EfiFile) {
    *Error = "--builtin and --efi cannot be combined";
    return false;
  }
  return true;
}

}  // namespace

bool ParseDnsServer(const std::string &Text, DnsServer *Out) {
  DnsServer Server;
  std::string Port;
  if (!Text.empty() && Text[0] == '[') {
    const size_t Close = Text.find(']');
    if (Close == std::string::npos) return false;
    Server.Address = Text.substr(1, Close - 1);
    if (Close + 1 < Text.size()) {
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

bool ParseCipherList(const std::string &Text, std::vector<uint16_t> *Out, std::string *Error) {
  std::vector<uint16_t> Suites;
  std::string Item;
  std::istringstream In(Text);
  auto Take = [&](const std::string &Name) {
    if (Name.empty()) return true;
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
  if (!Take(Item)) return false;
  if (Suites.empty()) {
    *Error = "the cipher list is empty";
    return false;
  }
  *Out = Suites;
  return true;
}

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
    if (!ParseFetch(Argc, Argv, 2, &Out->Fetch, &Help, Error)) return false;
    if (Help) Out->Which = CommandLine::Command::Help;
    return true;
  }
  if (Command == "ca-variable") {
    Out->Which = CommandLine::Command::CaVariable;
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
         "  -d, --data DATA|@FILE   send a body (POST unless -X)\n"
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
