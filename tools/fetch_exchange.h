// The state of one URL's fetch, shared by the fetcher's two files: the exchange of requests and
// responses (fetcher.cpp) and what is said about it (fetch_report.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/fetcher.h"

namespace quilvane::tools {

// A URL after its check, shared by the exchanges that hold it: a pipeline of one URL given many
// times keeps it once.
using SharedUrl = std::shared_ptr<const CheckedUrl>;

inline SharedUrl NoUrl() {
  static const SharedUrl Empty = std::make_shared<const CheckedUrl>();
  return Empty;
}

// One URL's requests (redirects and a retry included) and responses, with the storage the
// tokens point into. Kept small: a pipeline holds one for every URL at once.
struct Fetcher::Exchange {
  size_t Index = 0;           // position on the command line: the URL as given, and -o
  SharedUrl Url = NoUrl();    // of the current request
  SharedUrl First = NoUrl();  // as given: where a Host field of -H applies, what -O names the
                              // file after, redirects or not
  int Redirects = 0;
  bool Reused = false;   // the current request went out on a kept-alive connection
  bool Retried = false;  // it was sent a second time already
  EFI_HTTP_METHOD Method = HttpMethodGet;
  // Until the request's transmission is done; shared, like its fields.
  std::shared_ptr<const std::u16string> WideUrl;
  const HeaderSet *Fields = nullptr;  // of the current request, shared with others to its host
  std::string Body;
  EFI_HTTP_REQUEST_DATA RequestData{};
  EFI_HTTP_MESSAGE RequestMessage{};
  EFI_HTTP_TOKEN *RequestToken = nullptr;
  // Opened with the first response that writes to it: File, or the fetcher's standard output.
  std::unique_ptr<OutputFile> File;
  OutputFile *Out = nullptr;
  bool OutOpened = false;
  bool KeepTarget = false;      // an error page came: the file it would replace stays
  Clock::time_point Started{};  // of the URL, redirects included
  FetchResult Result;
  // Milestones of the latest request, in seconds from Started; 0 when they did not happen.
  double NameLookup = 0, Connect = 0, AppConnect = 0, StartTransfer = 0;
  std::shared_ptr<const Peer> Remote;  // shared by the requests of one connection
  bool ByConnectTimeout = false;       // which bound the armed deadline is
  bool InBody = false;                 // the head came: what is waited for is the body
  // "user:password" for requests to the first URL's origin (-u, or the URL's own).
  std::optional<std::string> Credentials;
  // Range and If-Range of this try: -r, or a resume from ResumeFrom bytes of ResumeBase.
  std::string RangeField, IfRangeField;
  uint64_t ResumeFrom = 0;
  std::string ResumeBase;  // the partial file (or the target) whose bytes come first
  bool ResumeFromPartial = false;
  std::string Validator;   // a strong ETag or Last-Modified of the body being written
  uint32_t TriesLeft = 0;  // --retry tries after this one
  uint32_t Try = 0;        // from 0
  Clock::time_point TriesBegan{};
  bool Transient = false;  // a transient status came: no body was written, try again
  std::optional<uint64_t> RetryAfterMs;
};

inline const char *MethodName(EFI_HTTP_METHOD Method) {
  switch (Method) {
    case HttpMethodGet:
      return "GET";
    case HttpMethodPost:
      return "POST";
    case HttpMethodPatch:
      return "PATCH";
    case HttpMethodOptions:
      return "OPTIONS";
    case HttpMethodConnect:
      return "CONNECT";
    case HttpMethodHead:
      return "HEAD";
    case HttpMethodPut:
      return "PUT";
    case HttpMethodDelete:
      return "DELETE";
    case HttpMethodTrace:
      return "TRACE";
    default:
      return "?";
  }
}

inline bool IsConnectionLoss(EFI_STATUS Status) {
  return Status == EFI_CONNECTION_FIN || Status == EFI_CONNECTION_RESET || Status == EFI_ABORTED;
}

inline double SecondsSince(std::chrono::steady_clock::time_point Start,
                           std::chrono::steady_clock::time_point When) {
  return std::chrono::duration<double>(When - Start).count();
}

}  // namespace quilvane::tools
