#include "tools/fetcher.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/memory.h"
#include "message/body_parser.h"
#include "platform/guids.h"
#include "tools/caller/resume_rules.h"
#include "tools/credentials.h"
#include "tools/fetch_exchange.h"
#include "tools/status_names.h"
#include "tools/version.h"

namespace quilvane::tools {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr uint32_t kDefaultTimeoutMs = kDefaultIoTimeoutMillisec;  // the platform's own default
// Requests of a pipeline made between two polls of the connection.
constexpr size_t kPollEvery = 64;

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

// Methods whose request may be sent again when a kept-alive connection drops it unanswered
// (RFC 9110 section 9.2.2); POST and PATCH never are.
bool IsRetryable(EFI_HTTP_METHOD Method) {
  return Method == HttpMethodGet || Method == HttpMethodHead || Method == HttpMethodPut ||
         Method == HttpMethodDelete;
}

using caller::IsTransientStatus;

bool SameOrigin(const CheckedUrl &A, const CheckedUrl &B) {
  return A.Scheme == B.Scheme && A.Port == B.Port &&
         strcasecmp(A.Host.c_str(), B.Host.c_str()) == 0;
}

// Retry-After in seconds (a date is not one a lab server sends; it is taken as absent).
std::optional<uint64_t> RetryAfterMs(const ResponseHead &Head) {
  const std::string *Value = Head.Field("Retry-After");
  if (Value == nullptr || Value->empty() || Value->size() > 9 ||
      Value->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(*Value) * 1000;
}

std::optional<uint64_t> FileSize(const std::string &Path) {
  struct stat Info {};
  if (stat(Path.c_str(), &Info) != 0 || !S_ISREG(Info.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(Info.st_size);
}

std::string PartialOf(const std::string &Path) { return Path + ".part"; }
std::string ValidatorOf(const std::string &Path) { return Path + ".part.validator"; }

// The length of one second of retry waiting, in milliseconds. Tests alone set it (small), so
// that the doubling waits are checked without being waited for.
uint64_t RetrySecondMs() {
  const char *Text = std::getenv("QUILVANE_TEST_RETRY_SECOND_MS");
  if (Text == nullptr || *Text == '\0') return 1000;
  return std::max<uint64_t>(std::strtoull(Text, nullptr, 10), 1);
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
  // The time is only looked at while nothing moves: a wait that makes progress is no stall,
  // and reading the clock on every turn cost as much as a small response's parsing. The
  // deadline's timer fires inside the polls and cancels the waits, so a moving wait still ends
  // on time.
  std::optional<Clock::time_point> Start;
  while (Bs_->CheckEvent(Token->Event) == EFI_NOT_READY) {
    if (Http_->Poll(Http_) == EFI_SUCCESS && !Deadline_.Fired()) continue;
    const auto Now = Clock::now();
    if (!Start) Start = Now;
    if (Now - *Start > Limit || Deadline_.Passed()) {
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
  int Code = Options_.Pipeline ? Pipelined() : Sequential();
  // What is still gathered for standard output, of the last URLs that wrote to it.
  if (!Stdout_.Close()) {
    const int Failed = Say(StdoutUrl_, Stdout_.Failure(), kExitWrite);
    if (Code == kExitOk) Code = Failed;
  }
  if (Configured_) Http_->Configure(Http_, nullptr);
  Configured_ = false;
  return Code;
}

std::shared_ptr<const std::u16string> Fetcher::WideUrlOf(const std::string &Url) {
  if (LastWideUrl_ == nullptr ||
      !std::equal(Url.begin(), Url.end(), LastWideUrl_->begin(), LastWideUrl_->end())) {
    LastWideUrl_ = std::make_shared<const std::u16string>(Url.begin(), Url.end());
  }
  return LastWideUrl_;
}

int Fetcher::SendRequest(Exchange &X) {
  const bool Ipv6 = Options_.Ipv6 || X.Url->HostIsIpv6;
  if (Options_.Ipv6 && X.Url->HostIsIpv4) {
    return Say(X.Url->Text, "-6 asks for IPv6, and " + X.Url->Host + " is an IPv4 address",
               kExitRefused);
  }
  int Code = UseFamily(Ipv6);
  if (Code != kExitOk) return Code;

  X.WideUrl = WideUrlOf(X.Url->Text);
  const bool SaysLength = !X.Body.empty() || X.Method == HttpMethodPost ||
                          X.Method == HttpMethodPut || X.Method == HttpMethodPatch;
  X.Fields = &HeaderSetFor(X, SaysLength ? std::to_string(X.Body.size()) : "");

  // The driver only reads the URL's text.
  X.RequestData = {X.Method, const_cast<char16_t *>(X.WideUrl->data())};
  X.RequestMessage = {};
  X.RequestMessage.Data.Request = &X.RequestData;
  X.RequestMessage.HeaderCount = X.Fields->Headers.size();
  // The driver only reads the fields: the requests in flight share them.
  X.RequestMessage.Headers = const_cast<EFI_HTTP_HEADER *>(X.Fields->Headers.data());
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
  if (Platform_.ResolveFor) Platform_.ResolveFor(X.Url->Host, X.Url->Port);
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
                        RequestTargetOf(X.Url->Text) + " HTTP/1.1\n";
    for (size_t I = 0; I < X.Fields->Names.size(); I++) {
      const std::string &Value = X.Fields->Values[I];
      Lines += "> " + X.Fields->Names[I] + ": " +
               (IsSecretField(X.Fields->Names[I]) ? MaskedFieldValue(Value) : Value) + "\n";
    }
    Verbose("%s>\n", Lines.c_str());
  }
  return kExitOk;
}

// The header fields of every request to an authority, made once: the many requests of a
// pipeline share them. Defaults first; a field of -H replaces the default of its name and is
// added otherwise (a second one of a name goes out too). Of several Host fields the first wins.
// A Host, Authorization or Cookie field of -H, and the credentials, go only to the origin of the
// URL they were given with: a redirect elsewhere does not carry them (a redirect URL's own
// credentials aside).
const Fetcher::HeaderSet &Fetcher::HeaderSetFor(const Exchange &X,
                                                const std::string &ContentLength) {
  const bool FirstOrigin = SameOrigin(*X.Url, *X.First);
  std::optional<std::string> Credentials;
  if (X.Url->HasUserInfo && X.Url != X.First) {
    Credentials = X.Url->UserInfo;
  } else if (FirstOrigin) {
    Credentials = X.Credentials;
  }
  const bool Form = Options_.DataIsForm && !X.Body.empty();
  const std::string Key = X.Url->Authority + '\n' + (FirstOrigin ? "1" : "0") + (Form ? "f" : "") +
                          ContentLength + '\n' + X.RangeField + '\n' + X.IfRangeField + '\n' +
                          (Credentials ? "u" + *Credentials : "");
  std::unique_ptr<HeaderSet> &Set = HeaderSets_[Key];
  if (Set != nullptr) return *Set;
  Set = std::make_unique<HeaderSet>();
  std::vector<bool> Replaced;
  auto Default = [&](const std::string &Name, const std::string &Value) {
    Set->Names.push_back(Name);
    Set->Values.push_back(Value);
    Replaced.push_back(false);
  };
  Default("Host", X.Url->Authority);
  if (Credentials) Default("Authorization", BasicAuthorization(*Credentials));
  if (!X.RangeField.empty()) Default("Range", X.RangeField);
  if (!X.IfRangeField.empty()) Default("If-Range", X.IfRangeField);
  Default("User-Agent", std::string("quilvane/") + kQuilvaneVersion);
  Default("Accept", "*/*");
  if (!ContentLength.empty()) Default("Content-Length", ContentLength);
  if (Form) Default("Content-Type", "application/x-www-form-urlencoded");
  const size_t Defaults = Set->Names.size();
  bool HostGiven = false;
  for (const auto &[Name, Value] : Options_.Headers) {
    const bool IsHost = strcasecmp(Name.c_str(), "Host") == 0;
    if (IsHost && (HostGiven || !FirstOrigin)) continue;
    if (!FirstOrigin && IsSecretField(Name)) continue;
    HostGiven |= IsHost;
    size_t I = 0;
    while (I < Defaults && (Replaced[I] || strcasecmp(Set->Names[I].c_str(), Name.c_str()) != 0))
      I++;
    if (I < Defaults) {
      Set->Names[I] = Name;
      Set->Values[I] = Value;
      Replaced[I] = true;
    } else {
      Set->Names.push_back(Name);
      Set->Values.push_back(Value);
    }
  }
  for (size_t I = 0; I < Set->Names.size(); I++) {
    Set->Headers.push_back({Set->Names[I].data(), Set->Values[I].data()});
  }
  return *Set;
}

// The connection is left in the middle of a response: the next request goes on a new one.
void Fetcher::Abandon() {
  if (Configured_) Http_->Configure(Http_, nullptr);
  Configured_ = false;
}

int Fetcher::HttpFailed(const Exchange &X, const ResponseHead &Head) {
  return Say(X.Url->Text,
             StatusName(EFI_HTTP_ERROR) + " (" + StatusMeaning(EFI_HTTP_ERROR) + ": " +
                 (Head.UnnamedError ? std::string("a status the driver cannot name")
                                    : std::to_string(Head.Status)) +
                 ")",
             kExitHttpError);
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
  // The driver is done with the request's text; a retry or a redirect makes it anew.
  X.WideUrl = nullptr;
  X.RequestData.Url = nullptr;
  Trace("token request %s %s\n", X.Url->Text.c_str(), StatusName(Status).c_str());
  if (MayRetry(X, Status)) {
    *Retry = true;
    return kExitOk;
  }
  if (EFI_ERROR(Status)) return RequestFailed(X, Status);
  return kExitOk;
}

// The file the exchange writes to: -o, or -O's name of the URL as given; empty for standard
// output (and for -O when the URL names no file).
std::string Fetcher::OutputPathOf(const Exchange &X) const {
  std::string Path;
  if (X.Index < Options_.OutputFiles.size()) {
    Path = Options_.OutputFiles[X.Index];
  } else if (Options_.RemoteName) {
    Path = RemoteNameOf(X.First->Text);
  }
  return Path == "-" ? "" : Path;
}

bool Fetcher::WritesToFile(const Exchange &X) const { return !OutputPathOf(X).empty(); }

bool Fetcher::OpenOutput(Exchange &X, int *Code) {
  if (X.OutOpened) return X.Out != nullptr;
  X.OutOpened = true;
  const std::string Path = OutputPathOf(X);
  if (Path.empty() && Options_.RemoteName && X.Index >= Options_.OutputFiles.size()) {
    *Code = Say(X.Url->Text, "the URL names no file for -O", kExitOther);
    return false;
  }
  if (Path.empty()) {
    // One for every URL: small bodies are gathered across URLs into larger writes.
    if (!Stdout_.IsOpen()) Stdout_.Open("-");
    StdoutUrl_ = X.Url->Text;
    X.Out = &Stdout_;
    return true;
  }
  // Its own file only now: the exchanges of a pipeline mostly write to standard output.
  X.File = std::make_unique<OutputFile>();
  const bool Opened = X.ResumeFrom > 0 && !X.ResumeBase.empty()
                          ? X.File->OpenContinuing(Path, X.ResumeBase, X.ResumeFrom)
                          : X.File->Open(Path);
  if (!Opened) {
    *Code = Say(X.Url->Text, X.File->Failure(), kExitWrite);
    return false;
  }
  X.Out = X.File.get();
  return true;
}

// A failure of standard output is said once, for the URL being finished (gathered bytes of an
// earlier URL may fail with its writes), and the next URL's writes are tried again, as a new
// output's would be.
void Fetcher::CheckStandardOutput(const std::string &Url, int *Code) {
  if (Stdout_.Failure().empty()) return;
  if (*Code == kExitOk) *Code = Say(Url, Stdout_.Failure(), kExitWrite);
  Stdout_.Open("-");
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
  // With -f or -L the head decides whether the body is wanted at all: the header call asks for
  // no body bytes, so that it never waits for a body that may come late or not at all.
  const bool HeadAlone = Options_.FailOnError || Options_.FollowRedirects;
  for (;;) {
    *Head = {};
    Data = {};
    Message = {};
    Message.Data.Response = &Data;
    Message.Body = HeadAlone ? nullptr : Buffer_.data();
    Message.BodyLength = HeadAlone ? 0 : Buffer_.size();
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
      Trace("token response %s %s\n", X.Url->Text.c_str(), StatusName(Status).c_str());
      if (Deadline_.Passed()) return TimedOut(X);
      if (!SawInterim && MayRetry(X, Status)) {
        *Retry = true;
        return kExitOk;
      }
      // curl 7.88 exits 1 for a reply that is not HTTP ("HTTP/1.1 OK", "ICY 200 OK", HTTP/0.9).
      if (Status == EFI_PROTOCOL_ERROR) {
        return Say(X.Url->Text, "the server's reply is not HTTP (" + StatusName(Status) + ")",
                   kExitOther);
      }
      if (Status == EFI_TIMEOUT) {
        return Say(X.Url->Text,
                   "timed out waiting for the response header: nothing came for " +
                       std::to_string(TimeoutMs_) + " ms (the I/O time-out, --timeout; " +
                       StatusName(Status) + ")",
                   kExitTimeout);
      }
      const int Code = IsConnectionLoss(Status) ? kExitConnectionLost : kExitOther;
      return Fail(X, Phase::ResponseHead, Status, Code);
    }
    Head->Code = Data.StatusCode;
    Head->Status = StatusCodeNumber(Data.StatusCode);
    Head->UnnamedError = Status == EFI_HTTP_ERROR && Head->Status == 0;
    if (X.StartTransfer == 0) X.StartTransfer = SecondsSince(X.Started, Clock::now());
    Trace("token response %s %s HTTP %u\n", X.Url->Text.c_str(), StatusName(Status).c_str(),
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
      if (!X.Out->Write(Block.data(), Block.size()))
        return Say(X.Url->Text, X.Out->Failure(), kExitWrite);
    }
  }
}

int Fetcher::FollowRedirect(Exchange &X, const ResponseHead &Head, const std::string &Location) {
  if (X.Redirects >= kMaxRedirects) {
    return Say(X.Url->Text, "more than " + std::to_string(kMaxRedirects) + " redirects",
               kExitOther);
  }
  const std::string Target = ResolveReference(X.Url->Text, Location);
  CheckedUrl Next;
  std::string Why;
  switch (CheckUrl(Target, &Next, &Why)) {
    case UrlVerdict::Usable:
      break;
    case UrlVerdict::UnsupportedScheme:
      return Say(X.Url->Text, "redirect to " + ShortUrl(Target) + " refused: " + Why, kExitOther);
    case UrlVerdict::Malformed:
      return Say(X.Url->Text, "redirect to " + ShortUrl(Target) + " refused: " + Why, kExitRefused);
  }
  X.Redirects++;
  X.Url = std::make_shared<const CheckedUrl>(std::move(Next));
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
  X.Result.Index = X.Index;
  X.Result.Status = Head.Status;
  // A passing trouble with tries left: its body is not wanted, the next try asks again.
  // The driver's enumeration has no 429: an error status it cannot name that asks to be asked
  // again later (Retry-After belongs to 429 and 503) is taken as one.
  const bool TooMany = Head.UnnamedError && Head.Field("Retry-After") != nullptr;
  if (X.TriesLeft > 0 && (IsTransientStatus(Head.Status) || TooMany) &&
      (IsRetryable(X.Method) || Options_.RetryAllErrors)) {
    X.Transient = true;
    X.RetryAfterMs = RetryAfterMs(Head);
    uint64_t Wait = 0;
    if (MayTryAgain(X, kExitOk, &Wait)) {
      Abandon();
      return kExitOk;
    }
    X.Transient = false;  // no time is left for another try: this answer stands
  }
  if (Options_.ContinueAt) {
    bool Done = false;
    const int Resumed = ResumeAnswered(X, Head, &Done);
    if (Resumed != kExitOk || Done) {
      Abandon();
      Results_.push_back(X.Result);
      return Resumed;
    }
  }
  if (Options_.Range && Head.Status == 200) {
    Warn(X.Url->Text,
         "asked for bytes " + *Options_.Range + ", and the server sent the whole body (HTTP 200)");
  }
  if (Head.Status == 401) {
    const bool Sent = std::any_of(X.Fields->Names.begin(), X.Fields->Names.end(),
                                  [](const std::string &N) { return IsSecretField(N); });
    Warn(X.Url->Text, Sent ? "HTTP 401: the server refused the credentials"
                      : X.Credentials
                          ? "HTTP 401: the credentials are not sent to " + X.Url->Authority +
                                ", another host than the first URL's"
                          : "HTTP 401: the server asks for credentials (-u USER:PASSWORD)");
  }
  if (Head.Status == 200 || Head.Status == 206) {
    const std::string *ETag = Head.Field("ETag");
    const std::string *Modified = Head.Field("Last-Modified");
    // A weak tag may not be an If-Range validator (RFC 9110 section 13.1.5).
    X.Validator = ETag != nullptr && !ETag->starts_with("W/") ? *ETag
                  : Modified != nullptr                       ? *Modified
                                                              : "";
  }

  // The framing as the driver decided it, from the same fields: de-chunked exactly when the
  // driver hands the body over chunked.
  BodySink Sink;
  MessageParser *Parser = nullptr;
  struct ParserFree {
    MessageParser *&Parser;
    ~ParserFree() { FreePool(Parser); }
  } FreeParser{Parser};
  if (const EFI_STATUS Status = CreateBodyParser(Head, X.Method, WriteBodyData, &Sink, &Parser);
      EFI_ERROR(Status)) {
    Abandon();  // where this body ends cannot be told
    return Say(X.Url->Text,
               "where the body ends cannot be told from its fields (" + StatusName(Status) + ")",
               kExitOther);
  }
  std::optional<uint64_t> Length;
  const BodyFraming Framing = FramingOf(*Parser, &Length);
  MessageParser *Dechunker = Framing == BodyFraming::Chunked ? Parser : nullptr;

  const std::string *Location = Head.Field("Location");
  const bool Follow = Options_.FollowRedirects && IsRedirect(Head.Status) && Location != nullptr &&
                      !Location->empty();
  const bool ErrorStatus = Head.Status >= 400 || Head.UnnamedError;
  const bool Failed = Options_.FailOnError && ErrorStatus;
  // -f fails at the header block, without waiting for the error's body. Inside a pipeline the
  // body is read: the responses behind it come after it.
  if (Failed && !Options_.Pipeline) {
    Abandon();
    Results_.push_back(X.Result);
    return HttpFailed(X, Head);
  }
  // An error page never takes the place of a file: the copy there is kept.
  const bool KeepsTarget = ErrorStatus && WritesToFile(X);
  const bool WritesHead = Options_.IncludeHeaders || Options_.Head;
  // A response without a body leaves the output untouched, unless its head is asked for.
  const bool WritesBody = !Follow && !Parser->NoBody && !KeepsTarget;
  OutputFile *Out = nullptr;
  if (!Failed && !KeepsTarget && (WritesHead || WritesBody)) {
    if (!OpenOutput(X, &Code)) return Code;
    if (WritesHead) {
      const std::string Block = Head.Block();
      if (!X.Out->Write(Block.data(), Block.size()))
        return Say(X.Url->Text, X.Out->Failure(), kExitWrite);
    }
    if (WritesBody) Out = X.Out;
  }
  if (KeepsTarget) X.KeepTarget = true;
  // A redirect whose body runs to the close is followed at once, on a new connection.
  if (Follow && Framing == BodyFraming::UntilClose && !Options_.Pipeline) {
    Abandon();
    Results_.push_back(X.Result);
    Code = FollowRedirect(X, Head, *Location);
    if (Code == kExitOk) *Then = Next::Follow;
    return Code;
  }
  // No meter across a body that goes to the terminal.
  if (Out != nullptr) Meter_.Begin(Length, RemoteNameOf(X.Url->Text), !X.Out->IsTerminal());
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
  // Body pieces until the driver reports the end with an empty piece. Without a length or
  // chunks the close is the body's end (RFC 9112 section 6.3); over HTTPS a close_notify ends
  // it with an empty piece, and a bare FIN, which anyone on the path can send, is taken as curl
  // takes it, with a warning.
  EFI_STATUS Lost = EFI_SUCCESS;
  bool EndedByFin = false;
  auto BodyEnded = [&](EFI_STATUS Status) {
    if (Framing == BodyFraming::UntilClose && Status == EFI_CONNECTION_FIN) {
      EndedByFin = true;
    } else {
      Lost = Status;
    }
  };
  unsigned Pieces = Message.BodyLength != 0 ? 1 : 0;
  X.InBody = true;
  if (EFI_ERROR(FirstBodyRead)) BodyEnded(FirstBodyRead);
  while (!Sink.WriteFailed && !Malformed && FirstBodyRead == EFI_SUCCESS) {
    Message = {};
    Message.Body = Buffer_.data();
    Message.BodyLength = Buffer_.size();
    Token.Status = EFI_NOT_READY;
    EFI_STATUS Status = Http_->Response(Http_, &Token);
    if (!EFI_ERROR(Status)) Status = WaitToken(&Token);
    TakeResponseFields(Bs_, &Message, nullptr);
    if (EFI_ERROR(Status) && Status != EFI_HTTP_ERROR) {
      Trace("token body %s %s after %llu bytes\n", X.Url->Text.c_str(), StatusName(Status).c_str(),
            static_cast<unsigned long long>(Received));
      BodyEnded(Status);
      break;
    }
    if (Message.BodyLength == 0) {
      Trace("token body %s %s end of body: %llu bytes in %u pieces\n", X.Url->Text.c_str(),
            StatusName(Status).c_str(), static_cast<unsigned long long>(Received), Pieces);
      break;
    }
    Pieces++;
    Trace("token body %s %s piece of %llu bytes (%llu so far)\n", X.Url->Text.c_str(),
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
  if (Sink.WriteFailed) return Say(X.Url->Text, X.Out->Failure(), kExitWrite);
  if (Malformed) return Say(X.Url->Text, "the chunked body is malformed", kExitOther);
  if (Lost != EFI_SUCCESS && Deadline_.Passed()) return TimedOut(X);
  if (Lost != EFI_SUCCESS) {
    std::string Text = "the body ended early: ";
    if (Framing == BodyFraming::Length && Length) {
      Text += std::to_string(Received) + " of " + std::to_string(*Length) + " bytes came";
    } else {
      Text += std::to_string(X.Result.Bytes) + " bytes came" +
              (Framing == BodyFraming::Chunked ? ", and not the last chunk" : "");
    }
    if (Lost == EFI_TIMEOUT) {
      return Say(X.Url->Text,
                 Text + ": timed out waiting for the body, nothing came for " +
                     std::to_string(TimeoutMs_) + " ms (the I/O time-out, --timeout; " +
                     StatusName(Lost) + ")",
                 kExitTimeout);
    }
    const int LostCode = kExitConnectionLost;
    return Say(X.Url->Text,
               Text + " (" + StatusName(Lost) + ": " + ResponseStatusMeaning(Lost) + ")", LostCode);
  }
  if (EndedByFin && X.Url->Scheme == "https") {
    Warn(X.Url->Text,
         "the body ended at the connection's close without a TLS close_notify, so it "
         "may have been cut short on the way (" +
             std::to_string(X.Result.Bytes) + " bytes came)");
  }
  Results_.push_back(X.Result);

  if (Failed) return HttpFailed(X, Head);
  if (KeepsTarget) {
    Warn(X.Url->Text, "HTTP " + std::to_string(Head.Status) +
                          ": the error page is not written to " + OutputPathOf(X) +
                          ", which is left as it was");
  }
  if (Follow) {
    Code = FollowRedirect(X, Head, *Location);
    if (Code == kExitOk) *Then = Next::Follow;
    return Code;
  }
  return kExitOk;
}

// Once the URL is done its file takes the target's place, when it came whole (and checked);
// after any failure it goes, and the target is left as it was (with -C what came is kept as the
// partial file beside it, with the validator of its first response). Then -w.
int Fetcher::FinishExchange(Exchange &X, int Code, bool Last) {
  Deadline_.Disarm();
  const std::string Path = OutputPathOf(X);
  if (X.File && X.File->IsOpen()) {
    if (Code != kExitOk && Options_.ContinueAt && !X.KeepTarget &&
        X.File->KeepAsPartial(PartialOf(Path))) {
      std::ofstream(ValidatorOf(Path), std::ios::binary | std::ios::trunc) << X.Validator;
      Milestone("Kept %llu bytes in %s for -C -",
                static_cast<unsigned long long>(X.File->Written()), PartialOf(Path).c_str());
    } else if (Code != kExitOk || X.KeepTarget) {
      X.File->Discard();
    } else if (!X.File->Close()) {
      Code = Say(X.Url->Text, X.File->Failure(), kExitWrite);
    }
  }
  // A resume that is done, or that started over, has used up the partial file.
  if (Code == kExitOk && Options_.ContinueAt && !X.KeepTarget && !Path.empty() && !X.Transient) {
    std::remove(PartialOf(Path).c_str());
    std::remove(ValidatorOf(Path).c_str());
  }
  CheckStandardOutput(X.Url->Text, &Code);
  if (Options_.WriteOut && Last) {
    WriteOut(X, Code, &Code);
    CheckStandardOutput(X.Url->Text, &Code);
  }
  return Code;
}

// -C: where the file to continue is, and from which byte. The partial file a failed resume left
// comes first (with the validator of its first response, so that a changed file starts over),
// then the target itself, as curl continues it.
bool Fetcher::PrepareResume(Exchange &X, int *Code) {
  const std::string Path = OutputPathOf(X);
  if (Path.empty() && *Options_.ContinueAt < 0) {
    *Code = Say(GivenUrl(X), "-C - continues a file: give -o FILE or -O", kExitUsage);
    return false;
  }
  uint64_t Have = 0;
  if (!Path.empty()) {
    if (const auto Partial = FileSize(PartialOf(Path))) {
      X.ResumeBase = PartialOf(Path);
      X.ResumeFromPartial = true;
      Have = *Partial;
      std::ifstream In(ValidatorOf(Path), std::ios::binary);
      std::getline(In, X.IfRangeField);
    } else if (const auto Whole = FileSize(Path)) {
      X.ResumeBase = Path;
      Have = *Whole;
    }
  }
  X.ResumeFrom = *Options_.ContinueAt < 0 ? Have : static_cast<uint64_t>(*Options_.ContinueAt);
  if (!X.ResumeBase.empty() && X.ResumeFrom > Have) {
    *Code = Say(GivenUrl(X),
                "-C " + std::to_string(X.ResumeFrom) + " is past the end of " + X.ResumeBase +
                    " (" + std::to_string(Have) + " bytes)",
                kExitRangeError);
    return false;
  }
  if (X.ResumeFrom == 0) {
    X.IfRangeField.clear();
    return true;
  }
  X.RangeField = "bytes=" + std::to_string(X.ResumeFrom) + "-";
  return true;
}

// The answer to a resume: a 206 from the byte asked for continues the file; a 200 (the file
// changed, or the server sends no ranges) starts it over; a 416 says the file is complete when
// the size it gives is what is there already. *Done: nothing more is to be read or written.
int Fetcher::ResumeAnswered(Exchange &X, const ResponseHead &Head, bool *Done) {
  *Done = false;
  if (X.ResumeFrom == 0) return kExitOk;
  const std::string *Range = Head.Field("Content-Range");
  switch (
      caller::JudgeResume(Head.Status, X.ResumeFrom, Range != nullptr ? Range->c_str() : nullptr)) {
    case caller::ResumeContinue:
    case caller::ResumeOther:
      return kExitOk;
    case caller::ResumeRefused:
      return Say(X.Url->Text,
                 "cannot resume at byte " + std::to_string(X.ResumeFrom) +
                     ": the server sent HTTP " + std::to_string(Head.Status) + " with " +
                     (Range != nullptr ? "Content-Range: " + *Range : "no Content-Range"),
                 kExitRangeError);
    case caller::ResumeStartOver:
      Warn(X.Url->Text, X.IfRangeField.empty()
                            ? "the server sent the whole file (HTTP 200): starting over"
                            : "the file changed on the server since " + X.ResumeBase +
                                  " began (HTTP 200): starting over");
      X.ResumeFrom = 0;
      X.ResumeBase.clear();
      return kExitOk;
    case caller::ResumeComplete:
      break;
  }
  // Complete already, as curl takes it: a partial file takes the target's place.
  *Done = true;
  const std::string Path = OutputPathOf(X);
  if (X.ResumeFromPartial && std::rename(X.ResumeBase.c_str(), Path.c_str()) != 0) {
    return Say(X.Url->Text, "cannot write " + Path, kExitWrite);
  }
  Milestone("The file is complete already (%llu bytes)",
            static_cast<unsigned long long>(X.ResumeFrom));
  return kExitOk;
}

// Whether a failed try is tried again, and after how long: transient failures (and any with
// --retry-all-errors) while tries are left and --retry-max-time has not passed.
bool Fetcher::MayTryAgain(const Exchange &X, int Code, uint64_t *WaitMs) const {
  const Clock::time_point Began = X.TriesBegan;
  const uint32_t Try = X.Try;
  if (X.TriesLeft == 0) return false;
  if (!X.Transient) {
    if (Code == kExitOk || Code == kExitUsage) return false;
    const bool Transient =
        Code == kExitTimeout || Code == kExitNoConnection || Code == kExitConnectionLost;
    if (!Options_.RetryAllErrors && !(Transient && IsRetryable(X.Method))) return false;
  }
  const uint64_t Second = RetrySecondMs();
  uint64_t Wait = Options_.RetryDelayMs ? *Options_.RetryDelayMs
                                        : std::min<uint64_t>(1000ull << std::min(Try, 20u), 600000);
  if (X.RetryAfterMs) Wait = *X.RetryAfterMs;
  *WaitMs = Wait;
  if (Options_.RetryMaxTimeMs) {
    // In the retry clock's milliseconds, which a test may make short.
    const auto Elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Began);
    if (static_cast<uint64_t>(Elapsed.count()) * 1000 / Second + Wait > *Options_.RetryMaxTimeMs)
      return false;
  }
  return true;
}

int Fetcher::FetchOne(size_t Index) {
  const Clock::time_point Began = Clock::now();
  for (uint32_t Try = 0;; Try++) {
    Exchange X;
    int Code = kExitOk;
    X.Started = Clock::now();
    X.TriesLeft = Options_.Retries - std::min(Try, Options_.Retries);
    X.Try = Try;
    X.TriesBegan = Began;
    Timed_ = &X;
    if (!PrepareExchange(Index, nullptr, &X, &Code)) {
      Timed_ = nullptr;
      return Options_.WriteOut ? FinishExchange(X, Code) : Code;
    }
    if (Try > 0) Milestone("Try %u of %u", Try + 1, Options_.Retries + 1);
    Code = Exchanges(X);
    uint64_t WaitMs = 0;
    if (!MayTryAgain(X, Code, &WaitMs)) {
      Code = FinishExchange(X, Code);
      Timed_ = nullptr;
      return Code;
    }
    FinishExchange(X, Code, false);
    Timed_ = nullptr;
    char Text[160];
    std::snprintf(Text, sizeof Text, "%s: trying again in %g s (%u %s left)",
                  X.Transient
                      ? (X.Result.Status != 0 ? "HTTP " + std::to_string(X.Result.Status)
                                              : std::string("an error status asking for later"))
                            .c_str()
                      : ("exit " + std::to_string(Code)).c_str(),
                  WaitMs / 1000.0, X.TriesLeft, X.TriesLeft == 1 ? "try" : "tries");
    Warn(X.Url->Text, Text);
    std::this_thread::sleep_for(std::chrono::milliseconds(WaitMs * RetrySecondMs() / 1000));
  }
}

// One try of a URL: its requests and responses, redirects and a request sent again on a new
// connection included.
int Fetcher::Exchanges(Exchange &X) {
  int Code = kExitOk;
  for (;;) {
    Code = SendRequest(X);
    if (Code != kExitOk) break;
    bool Retry = false;
    Code = WaitRequest(X, &Retry);
    Next Then = Next::Done;
    if (Code == kExitOk && !Retry) Code = ReceiveResponse(X, &Then);
    if (Code != kExitOk || X.Transient) break;
    if (Retry || Then == Next::Retry) {
      // Sent again once, on a new connection: the failed response made the driver drop the
      // old one.
      Trace("retry %s on a new connection\n", X.Url->Text.c_str());
      Milestone("The kept-alive connection closed without an answer: sending again");
      X.Retried = true;
      continue;
    }
    if (Then != Next::Follow) break;
    Milestone("Following the redirect to %s", ShortUrl(X.Url->Text).c_str());
  }
  return Code;
}

int Fetcher::Sequential() {
  // The status of the last URL fetched, as curl's: a failure before it is said, not returned.
  int Last = kExitOk;
  for (size_t I = 0; I < Options_.Urls.size(); I++) {
    Last = FetchOne(I);
    if (Last != kExitOk && Options_.FailEarly) break;
  }
  return Last;
}

int Fetcher::Pipelined() {
  std::vector<std::unique_ptr<Exchange>> All;
  std::vector<int> Codes(Options_.Urls.size(), kExitOk);  // by the URL's index
  for (size_t I = 0; I < Options_.Urls.size(); I++) {
    auto X = std::make_unique<Exchange>();
    int Code = kExitOk;
    if (!PrepareExchange(I, All.empty() ? nullptr : All.back().get(), X.get(), &Code)) {
      Codes[I] = Code;
      if (Options_.FailEarly) return Code;
      continue;
    }
    All.push_back(std::move(X));
  }
  // The server may close the connection after any response: the requests behind it, left
  // unanswered, go again as a pipeline of their own on a new connection. The first request of
  // such a round is never sent a third time, so every round answers one more or fails.
  size_t From = 0;
  while (From < All.size()) {
    for (size_t I = From; I < All.size(); I++) {
      if (All[I]->Started == Clock::time_point{}) All[I]->Started = Clock::now();
      const int Code = SendRequest(*All[I]);
      if (Code != kExitOk) return Code;
      // The connection gets a turn now and then: the requests made so far go out, and the
      // server works on them, while the rest are being made.
      if ((I - From) % kPollEvery == kPollEvery - 1) Http_->Poll(Http_);
    }
    size_t Again = All.size();  // the first request to send again
    for (size_t I = From; I < All.size(); I++) {
      bool Retry = false;
      const int Code = WaitRequest(*All[I], &Retry);
      if (Code != kExitOk) return Code;
      if (Retry && Again == All.size()) Again = I;
    }
    for (size_t I = From; I < Again; I++) {
      Exchange &X = *All[I];
      // Redirects are not followed inside a pipeline: its responses are read as they come.
      Next Then = Next::Done;
      Timed_ = &X;
      const int Response = ReceiveResponse(X, &Then);
      Timed_ = nullptr;
      if (Then == Next::Retry) {
        Again = I;
        break;
      }
      const int Code = FinishExchange(X, Response);
      Codes[X.Index] = Code;
      if (Code != kExitOk && Options_.FailEarly) return Code;
    }
    if (Again == All.size()) break;
    Trace("retry %s and the %zu requests behind it on a new connection\n",
          All[Again]->Url->Text.c_str(), All.size() - Again - 1);
    Milestone("The connection closed with %zu requests unanswered: sending them again",
              All.size() - Again);
    All[Again]->Retried = true;
    From = Again;
  }
  return Codes.empty() ? kExitOk : Codes.back();
}

const std::string &Fetcher::GivenUrl(const Exchange &X) const { return Options_.Urls[X.Index]; }

bool Fetcher::PrepareExchange(size_t Index, const Exchange *Previous, Exchange *XPtr, int *Code) {
  auto &X = *XPtr;
  X.Index = Index;
  if (Previous != nullptr && GivenUrl(*Previous) == GivenUrl(X)) {
    X.Url = Previous->First;
  } else {
    CheckedUrl Checked;
    std::string Why;
    const UrlVerdict Verdict = CheckUrl(GivenUrl(X), &Checked, &Why);
    X.Url = std::make_shared<const CheckedUrl>(std::move(Checked));
    switch (Verdict) {
      case UrlVerdict::Usable:
        break;
      case UrlVerdict::UnsupportedScheme:
        *Code = Say(GivenUrl(X), Why, kExitOther);
        return false;
      case UrlVerdict::Malformed:
        *Code = Say(GivenUrl(X), Why, kExitRefused);
        return false;
    }
  }
  if (Options_.DataInQuery && Options_.Data) {
    // -G: the data joins the query, before any fragment.
    std::string Text = X.Url->Text;
    const size_t Fragment = std::min(Text.find('#'), Text.size());
    Text.insert(Fragment, (Text.substr(0, Fragment).find('?') == std::string::npos ? "?" : "&") +
                              *Options_.Data);
    CheckedUrl Checked;
    std::string Why;
    if (CheckUrl(Text, &Checked, &Why) != UrlVerdict::Usable) {
      *Code = Say(GivenUrl(X), "-G: " + Why, kExitRefused);
      return false;
    }
    Checked.UserInfo = X.Url->UserInfo;
    Checked.HasUserInfo = X.Url->HasUserInfo;
    X.Url = std::make_shared<const CheckedUrl>(std::move(Checked));
  }
  X.First = X.Url;
  if (Options_.User) {
    X.Credentials = *Options_.User;
  } else if (X.Url->HasUserInfo) {
    X.Credentials = X.Url->UserInfo;
  }
  if (Options_.Range) X.RangeField = "bytes=" + *Options_.Range;
  if (Options_.ContinueAt && !PrepareResume(X, Code)) return false;
  if (Options_.Data && !Options_.DataInQuery) X.Body = *Options_.Data;
  if (Options_.UploadFile) {
    std::ifstream File(*Options_.UploadFile, std::ios::binary);
    if (!File) {
      *Code = Say(GivenUrl(X), "cannot read " + *Options_.UploadFile, kExitRefused);
      return false;
    }
    X.Body.assign(std::istreambuf_iterator<char>(File), {});
  }
  X.Method = Options_.Head                                        ? HttpMethodHead
             : Options_.Data.has_value() && !Options_.DataInQuery ? HttpMethodPost
             : Options_.UploadFile                                ? HttpMethodPut
                                                                  : HttpMethodGet;
  if (Options_.Method && !MethodFromName(*Options_.Method, &X.Method)) {
    *Code =
        Say(GivenUrl(X), "method '" + *Options_.Method + "' is not an HTTP method the driver knows",
            kExitRefused);
    return false;
  }
  return true;
}

}  // namespace quilvane::tools
