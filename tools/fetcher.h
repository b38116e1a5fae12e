// Fetches URLs through one EFI_HTTP_PROTOCOL child, as a firmware caller does: Configure,
// Request and Response tokens, Poll until each token's event is signalled.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/tls/handshake_report.h"
#include "platform/uefi.h"
#include "tools/deadline.h"
#include "tools/network_view.h"
#include "tools/options.h"
#include "tools/output_file.h"
#include "tools/progress_meter.h"
#include "tools/response_head.h"
#include "tools/url_text.h"

namespace quilvane::tools {

// Exit statuses, with curl's meanings.
enum ExitCode : int {
  kExitOk = 0,
  kExitOther = 1,  // also: a protocol other than http or https
  kExitUsage = 2,
  kExitRefused = 3,  // a malformed URL, or one the driver refused before connecting
  kExitNoName = 6,
  kExitNoConnection = 7,
  kExitRangeError = 33,  // a resume the server cannot serve
  kExitHttpError = 22,
  kExitWrite = 23,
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

// What the fetcher may know of the platform beyond the HTTP child, for its messages and -v.
struct FetchPlatform {
  // The host's TLS: the latest handshake of any session, and a way to forget it.
  std::function<const host::tls::HandshakeReport *()> LatestHandshake;
  std::function<void()> ForgetHandshake;
  // Makes the --resolve entries of a request's host and port the ones the platform's DNS uses.
  std::function<void(const std::string &Host, uint16_t Port)> ResolveFor;
  bool CaConfigured = true;  // "TlsCaCertificate" is set
  uint16_t DnsPort = 53;     // the port DNS servers are asked on
};

struct FetchObserver;

class Fetcher {
 public:
  Fetcher(const FetchOptions &Options, EFI_BOOT_SERVICES *Bs, EFI_HTTP_PROTOCOL *Http,
          FetchPlatform Platform = {});
  ~Fetcher();
  Fetcher(const Fetcher &) = delete;
  Fetcher &operator=(const Fetcher &) = delete;

  // Fetches every URL; returns the exit status of the last one fetched, as curl does (that of
  // the failure that stopped the rest with --fail-early).
  int Run();
  const std::vector<FetchResult> &Results() const { return Results_; }

  // Called by the progress observer the fetcher installs.
  void OnNotify(HTTP_NOTIFY_EVENT Event, EFI_STATUS Status);

 private:
  struct Exchange;
  using Clock = std::chrono::steady_clock;
  enum class Phase { Request, ResponseHead, Body };
  enum class Next { Done, Follow, Retry };
  struct HeaderSet {
    std::vector<std::string> Names, Values;
    std::vector<EFI_HTTP_HEADER> Headers;  // pointing into Names and Values
  };

  // Previous, when given, is an exchange prepared before: its checked URL is shared when the
  // given text is the same.
  bool PrepareExchange(size_t Index, const Exchange *Previous, Exchange *X, int *Code);
  const std::string &GivenUrl(const Exchange &X) const;
  std::shared_ptr<const std::u16string> WideUrlOf(const std::string &Url);
  int UseFamily(bool Ipv6);
  int FetchOne(size_t Index);
  int Exchanges(Exchange &X);
  int Sequential();
  int Pipelined();
  int SendRequest(Exchange &X);
  const HeaderSet &HeaderSetFor(const Exchange &X, const std::string &ContentLength);
  bool PrepareResume(Exchange &X, int *Code);
  int ResumeAnswered(Exchange &X, const ResponseHead &Head, bool *Done);
  bool MayTryAgain(const Exchange &X, int Code, uint64_t *WaitMs) const;
  int WaitRequest(Exchange &X, bool *Retry);
  int ReceiveResponse(Exchange &X, Next *Then);
  int ReadHead(Exchange &X, EFI_HTTP_TOKEN &Token, EFI_HTTP_MESSAGE &Message,
               EFI_HTTP_RESPONSE_DATA &Data, ResponseHead *Head, bool *Retry,
               EFI_STATUS *FirstBodyRead);
  int FollowRedirect(Exchange &X, const ResponseHead &Head, const std::string &Location);
  std::string OutputPathOf(const Exchange &X) const;
  bool WritesToFile(const Exchange &X) const;
  bool OpenOutput(Exchange &X, int *Code);
  void Abandon();
  void CheckStandardOutput(const std::string &Url, int *Code);
  // Last is false for a try that is followed by another: no -w then.
  int FinishExchange(Exchange &X, int Code, bool Last = true);
  void WriteOut(const Exchange &X, int Code, int *Result);
  bool MayRetry(const Exchange &X, EFI_STATUS Status) const;

  // Failure messages: each says what went wrong and returns the exit status.
  int Fail(const Exchange &X, Phase Where, EFI_STATUS Status, int Code);
  int Say(const std::string &Url, const std::string &Text, int Code);
  // "quilvane: URL: warning: ...", shown as failures are (not with -s alone).
  void Warn(const std::string &Url, const std::string &Text);
  int HttpFailed(const Exchange &X, const ResponseHead &Head);
  int RequestFailed(Exchange &X, EFI_STATUS Status);
  int NameFailed(Exchange &X, EFI_STATUS Status);
  int TlsFailed(Exchange &X, EFI_STATUS Status);
  int TimedOut(Exchange &X);
  std::string WaitingFor(const Exchange &X) const;

  // Bounds: --max-time for the whole URL, --connect-timeout while a request connects.
  void ArmDeadline(Exchange &X, bool Connecting);
  EFI_STATUS WaitToken(EFI_HTTP_TOKEN *Token);

  void Verbose(const char *Format, ...) const;
  void Milestone(const char *Format, ...) const;
  void Trace(const char *Format, ...) const;
  void ShowHandshake(const host::tls::HandshakeReport &Report);
  const host::tls::HandshakeReport *Handshake() const;

  const FetchOptions &Options_;
  EFI_BOOT_SERVICES *Bs_;
  EFI_HTTP_PROTOCOL *Http_;
  FetchPlatform Platform_;
  EFI_HANDLE ObserverHandle_ = nullptr;
  std::unique_ptr<FetchObserver> Observer_;
  std::vector<std::pair<HTTP_NOTIFY_EVENT, EFI_STATUS>> Notifications_;
  std::vector<FetchResult> Results_;
  // By authority, whether a Host field of -H applies, and Content-Length.
  std::map<std::string, std::unique_ptr<HeaderSet>> HeaderSets_;
  std::deque<EFI_HTTP_TOKEN> RequestTokens_;  // one for each request sent, never moved
  Exchange *Current_ = nullptr;               // the exchange whose request is being sent
  const Exchange *Timed_ = nullptr;           // the exchange -v times its milestones from
  std::shared_ptr<const Peer> LastPeer_;      // of the connection in use
  // The 16-bit text of the latest request's URL: requests in flight to the same URL share it.
  std::shared_ptr<const std::u16string> LastWideUrl_;
  ProgressMeter Meter_;
  Deadline Deadline_;
  std::vector<uint8_t> Buffer_;  // the body buffer handed to every Response
  // Standard output, for every URL that writes to it; flushed before anything goes to standard
  // error, so that the two keep their order.
  mutable OutputFile Stdout_;
  std::string StdoutUrl_;  // the latest URL that wrote to it
  uint32_t TimeoutMs_;
  bool Configured_ = false;
  bool ConfiguredIpv6_ = false;
  bool WarnedWriteOut_ = false;
};

}  // namespace quilvane::tools
