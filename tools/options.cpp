#include "tools/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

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

bool ParseFetch(int Argc, const char *const *Argv, int First, FetchOptions *F, std::string *Error) {
  auto Value = [&](int &I, const std::string &Option, std::string *Out) {
    if (I + 1 >= Argc) {
      *Error = "option " + Option + " needs a value";
      return false;
    }
    *Out = Argv[++I];
    return true;
  };
  for (int I = First; I < Argc; I++) {
    const std::string Arg = Argv[I];
    std::string V;
    if (Arg == "-o") {
      if (!Value(I, Arg, &V)) return false;
      F->OutputFiles.push_back(V);
    } else if (Arg == "-O") {
      F->RemoteName = true;
    } else if (Arg == "-i") {
      F->IncludeHeaders = true;
    } else if (Arg == "-I") {
      F->Head = true;
    } else if (Arg == "-X") {
      if (!Value(I, Arg, &V)) return false;
      F->Method = V;
    } else if (Arg == "-H") {
      if (!Value(I, Arg, &V)) return false;
      const size_t Colon = V.find(':');
      if (Colon == std::string::npos || Colon == 0) {
        *Error = "header '" + V + "' is not 'Name: value'";
        return false;
      }
      size_t Start = Colon + 1;
      while (Start < V.size() && (V[Start] == ' ' || V[Start] == '\t')) Start++;
      F->Headers.emplace_back(V.substr(0, Colon), V.substr(Start));
    } else if (Arg == "-d") {
      if (!Value(I, Arg, &V)) return false;
      if (!V.empty() && V[0] == '@') {
        std::string Content;
        if (!ReadWholeFile(V.substr(1), &Content)) {
          *Error = "cannot read " + V.substr(1);
          return false;
        }
        F->Data = Content;
      } else {
        F->Data = V;
      }
    } else if (Arg == "-T") {
      if (!Value(I, Arg, &V)) return false;
      F->UploadFile = V;
    } else if (Arg == "-L") {
      F->FollowRedirects = true;
    } else if (Arg == "-f") {
      F->FailOnError = true;
    } else if (Arg == "-s") {
      F->Silent = true;
    } else if (Arg == "-v" || Arg == "--trace") {
      F->Trace = true;
    } else if (Arg == "--pipeline") {
      F->Pipeline = true;
    } else if (Arg == "-6") {
      F->Ipv6 = true;
    } else if (Arg == "--cacert") {
      if (!Value(I, Arg, &V)) return false;
      F->CaCertFiles.push_back(V);
    } else if (Arg == "--ciphers") {
      if (!Value(I, Arg, &V)) return false;
      std::vector<uint16_t> Suites;
      if (!ParseCipherList(V, &Suites, Error)) return false;
      F->Ciphers = V;
    } else if (Arg == "--dns") {
      if (!Value(I, Arg, &V)) return false;
      DnsServer Server;
      if (!ParseDnsServer(V, &Server)) {
        *Error = "--dns takes ADDR or ADDR:PORT, not '" + V + "'";
        return false;
      }
      F->DnsServers.push_back(Server);
    } else if (Arg == "--timeout") {
      if (!Value(I, Arg, &V)) return false;
      uint64_t Ms = 0;
      if (!ParseUnsigned(V, UINT32_MAX, &Ms)) {
        *Error = "--timeout takes milliseconds, not '" + V + "'";
        return false;
      }
      F->TimeoutMs = static_cast<uint32_t>(Ms);
    } else if (Arg == "--buffer") {
      if (!Value(I, Arg, &V)) return false;
      uint64_t Bytes = 0;
      if (!ParseUnsigned(V, UINT32_MAX, &Bytes) || Bytes == 0) {
        *Error = "--buffer takes a byte count from 1 to 4294967295, not '" + V + "'";
        return false;
      }
      F->BufferBytes = Bytes;
    } else if (Arg == "--efi") {
      if (!Value(I, Arg, &V)) return false;
      F->EfiFile = V;
    } else if (Arg == "--builtin") {
      F->Builtin = true;
    } else if (Arg.size() > 1 && Arg[0] == '-') {
      *Error = "unknown option " + Arg;
      return false;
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
    return ParseFetch(Argc, Argv, 2, &Out->Fetch, Error);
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
        *Error = "unknown option " + Arg;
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

const char *UsageText() {
  return "usage: quilvane fetch [options] URL...\n"
         "       quilvane ca-variable PEM... -o FILE\n"
         "\n"
         "fetch options:\n"
         "  -o FILE          write the next URL's body to FILE ('-' is standard output)\n"
         "  -O               write each body to a file named after the URL's last segment\n"
         "  -i               print the status and header fields before each body\n"
         "  -I               HEAD requests\n"
         "  -X METHOD        GET, POST, PATCH, PUT, DELETE or HEAD\n"
         "  -H 'Name: value' add a header field (replaces a default of the same name)\n"
         "  -d DATA, -d @FILE  send a body (POST unless -X)\n"
         "  -T FILE          upload FILE with PUT\n"
         "  -L               follow redirects (301, 302, 303, 307, 308; at most 10)\n"
         "  -f               exit 22 when a status is 400 or more\n"
         "  -s               no progress meter\n"
         "  -v, --trace      progress notifications and completed tokens on standard error\n"
         "  --pipeline       send every request before reading the first response\n"
         "  -6               use an IPv6 instance\n"
         "  --cacert FILE    trust the PEM certificates in FILE for HTTPS\n"
         "  --ciphers LIST   TLS cipher suites, IANA names or hex numbers\n"
         "  --dns ADDR[:PORT]  a DNS server (repeatable)\n"
         "  --timeout MS     the driver's I/O time-out\n"
         "  --buffer BYTES   body buffer of each Response call (default 1 MiB)\n"
         "  --efi FILE       load this image instead of the built Quilvane.efi\n"
         "  --builtin        use the driver linked into this command\n";
}

}  // namespace quilvane::tools
