/*
 * Expands a format in one pass from left to right. ExpandWriteOut copies plain characters, takes
 * the escapes and hands each %{name} to Variable, which turns a TransferFacts field into text.
 * Inserted values are not scanned again, so a URL that holds "%{" or a backslash comes out
 * unchanged.
 */
#include "tools/write_out.h"

#include <cstdio>

namespace quilvane::tools {

namespace {

std::string Seconds(double Value) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.6f", Value);
  return Text;
}

// For an unknown name returns false and leaves *Out alone.
bool Variable(const std::string &Name, const TransferFacts &F, std::string *Out) {
  char Code[8];
  // No response prints as "000"; the remainder keeps the text to three digits, within Code.
  std::snprintf(Code, sizeof Code, "%03u", F.HttpCode % 1000);
  // Whole bytes per second once cast: 1000 bytes in 0.3 s print 3333. A zero time gives 0 instead
  // of a division by it.
  const double Speed = F.TimeTotal > 0 ? static_cast<double>(F.SizeDownload) / F.TimeTotal : 0;
  if (Name == "http_code" || Name == "response_code") {
    *Out = Code;
  } else if (Name == "size_download") {
    *Out = std::to_string(F.SizeDownload);
  } else if (Name == "speed_download") {
    *Out = std::to_string(static_cast<uint64_t>(Speed));
  } else if (Name == "time_namelookup") {
    *Out = Seconds(F.TimeNameLookup);
  } else if (Name == "time_connect") {
    *Out = Seconds(F.TimeConnect);
  } else if (Name == "time_appconnect") {
    *Out = Seconds(F.TimeAppConnect);
  } else if (Name == "time_starttransfer") {
    *Out = Seconds(F.TimeStartTransfer);
  } else if (Name == "time_total") {
    *Out = Seconds(F.TimeTotal);
  } else if (Name == "url") {
    *Out = F.Url;
  } else if (Name == "url_effective") {
    *Out = F.UrlEffective;
  } else if (Name == "exitcode") {
    *Out = std::to_string(F.ExitCode);
  } else if (Name == "num_redirects") {
    *Out = std::to_string(F.NumRedirects);
  } else if (Name == "remote_ip") {
    *Out = F.RemoteIp;
  } else if (Name == "remote_port") {
    *Out = F.RemotePort != 0 ? std::to_string(F.RemotePort) : "";
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string ExpandWriteOut(const std::string &Format, const TransferFacts &Facts,
                           std::vector<std::string> *Unknown) {
  std::string Out;
  for (size_t I = 0; I < Format.size(); I++) {
    const char C = Format[I];
    // Tested before "%{", so "%%{url}" yields the literal "%{url}".
    if (C == '%' && I + 1 < Format.size() && Format[I + 1] == '%') {
      Out += '%';
      I++;
    } else if (C == '%' && I + 1 < Format.size() && Format[I + 1] == '{') {
      const size_t Close = Format.find('}', I + 2);
      // An unclosed name ends the expansion: the rest is copied raw, escapes included.
      if (Close == std::string::npos) {
        Out += Format.substr(I);
        break;
      }
      const std::string Name = Format.substr(I + 2, Close - I - 2);
      std::string Value;
      if (Variable(Name, Facts, &Value)) {
        Out += Value;
      } else if (Unknown != nullptr) {
        Unknown->push_back(Name);
      }
      I = Close;
    } else if (C == '\\' && I + 1 < Format.size() &&
               (Format[I + 1] == 'n' || Format[I + 1] == 'r' || Format[I + 1] == 't' ||
                Format[I + 1] == '\\')) {
      const char Next = Format[++I];
      Out += Next == 'n' ? '\n' : Next == 'r' ? '\r' : Next == 't' ? '\t' : '\\';
    } else {
      // Also takes a lone '%' and the backslash of an unlisted escape: "\q" stays "\q".
      Out += C;
    }
  }
  return Out;
}

}  // namespace quilvane::tools
