// ParseUrl and its getters against liburiparser, over the same URLs. Both sides allocate (the
// driver its UrlParser record and the host copy from the pool, uriparser its path segments and
// IPv6 data from the heap), and both free what they made in each iteration.
#include <benchmark/benchmark.h>
#include <uriparser/Uri.h>

#include <cstdlib>
#include <cstring>

#include "bench/parsers/inputs.h"
#include "common/memory.h"
#include "message/url_parser.h"

namespace quilvane::bench {
namespace {

void SetBytes(benchmark::State &State) {
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) *
                          static_cast<int64_t>(TotalLength(BenchUrls())));
}

void UrlParseQuilvane(benchmark::State &State) {
  const auto &Urls = BenchUrls();
  for (auto _ : State) {
    for (const std::string &Url : Urls) {
      UrlParser *Parser = nullptr;
      EFI_STATUS Status = ParseUrl(Url.data(), static_cast<UINT32>(Url.size()), &Parser);
      benchmark::DoNotOptimize(Status);
      benchmark::DoNotOptimize(Parser->FieldBitmap);
      FreePool(Parser);
    }
  }
  SetBytes(State);
}

void UrlParseUriparser(benchmark::State &State) {
  const auto &Urls = BenchUrls();
  for (auto _ : State) {
    for (const std::string &Url : Urls) {
      UriUriA Uri;
      const char *ErrorPos = nullptr;
      int Result = uriParseSingleUriExA(&Uri, Url.data(), Url.data() + Url.size(), &ErrorPos);
      benchmark::DoNotOptimize(Result);
      benchmark::DoNotOptimize(Uri.hostText.first);
      uriFreeUriMembersA(&Uri);
    }
  }
  SetBytes(State);
}

// What a connection needs from a URL: the decoded host, the port, and the address when the host
// is a literal.
void UrlGettersQuilvane(benchmark::State &State) {
  const auto &Urls = BenchUrls();
  for (auto _ : State) {
    for (const std::string &Url : Urls) {
      UrlParser *Parser = nullptr;
      if (EFI_ERROR(ParseUrl(Url.data(), static_cast<UINT32>(Url.size()), &Parser))) {
        State.SkipWithError("ParseUrl refused a benchmark URL");
        return;
      }
      CHAR8 *Host = nullptr;
      UINT16 Port = 0;
      GetHostFromUrl(Url.data(), Parser, &Host);
      if (UrlHasField(Parser, UrlFieldPort)) GetPortFromUrl(Url.data(), Parser, &Port);
      EFI_IPv4_ADDRESS V4{};
      EFI_IPv6_ADDRESS V6{};
      if (Host != nullptr && Host[0] == '[') {
        GetIpv6FromUrl(Url.data(), Parser, &V6);
      } else if (Host != nullptr) {
        GetIpv4FromUrl(Host, &V4);
      }
      benchmark::DoNotOptimize(Port);
      benchmark::DoNotOptimize(V4);
      benchmark::DoNotOptimize(V6);
      FreePool(Host);
      FreePool(Parser);
    }
  }
  SetBytes(State);
}

void UrlGettersUriparser(benchmark::State &State) {
  const auto &Urls = BenchUrls();
  for (auto _ : State) {
    for (const std::string &Url : Urls) {
      UriUriA Uri;
      const char *ErrorPos = nullptr;
      if (uriParseSingleUriExA(&Uri, Url.data(), Url.data() + Url.size(), &ErrorPos) !=
          URI_SUCCESS) {
        State.SkipWithError("uriparser refused a benchmark URL");
        return;
      }
      // The decoded host as its own NUL-terminated text, as GetHostFromUrl hands it out.
      size_t HostLength = static_cast<size_t>(Uri.hostText.afterLast - Uri.hostText.first);
      char *Host = static_cast<char *>(std::malloc(HostLength + 1));
      std::memcpy(Host, Uri.hostText.first, HostLength);
      Host[HostLength] = '\0';
      uriUnescapeInPlaceA(Host);
      unsigned Port = 0;
      for (const char *P = Uri.portText.first; P != nullptr && P < Uri.portText.afterLast; P++) {
        Port = Port * 10 + static_cast<unsigned>(*P - '0');
      }
      // uriparser decodes address literals while parsing (hostData.ip4 / ip6).
      benchmark::DoNotOptimize(Port);
      benchmark::DoNotOptimize(Uri.hostData.ip4);
      benchmark::DoNotOptimize(Uri.hostData.ip6);
      std::free(Host);
      uriFreeUriMembersA(&Uri);
    }
  }
  SetBytes(State);
}

BENCHMARK(UrlParseQuilvane);
BENCHMARK(UrlParseUriparser);
BENCHMARK(UrlGettersQuilvane);
BENCHMARK(UrlGettersUriparser);

}  // namespace
}  // namespace quilvane::bench
