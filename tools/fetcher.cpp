#include "tools/fetcher.h"

#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/memory.h"
#include "message/body_parser.h"
#include "platform/guids.h"
#include "tools/status_names.h"
#include "tools/version.h"
#include "tools/write_out.h"

namespace quilvane::tools {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr uint32_t kDefaultTimeoutMs = 5000;

bool IsRedirect(unsigned Status) {
  return Status == 301 || Status == 302 || Status == 303 || Status == 307 || Status == 308;
}

bool MethodFromName(const std::string &Name, EFI_HTTP_METHOD *Method) {
  static const std::pair<const char *, EFI_HTTP_METHOD> kMethods[] = {
      {"GET", HttpMethodGet},         {"POST", HttpMethodPost},       {"PATCH", HttpMethodPatch},
      {"OPTIONS", HttpMethodOptions}, {"CONNECT", HttpMethodConnect}, {"HEAD", HttpMethodHead},
      {"PUT", HttpMethodPut},         {"DELETE", HttpMethodDelete},   {"TRACE", HttpMethodTrace},
  };
  for (const auto &[Text, Value] : kMethods) {
    if (strcasecmp(Name.c_str(), Text) == 0) {
      *Method = Value;
      return true;
    }
  }
  return false;
}

const char *MethodName(EFI_HTTP_METHOD Method) {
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

// Methods whose request may be sent again when a kept-alive connection drops it unanswered
// (RFC 9110 section 9.2.2); POST and PATCH never are.
bool IsRetryable(EFI_HTTP_METHOD Method) {
  return Method == HttpMethodGet || Method == HttpMethodHead || Method == HttpMethodPut ||
         Method == HttpMethodDelete;
}

bool IsConnectionLoss(EFI_STATUS Status) {
  return Status == EFI_CONNECTION_FIN || Status == EFI_CONNECTION_RESET || Status == EFI_ABORTED;
}

// Where the de-chunked body goes.
struct BodySink {
  OutputFile *Out = nullptr;
  ProgressMeter *Meter = nullptr;
  uint64_t Bytes = 0;
  bool WriteFailed = false;
};

EFI_STATUS WriteBodyData(BodyEvent Event, const CHAR8 *Data, UINT64 Length, VOID *Context) {
  auto *Sink = static_cast<BodySink *>(Context);
  if (Event != BodyEventData || Length == 0) return EFI_SUCCESS;
  Sink->Bytes += Length;
  if (Sink->Out == nullptr) return EFI_SUCCESS;
  if (!Sink->Out->Write(Data, Length)) {
    Sink->WriteFailed = true;
    return EFI_ABORTED;  // stops the parser: nothing more can be written
  }
  Sink->Meter->Advance(Length);
  return EFI_SUCCESS;
}

}  // namespace

struct FetchObserver {
  HTTP_EVENT_NOTIFY_PROTOCOL Protocol;  // first, so that the interface is the record
  Fetcher *Owner;
};

namespace {
EFI_STATUS EFIAPI ObserverNotify(HTTP_EVENT_NOTIFY_PROTOCOL *This, HTTP_NOTIFY_EVENT Event,
                                 EFI_STATUS Status) {
  reinterpret_cast<FetchObserver *>(This)->Owner->OnNotify(Event, Status);
  return EFI_SUCCESS;
}
}  // namespace

// One URL's requests (redirects and a retry included) and responses, with the storage the
// tokens point into.
struct Fetcher::Exchange {
  size_t Index = 0;            // position on the command line, for -o
  std::string Given;           // the URL as given
  CheckedUrl Url;              // the URL of the current request
  std::string FirstAuthority;  // where a Host field of -H applies
  int Redirects = 0;
  bool Reused = false;   // the current request went out on a kept-alive connection
  bool Retried = false;  // it was sent a second time already
  EFI_HTTP_METHOD Method = HttpMethodGet;
  std::u16string WideUrl;
  std::vector<std::string> Names, Values;
  std::vector<EFI_HTTP_HEADER> Headers;
  std::string Body;
  EFI_HTTP_REQUEST_DATA RequestData{};
  EFI_HTTP_MESSAGE RequestMessage{};
  EFI_HTTP_TOKEN *RequestToken = nullptr;
  OutputFile Out;  // opened with the first response that writes to it
  bool OutOpened = false;
  Clock::time_point Started{};  // of the URL, redirects included
  FetchResult Result;
  // Milestones of the latest request, in seconds from Started; 0 when they did not happen.
  double NameLookup = 0, Connect = 0, AppConnect = 0, StartTransfer = 0;
  std::optional<Peer> Remote;
  bool ByConnectTimeout = false;  // which bound the armed deadline is
};

Fetcher::Fetcher(const FetchOptions &Options, EFI_BOOT_SERVICES *Bs, EFI_HTTP_PROTOCOL *Http,
                 FetchPlatform Platform)
    : Options_(Options),
      Bs_(Bs),
      Http_(Http),
      Platform_(std::move(Platform)),
      Observer_(new FetchObserver{{ObserverNotify}, this}),
      Meter_(!Options.Silent && isatty(2)),
      Deadline_(Bs),
      TimeoutMs_(Options.TimeoutMs.value_or(kDefaultTimeoutMs)) {
  Bs_->InstallProtocolInterface(&ObserverHandle_, &gHttpEventNotifyProtocolGuid,
                                EFI_NATIVE_INTERFACE, &Observer_->Protocol);
}

Fetcher::~Fetcher() {
  if (ObserverHandle_ != nullptr) {
    Bs_->UninstallProtocolInterface(ObserverHandle_, &gHttpEventNotifyProtocolGuid,
                                    &Observer_->Protocol);
  }
}

namespace {
double SecondsSince(Clock::time_point Start, Clock::time_point When) {
  return std::chrono::duration<double>(When - Start).count();
}
}  // namespace

const host::tls::HandshakeReport *Fetcher::Handshake() const {
  return Platform_.LatestHandshake ? Platform_.LatestHandshake() : nullptr;
}

void Fetcher::OnNotify(HTTP_NOTIFY_EVENT Event, EFI_STATUS Status) {
  Notifications_.emplace_back(Event, Status);
  Trace("notify %s %s\n", NotifyEventName(Event), StatusName(Status).c_str());
  Exchange *X = Current_;
  if (X == nullptr) return;
  const double Now = SecondsSince(X->Started, Clock::now());
  const bool Failed = EFI_ERROR(Status);
  switch (Event) {
    case HttpNotifyHostLookup:
      if (!Failed) {
        X->NameLookup = Now;
        Milestone("Resolved %s", X->Url.Host.c_str());
      }
      break;
    case HttpNotifyTcpConnect:
      // The child is configured for the server now: its address is the one resolved.
      X->Remote = ConfiguredPeer(Bs_, ConfiguredIpv6_);
      LastPeer_ = X->Remote;
      if (X->Remote) {
        Milestone("Trying %s port %u", X->Remote->Address.c_str(), X->Remote->Port);
      }
      break;
    case HttpNotifyTlsHandshake:
      if (const host::tls::HandshakeReport *Report = Handshake()) {
        if (Report->Started != Clock::time_point{}) {
          X->Connect = SecondsSince(X->Started, Report->Started);
          if (X->Remote) {
            Milestone("Connected to %s port %u", X->Remote->Address.c_str(), X->Remote->Port);
          }
        }
        if (!Failed) {
          X->AppConnect = Now;
          ShowHandshake(*Report);
        }
      }
      break;
    case HttpNotifyConnectionSetup: {
      if (Failed) break;
      bool NewConnection = false;
      for (const auto &N : Notifications_) NewConnection |= N.first == HttpNotifyTcpConnect;
      if (!NewConnection) {
        X->Remote = LastPeer_;
        if (LastPeer_) {
          Milestone("Re-using the connection to %s port %u", LastPeer_->Address.c_str(),
                    LastPeer_->Port);
        }
      } else if (X->Url.Scheme == "http") {
        X->Connect = Now;
        if (X->Remote) {
          Milestone("Connected to %s port %u", X->Remote->Address.c_str(), X->Remote->Port);
        }
      }
      break;
    }
  }
}

void Fetcher::ShowHandshake(const host::tls::HandshakeReport &Report) {
  Milestone("TLS handshake done: %s, %s", Report.Version.c_str(), Report.Cipher.c_str());
  Verbose("*   server certificate: subject %s; issuer %s; valid %s to %s\n", Report.Subject.c_str(),
          Report.Issuer.c_str(), Report.NotBefore.c_str(), Report.NotAfter.c_str());
}

void Fetcher::Verbose(const char *Format, ...) const {
  if (!Options_.Verbose) return;
  va_list Args;
  va_start(Args, Format);
  std::vfprintf(stderr, Format, Args);
  va_end(Args);
}

// "* [0.012 s] Connected to ...": a milestone of the current URL, timed from its start.
void Fetcher::Milestone(const char *Format, ...) const {
  if (!Options_.Verbose) return;
  const double Seconds = Current_ != nullptr ? SecondsSince(Current_->Started, Clock::now()) : 0.0;
  std::fprintf(stderr, "* [%.3f s] ", Seconds);
  va_list Args;
  va_start(Args, Format);
  std::vfprintf(stderr, Format, Args);
  va_end(Args);
  std::fputc('\n', stderr);
}

void Fetcher::Trace(const char *Format, ...) const {
  if (!Options_.Trace) return;
  va_list Args;
  va_start(Args, Format);
  std::vfprintf(stderr, Format, Args);
  va_end(Args);
}

int Fetcher::Say(const std::string &Url, const std::string &Text, int Code) {
  if (!Options_.ShowsErrors()) return Code;
  std::fprintf(stderr, "quilvane: %s: %s\n", ShortUrl(Url).c_str(), Text.c_str());
  return Code;
}

int Fetcher::Fail(const Exchange &X, Phase Where, EFI_STATUS Status, int Code) {
  // The same status means different things on the way out and on the way back.
  const char *Meaning =
      Where == Phase::Request ? StatusMeaning(Status) : ResponseStatusMeaning(Status);
  return Say(X.Url.Text.empty() ? X.Given : X.Url.Text, StatusName(Status) + " (" + Meaning + ")",
             Code);
}

// Where the current request was when its bound passed.
std::string Fetcher::WaitingFor(const Exchange &X) const {
  bool Resolved = false, Tried = false, SetUp = false;
  for (const auto &[Event, Status] : Notifications_) {
    Resolved |= Event == HttpNotifyHostLookup && !EFI_ERROR(Status);
    Tried |= Event == HttpNotifyTcpConnect;
    SetUp |= Event == HttpNotifyConnectionSetup && !EFI_ERROR(Status);
  }
  if (SetUp || Notifications_.empty()) return "waiting for the response";
  const host::tls::HandshakeReport *Report = Handshake();
  if (Tried && X.Url.Scheme == "https" && Report != nullptr &&
      Report->Started != Clock::time_point{}) {
    return "during the TLS handshake with " + X.Url.Authority;
  }
  if (Tried && X.Remote) {
    return "connecting to " + X.Remote->Address + " port " + std::to_string(X.Remote->Port);
  }
  if (!Resolved && !X.Url.HostIsIpv4 && !X.Url.HostIsIpv6) return "resolving " + X.Url.Host;
  return "connecting to " + X.Url.Authority;
}

int Fetcher::TimedOut(Exchange &X) {
  const double Bound =
      (X.ByConnectTimeout ? *Options_.ConnectTimeoutMs : Options_.MaxTimeMs.value_or(0)) / 1000.0;
  char Text[160];
  std::snprintf(Text, sizeof Text, "timed out after %g s (%s) %s", Bound,
                X.ByConnectTimeout ? "--connect-timeout" : "--max-time", WaitingFor(X).c_str());
  return Say(X.Url.Text, Text, kExitTimeout);
}

int Fetcher::NameFailed(Exchange &X, EFI_STATUS Status) {
  const bool Ipv6 = ConfiguredIpv6_;
  const std::vector<std::string> Servers = DnsServerAddresses(Bs_, Ipv6);
  if (Servers.empty()) {
    return Say(X.Url.Text,
               "could not resolve " + X.Url.Host + ": no IPv" + (Ipv6 ? "6" : "4") +
                   " DNS server is known" +
                   (Ipv6 ? " (-6 resolves through one: give it with --dns [ADDR]:PORT)"
                         : " (give one with --dns ADDR:PORT)"),
               kExitNoName);
  }
  std::string Asked;
  for (const std::string &Server : Servers) {
    if (!Asked.empty()) Asked += ", ";
    Asked += (Ipv6 ? "[" + Server + "]" : Server) + ":" + std::to_string(Platform_.DnsPort);
  }
  const char *Why = Status == EFI_NOT_FOUND    ? "no such name"
                    : Status == EFI_TIMEOUT    ? "no answer"
                    : Status == EFI_NO_MAPPING ? "no DNS server is known"
                                               : StatusMeaning(Status);
  return Say(X.Url.Text,
             "could not resolve " + X.Url.Host + " (DNS " + Asked + ": " + Why + "; " +
                 StatusName(Status) + ")",
             kExitNoName);
}

int Fetcher::TlsFailed(Exchange &X, EFI_STATUS Status) {
  using Report = host::tls::HandshakeReport;
  const Report *R = Handshake();
  const std::string Server = X.Url.Authority;
  if (Status == EFI_TIMEOUT) {
    return Say(X.Url.Text, "the TLS handshake with " + Server + " did not finish in time",
               kExitTimeout);
  }
  if (R == nullptr || R->Result == Report::Outcome::None) {
    return Say(X.Url.Text,
               "the TLS handshake with " + Server + " failed: " + StatusName(Status) + " (" +
                   ResponseStatusMeaning(Status) + ")",
               kExitTls);
  }
  std::string Text;
  switch (R->Why) {
    case Report::Failure::NotVerified:
      Text = "the certificate of " + Server + " does not verify: " + R->VerifyError + " (subject " +
             R->Subject + "; issuer " + R->Issuer + "; valid " + R->NotBefore + " to " +
             R->NotAfter + "; checked for " +
             (R->CheckedName.empty() ? std::string("no name") : R->CheckedName) + ")";
      break;
    case Report::Failure::NoSharedVersion:
      Text = Server + " and the driver share no TLS version (" + R->Detail + ")";
      break;
    case Report::Failure::NoSharedCipher:
      Text = Server + " and the driver share no cipher suite (" + R->Detail +
             "; see --ciphers, or the HttpTlsCipherList variable on firmware)";
      break;
    default:
      Text = "the TLS handshake with " + Server + " failed: " + R->Detail;
      break;
  }
  return Say(X.Url.Text, Text, kExitTls);
}

// Which step of the connection set-up failed tells the exit status and the words apart.
int Fetcher::RequestFailed(Exchange &X, EFI_STATUS Status) {
  if (Deadline_.Passed()) return TimedOut(X);
  bool Tried = false;
  EFI_STATUS SetUp = EFI_SUCCESS;
  for (const auto &[Event, EventStatus] : Notifications_) {
    if (Event == HttpNotifyHostLookup && EFI_ERROR(EventStatus)) return NameFailed(X, EventStatus);
    if (Event == HttpNotifyTlsHandshake && EFI_ERROR(EventStatus)) {
      return TlsFailed(X, EventStatus);
    }
    if (Event == HttpNotifyTcpConnect) Tried = true;
    if (Event == HttpNotifyConnectionSetup && EFI_ERROR(EventStatus)) SetUp = EventStatus;
  }
  const bool Https = X.Url.Scheme == "https";
  if (EFI_ERROR(SetUp)) {
    if (Tried) {
      const std::string Where = X.Remote
                                    ? X.Remote->Address + " port " + std::to_string(X.Remote->Port)
                                    : X.Url.Authority;
      return Say(X.Url.Text,
                 "could not connect to " + Where + ": " + StatusName(SetUp) + " (" +
                     StatusMeaning(SetUp) + ")",
                 kExitNoConnection);
    }
    if (Https && !Platform_.CaConfigured) {
      return Say(X.Url.Text,
                 "no CA certificate is configured for HTTPS: give --cacert FILE (on firmware, "
                 "enroll the TlsCaCertificate variable)",
                 kExitTls);
    }
    if (Https) return TlsFailed(X, SetUp);
    return Fail(X, Phase::Request, SetUp, kExitNoConnection);
  }
  if (Status == EFI_TIMEOUT) return Fail(X, Phase::Request, Status, kExitTimeout);
  if (IsConnectionLoss(Status)) return Fail(X, Phase::Request, Status, kExitConnectionLost);
  return Fail(X, Phase::Request, Status, Notifications_.empty() ? kExitRefused : kExitOther);
}

void Fetcher::ArmDeadline(Exchange &X, bool Connecting) {
  std::optional<Clock::time_point> When;
  X.ByConnectTimeout = false;
  if (Options_.MaxTimeMs) When = X.Started + std::chrono::milliseconds(*Options_.MaxTimeMs);
  if (Connecting && Options_.ConnectTimeoutMs) {
    const auto Connect = Clock::now() + std::chrono::milliseconds(*Options_.ConnectTimeoutMs);
    if (!When || Connect < *When) {
      When = Connect;
      X.ByConnectTimeout = true;
    }
  }
  if (When) {
    Deadline_.Arm(*When);
  } else {
    Deadline_.Disarm();
  }
}

EFI_STATUS Fetcher::WaitToken(EFI_HTTP_TOKEN *Token) {
  // The driver bounds its own waits; this bound only keeps a stalled body from hanging us.
  const auto Limit = std::chrono::milliseconds(2ull * TimeoutMs_ + 1000);
  auto Start = Clock::now();
  while (Bs_->CheckEvent(Token->Event) == EFI_NOT_READY) {
    Http_->Poll(Http_);
    if (Clock::now() - Start > Limit || Deadline_.Passed()) {
      Http_->Cancel(Http_, Token);
      const auto CancelStart = Clock::now();
      while (Bs_->CheckEvent(Token->Event) == EFI_NOT_READY &&
             Clock::now() - CancelStart < std::chrono::seconds(1)) {
        Http_->Poll(Http_);
      }
      return EFI_TIMEOUT;
    }
  }
  return Token->Status;
}

// One instance serves one address family: a URL of the other family reconfigures it.
int Fetcher::UseFamily(bool Ipv6) {
  if (Configured_ && ConfiguredIpv6_ == Ipv6) return kExitOk;
  if (Configured_) Http_->Configure(Http_, nullptr);
  Configured_ = false;
  EFI_HTTPv4_ACCESS_POINT V4{};
  V4.UseDefaultAddress = TRUE;
  EFI_HTTPv6_ACCESS_POINT V6{};
  EFI_HTTP_CONFIG_DATA Config{};
  Config.HttpVersion = HttpVersion11;
  Config.TimeOutMillisec = TimeoutMs_;
  Config.LocalAddressIsIPv6 = Ipv6 ? TRUE : FALSE;
  if (Ipv6) {
    Config.AccessPoint.IPv6Node = &V6;
  } else {
    Config.AccessPoint.IPv4Node = &V4;
  }
  const EFI_STATUS Status = Http_->Configure(Http_, &Config);
  if (EFI_ERROR(Status)) {
    return Say("configure", StatusName(Status) + " (" + StatusMeaning(Status) + ")", kExitOther);
  }
  Configured_ = true;
  ConfiguredIpv6_ = Ipv6;
  return kExitOk;
}

int Fetcher::Run() {
  const int Code = Options_.Pipeline ? Pipelined() : Sequential();
  if (Configured_) Http_->Configure(Http_, nullptr);
  Configured_ = false;
  return Code;
}

int Fetcher::SendRequest(Exchange &X) {
  const bool Ipv6 = Options_.Ipv6 || X.Url.HostIsIpv6;
  if (Options_.Ipv6 && X.Url.HostIsIpv4) {
    return Say(X.Url.Text, "-6 asks for IPv6, and " + X.Url.Host + " is an IPv4 address",
               kExitRefused);
  }
  int Code = UseFamily(Ipv6);
  if (Code != kExitOk) return Code;

  X.WideUrl.assign(X.Url.Text.begin(), X.Url.Text.end());
  X.Names.clear();
  X.Values.clear();
  // Defaults first; a field of -H replaces the default of its name and is added otherwise (a
  // second one of a name goes out too). Of several Host fields the first wins, and only
  // towards the URL it was given with: a redirect elsewhere gets its own.
  std::vector<bool> Replaced;
  auto Default = [&](const std::string &Name, const std::string &Value) {
    X.Names.push_back(Name);
    X.Values.push_back(Value);
    Replaced.push_back(false);
  };
  Default("Host", X.Url.Authority);
  Default("User-Agent", std::string("quilvane/") + kQuilvaneVersion);
  Default("Accept", "*/*");
  if (!X.Body.empty() || X.Method == HttpMethodPost || X.Method == HttpMethodPut ||
      X.Method == HttpMethodPatch) {
    Default("Content-Length", std::to_string(X.Body.size()));
  }
  const size_t Defaults = X.Names.size();
  for (const auto &[Name, Value] : Options_.Headers) {
    const bool IsHost = strcasecmp(Name.c_str(), "Host") == 0;
    if (IsHost && (Replaced[0] || X.Url.Authority != X.FirstAuthority)) continue;
    size_t I = 0;
    while (I < Defaults && (Replaced[I] || strcasecmp(X.Names[I].c_str(), Name.c_str()) != 0)) I++;
    if (I < Defaults) {
      X.Names[I] = Name;
      X.Values[I] = Value;
      Replaced[I] = true;
    } else {
      X.Names.push_back(Name);
      X.Values.push_back(Value);
    }
  }
  X.Headers.clear();
  for (size_t I = 0; I < X.Names.size(); I++) {
    X.Headers.push_back({X.Names[I].data(), X.Values[I].data()});
  }

  X.RequestData = {X.Method, X.WideUrl.data()};
  X.RequestMessage = {};
  X.RequestMessage.Data.Request = &X.RequestData;
  X.RequestMessage.HeaderCount = X.Headers.size();
  X.RequestMessage.Headers = X.Headers.data();
  X.RequestMessage.BodyLength = X.Body.size();
  X.RequestMessage.Body = X.Body.empty() ? nullptr : X.Body.data();
  // Every request gets a token at an address of its own: the driver keeps a request whose
  // response failed in its queue until the connection is replaced, and refuses a new request
  // at the same address meanwhile.
  X.RequestToken = &RequestTokens_.emplace_back();
  X.RequestToken->Message = &X.RequestMessage;
  X.RequestToken->Status = EFI_NOT_READY;
  if (EFI_ERROR(Bs_->CreateEvent(0, 0, nullptr, nullptr, &X.RequestToken->Event))) {
    return Fail(X, Phase::Request, EFI_OUT_OF_RESOURCES, kExitOther);
  }
  Notifications_.clear();
  if (Platform_.ForgetHandshake) Platform_.ForgetHandshake();
  X.NameLookup = X.Connect = X.AppConnect = X.StartTransfer = 0;
  // The driver connects inside Request: --connect-timeout bounds that call.
  ArmDeadline(X, true);
  Current_ = &X;
  const EFI_STATUS Status = Http_->Request(Http_, X.RequestToken);
  Current_ = nullptr;
  const bool TimedOutHere = Deadline_.Passed();
  const bool ByConnectTimeout = X.ByConnectTimeout;
  ArmDeadline(X, false);
  X.Reused = true;
  for (const auto &Notification : Notifications_) {
    if (Notification.first == HttpNotifyTcpConnect) X.Reused = false;
  }
  if (EFI_ERROR(Status)) {
    Bs_->CloseEvent(X.RequestToken->Event);
    X.RequestToken->Event = nullptr;
    if (TimedOutHere) {
      X.ByConnectTimeout = ByConnectTimeout;
      return TimedOut(X);
    }
    return RequestFailed(X, Status);
  }
  if (Options_.Verbose) {
    std::string Lines = "> " + std::string(MethodName(X.Method)) + " " +
                        RequestTargetOf(X.Url.Text) + " HTTP/1.1\n";
    for (size_t I = 0; I < X.Names.size(); I++)
      Lines += "> " + X.Names[I] + ": " + X.Values[I] + "\n";
    Verbose("%s>\n", Lines.c_str());
  }
  return kExitOk;
}

bool Fetcher::MayRetry(const Exchange &X, EFI_STATUS Status) const {
  return X.Reused && !X.Retried && IsRetryable(X.Method) &&
         (Status == EFI_CONNECTION_FIN || Status == EFI_CONNECTION_RESET);
}

int Fetcher::WaitRequest(Exchange &X, bool *Retry) {
  *Retry = false;
  const EFI_STATUS Status = WaitToken(X.RequestToken);
  Bs_->CloseEvent(X.RequestToken->Event);
  X.RequestToken->Event = nullptr;
  Trace("token request %s %s\n", X.Url.Text.c_str(), StatusName(Status).c_str());
  if (MayRetry(X, Status)) {
    *Retry = true;
    return kExitOk;
  }
  if (EFI_ERROR(Status)) return RequestFailed(X, Status);
  return kExitOk;
}

bool Fetcher::OpenOutput(Exchange &X, int *Code) {
  if (X.OutOpened) return X.Out.IsOpen();
  X.OutOpened = true;
  std::string Path;
  if (X.Index < Options_.OutputFiles.size()) {
    Path = Options_.OutputFiles[X.Index];
  } else if (Options_.RemoteName) {
    Path = RemoteNameOf(X.Url.Text);
    if (Path.empty()) {
      *Code = Say(X.Url.Text, "the URL names no file for -O", kExitOther);
      return false;
    }
  }
  if (!X.Out.Open(Path)) {
    *Code = Say(X.Url.Text, X.Out.Failure(), kExitWrite);
    return false;
  }
  return true;
}

// The header call, with the interim responses before the final one skipped (and printed for
// -i, as curl does). A kept-alive connection that the server closed before answering asks for
// a retry instead of failing.
int Fetcher::ReadHead(Exchange &X, EFI_HTTP_TOKEN &Token, EFI_HTTP_MESSAGE &Message,
                      EFI_HTTP_RESPONSE_DATA &Data, ResponseHead *Head, bool *Retry,
                      EFI_STATUS *FirstBodyRead) {
  *Retry = false;
  *FirstBodyRead = EFI_SUCCESS;
  bool SawInterim = false;
  for (;;) {
    *Head = {};
    Data = {};
    Message = {};
    Message.Data.Response = &Data;
    Message.Body = Buffer_.data();
    Message.BodyLength = Buffer_.size();
    Token.Status = EFI_NOT_READY;
    EFI_STATUS Status = Http_->Response(Http_, &Token);
    if (!EFI_ERROR(Status)) Status = WaitToken(&Token);
    // The header array is ours on every path, a failed body receive included.
    TakeResponseFields(Bs_, &Message, Head);
    // Fields that came with a failure: the header block was read, and the body receive that
    // the call went on with failed. That is the body's failure, not the head's.
    if (EFI_ERROR(Status) && Status != EFI_HTTP_ERROR && !Head->Fields.empty()) {
      *FirstBodyRead = Status;
      Status = EFI_SUCCESS;
      Message.BodyLength = 0;
    }
    if (EFI_ERROR(Status) && Status != EFI_HTTP_ERROR) {
      Trace("token response %s %s\n", X.Url.Text.c_str(), StatusName(Status).c_str());
      if (Deadline_.Passed()) return TimedOut(X);
      if (!SawInterim && MayRetry(X, Status)) {
        *Retry = true;
        return kExitOk;
      }
      const int Code = Status == EFI_TIMEOUT      ? kExitTimeout
                       : IsConnectionLoss(Status) ? kExitConnectionLost
                                                  : kExitOther;
      return Fail(X, Phase::ResponseHead, Status, Code);
    }
    Head->Code = Data.StatusCode;
    Head->Status = StatusCodeNumber(Data.StatusCode);
    if (X.StartTransfer == 0) X.StartTransfer = SecondsSince(X.Started, Clock::now());
    Trace("token response %s %s HTTP %u\n", X.Url.Text.c_str(), StatusName(Status).c_str(),
          Head->Status);
    if (Options_.Verbose) {
      std::string Lines = "< HTTP " + std::to_string(Head->Status) + "\n";
      for (const auto &[Name, Value] : Head->Fields) Lines += "< " + Name + ": " + Value + "\n";
      Verbose("%s<\n", Lines.c_str());
    }
    if (!Head->IsInterim() || EFI_ERROR(*FirstBodyRead)) return kExitOk;
    SawInterim = true;
    if (Options_.IncludeHeaders) {
      int Code = kExitOk;
      if (!OpenOutput(X, &Code)) return Code;
      const std::string Block = Head->Block();
      if (!X.Out.Write(Block.data(), Block.size()))
        return Say(X.Url.Text, X.Out.Failure(), kExitWrite);
    }
  }
}

int Fetcher::FollowRedirect(Exchange &X, const ResponseHead &Head, const std::string &Location) {
  if (X.Redirects >= kMaxRedirects) {
    return Say(X.Url.Text, "more than " + std::to_string(kMaxRedirects) + " redirects", kExitOther);
  }
  const std::string Target = ResolveReference(X.Url.Text, Location);
  CheckedUrl Next;
  std::string Why;
  switch (CheckUrl(Target, &Next, &Why)) {
    case UrlVerdict::Usable:
      break;
    case UrlVerdict::UnsupportedScheme:
      return Say(X.Url.Text, "redirect to " + ShortUrl(Target) + " refused: " + Why, kExitOther);
    case UrlVerdict::Malformed:
      return Say(X.Url.Text, "redirect to " + ShortUrl(Target) + " refused: " + Why, kExitRefused);
  }
  X.Redirects++;
  X.Url = Next;
  X.Retried = false;
  // A 303, and a 301 or 302 answering a POST, are followed with GET.
  if ((Head.Status == 303 && X.Method != HttpMethodHead) ||
      ((Head.Status == 301 || Head.Status == 302) && X.Method == HttpMethodPost)) {
    X.Method = HttpMethodGet;
    X.Body.clear();
  }
  return kExitOk;
}

// Reads one response to its end. Sets *Then to Follow when a redirect is to be followed (X.Url
// is its target then), to Retry when the request is to be sent again.
int Fetcher::ReceiveResponse(Exchange &X, Next *Then) {
  *Then = Next::Done;
  // One body buffer for every exchange: zeroing a fresh megabyte for each of many small
  // responses cost more than receiving them.
  if (Buffer_.size() != Options_.BufferBytes) Buffer_.resize(Options_.BufferBytes);
  EFI_HTTP_RESPONSE_DATA Data{};
  EFI_HTTP_MESSAGE Message{};
  EFI_HTTP_TOKEN Token{};
  Token.Message = &Message;
  if (EFI_ERROR(Bs_->CreateEvent(0, 0, nullptr, nullptr, &Token.Event))) {
    return Fail(X, Phase::ResponseHead, EFI_OUT_OF_RESOURCES, kExitOther);
  }
  struct EventCloser {
    EFI_BOOT_SERVICES *Bs;
    EFI_EVENT Event;
    ~EventCloser() { Bs->CloseEvent(Event); }
  } CloseEvent{Bs_, Token.Event};

  ResponseHead Head;
  bool Retry = false;
  EFI_STATUS FirstBodyRead = EFI_SUCCESS;
  int Code = ReadHead(X, Token, Message, Data, &Head, &Retry, &FirstBodyRead);
  if (Code != kExitOk) return Code;
  if (Retry) {
    *Then = Next::Retry;
    return kExitOk;
  }
  X.Result.Url = X.Url.Text;
  X.Result.Status = Head.Status;

  std::optional<uint64_t> Length;
  const BodyFraming Framing = FramingOf(Head, X.Method, &Length);
  // The driver hands chunked bodies over as they travel; the toolkit's body parser takes the
  // framing off before the bytes reach the output.
  BodySink Sink;
  MessageParser *Dechunker = nullptr;
  struct ParserFree {
    MessageParser *&Parser;
    ~ParserFree() { FreePool(Parser); }
  } FreeDechunker{Dechunker};
  if (Framing == BodyFraming::Chunked) {
    EFI_HTTP_HEADER Coding = {const_cast<CHAR8 *>("Transfer-Encoding"),
                              const_cast<CHAR8 *>("chunked")};
    const EFI_STATUS Status =
        CreateMessageParser(X.Method, Head.Code, 1, &Coding, WriteBodyData, &Sink, &Dechunker);
    // Writing the framing as if it were the body would corrupt the output.
    if (EFI_ERROR(Status)) return Fail(X, Phase::Body, Status, kExitOther);
  }

  const std::string *Location = Head.Field("Location");
  const bool Follow = Options_.FollowRedirects && IsRedirect(Head.Status) && Location != nullptr &&
                      !Location->empty();
  const bool Failed = Options_.FailOnError && Head.Status >= 400;
  OutputFile *Out = nullptr;
  if (!Failed && (!Follow || Options_.IncludeHeaders)) {
    if (!OpenOutput(X, &Code)) return Code;
    if (Options_.IncludeHeaders || Options_.Head) {
      const std::string Block = Head.Block();
      if (!X.Out.Write(Block.data(), Block.size()))
        return Say(X.Url.Text, X.Out.Failure(), kExitWrite);
    }
    if (!Follow) Out = &X.Out;
  }
  // No meter across a body that goes to the terminal.
  if (Out != nullptr) Meter_.Begin(Length, RemoteNameOf(X.Url.Text), !X.Out.IsTerminal());
  Sink.Out = Out;
  Sink.Meter = &Meter_;
  bool Malformed = false;
  uint64_t Received = 0;
  auto Write = [&](UINTN Bytes) {
    if (Bytes == 0) return;
    Received += Bytes;
    if (Dechunker != nullptr) {
      if (EFI_ERROR(FeedBodyParser(Dechunker, Bytes, reinterpret_cast<CHAR8 *>(Buffer_.data())))) {
        Malformed = !Sink.WriteFailed;
      }
      return;
    }
    if (Out == nullptr) return;
    if (!Out->Write(Buffer_.data(), Bytes)) {
      Sink.WriteFailed = true;
      return;
    }
    Meter_.Advance(Bytes);
  };
  Write(Message.BodyLength);
  // Body pieces until the driver reports the end with an empty piece.
  EFI_STATUS Lost = EFI_SUCCESS;
  unsigned Pieces = Message.BodyLength != 0 ? 1 : 0;
  if (EFI_ERROR(FirstBodyRead) &&
      (Framing != BodyFraming::UntilClose || FirstBodyRead != EFI_CONNECTION_FIN)) {
    Lost = FirstBodyRead;
  }
  while (!Sink.WriteFailed && !Malformed && FirstBodyRead == EFI_SUCCESS) {
    Message = {};
    Message.Body = Buffer_.data();
    Message.BodyLength = Buffer_.size();
    Token.Status = EFI_NOT_READY;
    EFI_STATUS Status = Http_->Response(Http_, &Token);
    if (!EFI_ERROR(Status)) Status = WaitToken(&Token);
    TakeResponseFields(Bs_, &Message, nullptr);
    if (EFI_ERROR(Status) && Status != EFI_HTTP_ERROR) {
      Trace("token body %s %s after %llu bytes\n", X.Url.Text.c_str(), StatusName(Status).c_str(),
            static_cast<unsigned long long>(Received));
      // Without a length or chunks the close is the body's end (RFC 9112 section 6.3).
      if (Framing != BodyFraming::UntilClose || Status != EFI_CONNECTION_FIN) Lost = Status;
      break;
    }
    if (Message.BodyLength == 0) {
      Trace("token body %s %s end of body: %llu bytes in %u pieces\n", X.Url.Text.c_str(),
            StatusName(Status).c_str(), static_cast<unsigned long long>(Received), Pieces);
      break;
    }
    Pieces++;
    Trace("token body %s %s piece of %llu bytes (%llu so far)\n", X.Url.Text.c_str(),
          StatusName(Status).c_str(), static_cast<unsigned long long>(Message.BodyLength),
          static_cast<unsigned long long>(Received + Message.BodyLength));
    Write(Message.BodyLength);
  }
  if (Out != nullptr) Meter_.End();
  X.Result.Bytes = Dechunker != nullptr ? Sink.Bytes : Received;
  if (Lost == EFI_SUCCESS && !Sink.WriteFailed && !Malformed) {
    Milestone("Body done: %llu bytes", static_cast<unsigned long long>(X.Result.Bytes));
  }
  X.Result.Seconds = std::chrono::duration<double>(Clock::now() - X.Started).count();
  if (Sink.WriteFailed) return Say(X.Url.Text, X.Out.Failure(), kExitWrite);
  if (Malformed) return Say(X.Url.Text, "the chunked body is malformed", kExitOther);
  if (Lost != EFI_SUCCESS && Deadline_.Passed()) return TimedOut(X);
  if (Lost != EFI_SUCCESS) {
    std::string Text = "the body ended early: ";
    if (Framing == BodyFraming::Length && Length) {
      Text += std::to_string(Received) + " of " + std::to_string(*Length) + " bytes came";
    } else {
      Text += std::to_string(X.Result.Bytes) + " bytes came" +
              (Framing == BodyFraming::Chunked ? ", and not the last chunk" : "");
    }
    const int LostCode = Lost == EFI_TIMEOUT ? kExitTimeout : kExitConnectionLost;
    return Say(X.Url.Text,
               Text + " (" + StatusName(Lost) + ": " + ResponseStatusMeaning(Lost) + ")", LostCode);
  }
  Results_.push_back(X.Result);

  if (Failed) {
    return Say(X.Url.Text,
               StatusName(EFI_HTTP_ERROR) + " (" + StatusMeaning(EFI_HTTP_ERROR) + ": " +
                   std::to_string(Head.Status) + ")",
               kExitHttpError);
  }
  if (Follow) {
    Code = FollowRedirect(X, Head, *Location);
    if (Code == kExitOk) *Then = Next::Follow;
    return Code;
  }
  return kExitOk;
}

// The output is closed (and checked) once the URL is done, whatever the outcome; then -w.
int Fetcher::FinishExchange(Exchange &X, int Code) {
  Deadline_.Disarm();
  if (X.Out.IsOpen() && !X.Out.Close() && Code == kExitOk) {
    Code = Say(X.Url.Text, X.Out.Failure(), kExitWrite);
  }
  if (Options_.WriteOut) WriteOut(X, Code, &Code);
  return Code;
}

void Fetcher::WriteOut(const Exchange &X, int Code, int *Result) {
  TransferFacts Facts;
  Facts.HttpCode = X.Result.Status;
  Facts.SizeDownload = X.Result.Bytes;
  Facts.TimeNameLookup = X.NameLookup;
  Facts.TimeConnect = X.Connect;
  Facts.TimeAppConnect = X.AppConnect;
  Facts.TimeStartTransfer = X.StartTransfer;
  Facts.TimeTotal = SecondsSince(X.Started, Clock::now());
  Facts.Url = X.Given;
  Facts.UrlEffective = X.Url.Text.empty() ? X.Given : X.Url.Text;
  Facts.ExitCode = Code;
  Facts.NumRedirects = X.Redirects;
  if (X.Remote) {
    Facts.RemoteIp = X.Remote->Address;
    Facts.RemotePort = X.Remote->Port;
  }
  std::vector<std::string> Unknown;
  const std::string Text = ExpandWriteOut(*Options_.WriteOut, Facts, &Unknown);
  if (!Unknown.empty() && !WarnedWriteOut_) {
    WarnedWriteOut_ = true;
    for (const std::string &Name : Unknown) {
      std::fprintf(stderr, "quilvane: -w: unknown variable %%{%s}\n", Name.c_str());
    }
  }
  OutputFile Out;
  if (!Out.Open("-") || !Out.Write(Text.data(), Text.size()) || !Out.Close()) {
    const int Failed = Say(X.Url.Text, Out.Failure(), kExitWrite);
    if (*Result == kExitOk) *Result = Failed;
  }
}

int Fetcher::FetchOne(size_t Index) {
  Exchange X;
  int Code = kExitOk;
  X.Started = Clock::now();
  if (!PrepareExchange(Index, &X, &Code)) return Options_.WriteOut ? FinishExchange(X, Code) : Code;
  for (;;) {
    Code = SendRequest(X);
    if (Code != kExitOk) break;
    bool Retry = false;
    Code = WaitRequest(X, &Retry);
    Next Then = Next::Done;
    if (Code == kExitOk && !Retry) Code = ReceiveResponse(X, &Then);
    if (Code != kExitOk) break;
    if (Retry || Then == Next::Retry) {
      // Sent again once, on a new connection: the failed response made the driver drop the
      // old one.
      Trace("retry %s on a new connection\n", X.Url.Text.c_str());
      Milestone("The kept-alive connection closed without an answer: sending again");
      X.Retried = true;
      continue;
    }
    if (Then != Next::Follow) break;
    Milestone("Following the redirect to %s", ShortUrl(X.Url.Text).c_str());
  }
  return FinishExchange(X, Code);
}

int Fetcher::Sequential() {
  int Last = kExitOk;
  for (size_t I = 0; I < Options_.Urls.size(); I++) {
    const int Code = FetchOne(I);
    if (Code == kExitOk) continue;
    Last = Code;
    if (Options_.FailEarly) break;
  }
  return Last;
}

int Fetcher::Pipelined() {
  std::vector<std::unique_ptr<Exchange>> All;
  int Last = kExitOk;
  for (size_t I = 0; I < Options_.Urls.size(); I++) {
    auto X = std::make_unique<Exchange>();
    int Code = kExitOk;
    if (!PrepareExchange(I, X.get(), &Code)) {
      Last = Code;
      if (Options_.FailEarly) return Last;
      continue;
    }
    All.push_back(std::move(X));
  }
  for (auto &X : All) {
    X->Started = Clock::now();
    const int Code = SendRequest(*X);
    if (Code != kExitOk) return Code;
  }
  for (auto &X : All) {
    bool Retry = false;
    const int Code = WaitRequest(*X, &Retry);
    if (Code != kExitOk) return Code;
  }
  for (auto &X : All) {
    // Redirects are not followed inside a pipeline, nor requests sent again: its responses are
    // read as they come.
    Next Then = Next::Done;
    const int Code = FinishExchange(*X, ReceiveResponse(*X, &Then));
    if (Code != kExitOk) {
      Last = Code;
      if (Options_.FailEarly) break;
    }
  }
  return Last;
}

bool Fetcher::PrepareExchange(size_t Index, Exchange *XPtr, int *Code) {
  auto &X = *XPtr;
  X.Index = Index;
  X.Given = Options_.Urls[Index];
  std::string Why;
  switch (CheckUrl(X.Given, &X.Url, &Why)) {
    case UrlVerdict::Usable:
      break;
    case UrlVerdict::UnsupportedScheme:
      *Code = Say(X.Given, Why, kExitOther);
      return false;
    case UrlVerdict::Malformed:
      *Code = Say(X.Given, Why, kExitRefused);
      return false;
  }
  X.FirstAuthority = X.Url.Authority;
  if (Options_.Data) X.Body = *Options_.Data;
  if (Options_.UploadFile) {
    std::ifstream File(*Options_.UploadFile, std::ios::binary);
    if (!File) {
      *Code = Say(X.Given, "cannot read " + *Options_.UploadFile, kExitRefused);
      return false;
    }
    X.Body.assign(std::istreambuf_iterator<char>(File), {});
  }
  X.Method = Options_.Head               ? HttpMethodHead
             : Options_.Data.has_value() ? HttpMethodPost
             : Options_.UploadFile       ? HttpMethodPut
                                         : HttpMethodGet;
  if (Options_.Method && !MethodFromName(*Options_.Method, &X.Method)) {
    *Code = Say(X.Given, "method '" + *Options_.Method + "' is not an HTTP method the driver knows",
                kExitRefused);
    return false;
  }
  return true;
}

}  // namespace quilvane::tools
