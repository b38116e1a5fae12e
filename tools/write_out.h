// -w FORMAT: what is written to standard output after each URL, with curl's variable names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quilvane::tools {

// What one URL's transfer came to. Times are seconds from its start; 0 for a milestone that
// did not happen (no name to resolve, a kept-alive connection, plain HTTP's TLS).
struct TransferFacts {
  unsigned HttpCode = 0;  // 0: no response
  uint64_t SizeDownload = 0;
  double TimeNameLookup = 0, TimeConnect = 0, TimeAppConnect = 0, TimeStartTransfer = 0,
         TimeTotal = 0;
  std::string Url;           // as given
  std::string UrlEffective;  // the last one fetched
  int ExitCode = 0;
  int NumRedirects = 0;
  std::string RemoteIp;
  uint16_t RemotePort = 0;
};

// Format with %{name} replaced, %% and the escapes \n \r \t \\ taken; names it does not know
// are left out and listed in *Unknown.
std::string ExpandWriteOut(const std::string &Format, const TransferFacts &Facts,
                           std::vector<std::string> *Unknown);

}  // namespace quilvane::tools
