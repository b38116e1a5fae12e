// Fetches URLs through one EFI_HTTP_PROTOCOL child, as a firmware caller does: Configure,
// Request and Response tokens, Poll until each token's event is signalled.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/uefi.h"
#include "tools/options.h"
#include "tools/output_batch.h"
#include "tools/progress_meter.h"

namespace quilvane::tools {

// Exit statuses, with curl's meanings.
enum ExitCode : int {
  kExitOk = 0,
  kExitOther = 1,
  kExitRefused = 3,
  kExitNoName = 6,
  kExitNoConnection = 7,
  kExitHttpError = 22,
  kExitTimeout = 28,
  kExitTls = 35,
  kExitConnectionLost = 56,
};

struct FetchResult {
  size_t Index = 0;     // of the URL on the command line
  unsigned Status = 0;  // HTTP status number; 0 when no response came
  uint64_t Bytes = 0;   // body bytes received
  double Seconds = 0;
};

struct FetchObserver;

class Fetcher {
 public:
  Fetcher(const FetchOptions &Options, EFI_BOOT_SERVICES *Bs, EFI_HTTP_PROTOCOL *Http);
  ~Fetcher();
  Fetcher(const Fetcher &) = delete;
  Fetcher &operator=(const Fetcher &) = delete;

  // Fetches every URL; returns the exit status.
  int Run();
  const std::vector<FetchResult> &Results() const { return Results_; }

  // Called by the progress observer the fetcher installs.
  void OnNotify(HTTP_NOTIFY_EVENT Event, EFI_STATUS Status);

 private:
  struct Exchange;
  struct HeaderSet {
    std::vector<std::string> Names, Values;
    std::vector<EFI_HTTP_HEADER> Headers;  // pointing into Names and Values
  };
  const HeaderSet &HeaderSetFor(const std::string &Host, const std::string &ContentLength);
  static bool PrepareExchange(const FetchOptions &Options, size_t Index, Exchange *X,
                              std::string *Error);
  int Configure();
  int Sequential();
  int Pipelined();
  int SendRequest(Exchange &X);
  int WaitRequest(Exchange &X);
  int ReceiveResponse(Exchange &X);
  int Fail(const std::string &Url, EFI_STATUS Status, int Code);
  int RequestFailureCode(EFI_STATUS Status, bool Https) const;
  EFI_STATUS WaitToken(EFI_HTTP_TOKEN *Token);
  std::FILE *OpenOutput(size_t Index, const std::string &Url, bool *Close, int *Code);
  void Trace(const char *Format, ...) const;
  // A message on standard error, after the body bytes written before it.
  void Warn(const char *Format, ...) const __attribute__((format(printf, 2, 3)));
  void CloseOutput(std::FILE *Out);

  const FetchOptions &Options_;
  EFI_BOOT_SERVICES *Bs_;
  EFI_HTTP_PROTOCOL *Http_;
  EFI_HANDLE ObserverHandle_ = nullptr;
  std::unique_ptr<FetchObserver> Observer_;
  std::vector<std::pair<HTTP_NOTIFY_EVENT, EFI_STATUS>> Notifications_;
  std::vector<FetchResult> Results_;
  std::map<std::string, std::unique_ptr<HeaderSet>> HeaderSets_;  // by Host and Content-Length
  ProgressMeter Meter_;
  std::vector<uint8_t> Buffer_;  // the body buffer handed to every Response
  // Body bytes for the output; flushed before anything goes to standard error, so that the two
  // keep their order.
  mutable OutputBatch Output_;
  uint32_t TimeoutMs_;
};

}  // namespace quilvane::tools
