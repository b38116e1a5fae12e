#include "tools/fetcher.h"

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <fstream>
#include <iterator>
#include <optional>

#include "common/memory.h"
#include "message/body_parser.h"
#include "platform/guids.h"
#include "tools/status_names.h"
#include "tools/version.h"

namespace quilvane::tools {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr uint32_t kDefaultTimeoutMs = 5000;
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

// The authority of an absolute URL without its user information: what the Host field carries.
std::string HostFieldOf(const std::string &Url) {
  const size_t Slashes = Url.find("//");
  if (Slashes == std::string::npos) return "";
  const size_t Start = Slashes + 2;
  const size_t End = Url.find_first_of("/?#", Start);
  std::string Authority = Url.substr(Start, End == std::string::npos ? End : End - Start);
  const size_t At = Authority.rfind('@');
  return At == std::string::npos ? Authority : Authority.substr(At + 1);
}

std::string OriginOf(const std::string &Url) {
  const size_t Slashes = Url.find("//");
  if (Slashes == std::string::npos) return Url;
  const size_t End = Url.find_first_of("/?#", Slashes + 2);
  return End == std::string::npos ? Url : Url.substr(0, End);
}

// A Location value made absolute against the URL it answered.
std::string ResolveLocation(const std::string &Base, const std::string &Location) {
  if (Location.find("://") != std::string::npos) return Location;
  if (Location.rfind("//", 0) == 0) return Base.substr(0, Base.find("//")) + Location;
  if (!Location.empty() && Location[0] == '/') return OriginOf(Base) + Location;
  std::string Path = Base.substr(0, Base.find_first_of("?#", OriginOf(Base).size()));
  const size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos || Slash < OriginOf(Base).size())
    return OriginOf(Base) + "/" + Location;
  return Path.substr(0, Slash + 1) + Location;
}

std::string RemoteNameOf(const std::string &Url) {
  const size_t Origin = OriginOf(Url).size();
  std::string Path = Url.substr(Origin);
  Path = Path.substr(0, Path.find_first_of("?#"));
  const size_t Slash = Path.rfind('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

const char *FindField(const EFI_HTTP_HEADER *Headers, UINTN Count, const char *Name) {
  for (UINTN I = 0; I < Count; I++) {
    if (Headers[I].FieldName != nullptr && strcasecmp(Headers[I].FieldName, Name) == 0) {
      return Headers[I].FieldValue;
    }
  }
  return nullptr;
}

// Where the de-chunked body goes.
struct BodySink {
  std::FILE *Out = nullptr;
  OutputBatch *Output = nullptr;
  ProgressMeter *Meter = nullptr;
  uint64_t Bytes = 0;
};

EFI_STATUS WriteBodyData(BodyEvent Event, const CHAR8 *Data, UINT64 Length, VOID *Context) {
  auto *Sink = static_cast<BodySink *>(Context);
  if (Event != BodyEventData || Length == 0) return EFI_SUCCESS;
  Sink->Bytes += Length;
  if (Sink->Out != nullptr) {
    Sink->Output->Write(Sink->Out, Data, Length);
    Sink->Meter->Advance(Length);
  }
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

// One URL's request and response, with the storage the tokens point into.
struct Fetcher::Exchange {
  size_t Index = 0;  // position on the command line, for -o
  std::string Url;
  int Redirects = 0;
  EFI_HTTP_METHOD Method = HttpMethodGet;
  std::u16string WideUrl;  // until the request's transmission is done
  std::string Body;
  EFI_HTTP_REQUEST_DATA RequestData{};
  EFI_HTTP_MESSAGE RequestMessage{};
  EFI_HTTP_TOKEN RequestToken{};
  Clock::time_point Started{};
};

Fetcher::Fetcher(const FetchOptions &Options, EFI_BOOT_SERVICES *Bs, EFI_HTTP_PROTOCOL *Http)
    : Options_(Options),
      Bs_(Bs),
      Http_(Http),
      Observer_(new FetchObserver{{ObserverNotify}, this}),
      Meter_(!Options.Silent && isatty(2)),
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

void Fetcher::OnNotify(HTTP_NOTIFY_EVENT Event, EFI_STATUS Status) {
  Notifications_.emplace_back(Event, Status);
  Trace("notify %s %s\n", NotifyEventName(Event), StatusName(Status).c_str());
}

void Fetcher::Trace(const char *Format, ...) const {
  if (!Options_.Trace) return;
  Output_.Flush();
  va_list Args;
  va_start(Args, Format);
  std::vfprintf(stderr, Format, Args);
  va_end(Args);
}

void Fetcher::Warn(const char *Format, ...) const {
  Output_.Flush();
  va_list Args;
  va_start(Args, Format);
  std::vfprintf(stderr, Format, Args);
  va_end(Args);
}

void Fetcher::CloseOutput(std::FILE *Out) {
  Output_.Flush();
  std::fclose(Out);
}

int Fetcher::Fail(const std::string &Url, EFI_STATUS Status, int Code) {
  Warn("quilvane: %s: %s (%s)\n", Url.c_str(), StatusName(Status).c_str(), StatusMeaning(Status));
  return Code;
}

// Which step of the connection set-up failed tells the exit status apart.
int Fetcher::RequestFailureCode(EFI_STATUS Status, bool Https) const {
  bool Connected = false;
  for (const auto &[Event, EventStatus] : Notifications_) {
    if (Event == HttpNotifyHostLookup && EFI_ERROR(EventStatus)) return kExitNoName;
    if (Event == HttpNotifyTlsHandshake && EFI_ERROR(EventStatus)) return kExitTls;
    if (Event == HttpNotifyTcpConnect) Connected = true;
  }
  for (const auto &[Event, EventStatus] : Notifications_) {
    if (Event == HttpNotifyConnectionSetup && EFI_ERROR(EventStatus)) {
      if (Connected) return kExitNoConnection;
      return Https ? kExitTls : kExitNoConnection;
    }
  }
  if (Status == EFI_TIMEOUT) return kExitTimeout;
  if (Status == EFI_CONNECTION_FIN || Status == EFI_CONNECTION_RESET || Status == EFI_ABORTED) {
    return kExitConnectionLost;
  }
  return Notifications_.empty() ? kExitRefused : kExitOther;
}

EFI_STATUS Fetcher::WaitToken(EFI_HTTP_TOKEN *Token) {
  // The driver bounds its own waits; this bound only keeps a stalled body from hanging us.
  const auto Limit = std::chrono::milliseconds(2ull * TimeoutMs_ + 1000);
  // The time is only looked at while nothing moves: a wait that makes progress is no stall,
  // and reading the clock on every turn cost as much as a small response's parsing.
  std::optional<Clock::time_point> Start;
  while (Bs_->CheckEvent(Token->Event) == EFI_NOT_READY) {
    if (Http_->Poll(Http_) == EFI_SUCCESS) continue;
    const auto Now = Clock::now();
    if (!Start) Start = Now;
    if (Now - *Start > Limit) {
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

int Fetcher::Configure() {
  EFI_HTTPv4_ACCESS_POINT V4{};
  V4.UseDefaultAddress = TRUE;
  EFI_HTTPv6_ACCESS_POINT V6{};
  EFI_HTTP_CONFIG_DATA Config{};
  Config.HttpVersion = HttpVersion11;
  Config.TimeOutMillisec = TimeoutMs_;
  Config.LocalAddressIsIPv6 = Options_.Ipv6 ? TRUE : FALSE;
  if (Options_.Ipv6) {
    Config.AccessPoint.IPv6Node = &V6;
  } else {
    Config.AccessPoint.IPv4Node = &V4;
  }
  const EFI_STATUS Status = Http_->Configure(Http_, &Config);
  if (EFI_ERROR(Status)) return Fail("configure", Status, kExitOther);
  return kExitOk;
}

int Fetcher::Run() {
  int Code = Configure();
  if (Code != kExitOk) return Code;
  Code = Options_.Pipeline ? Pipelined() : Sequential();
  Output_.Flush();
  Http_->Configure(Http_, nullptr);
  return Code;
}

int Fetcher::SendRequest(Exchange &X) {
  X.Started = Clock::now();
  X.WideUrl.clear();
  for (unsigned char C : X.Url) {
    if (C >= 0x80) return Fail(X.Url, EFI_INVALID_PARAMETER, kExitRefused);
    X.WideUrl.push_back(static_cast<char16_t>(C));
  }
  const bool SaysLength = !X.Body.empty() || X.Method == HttpMethodPost ||
                          X.Method == HttpMethodPut || X.Method == HttpMethodPatch;
  const HeaderSet &Fields =
      HeaderSetFor(HostFieldOf(X.Url), SaysLength ? std::to_string(X.Body.size()) : "");

  X.RequestData = {X.Method, X.WideUrl.data()};
  X.RequestMessage = {};
  X.RequestMessage.Data.Request = &X.RequestData;
  X.RequestMessage.HeaderCount = Fields.Headers.size();
  X.RequestMessage.Headers = const_cast<EFI_HTTP_HEADER *>(Fields.Headers.data());
  X.RequestMessage.BodyLength = X.Body.size();
  X.RequestMessage.Body = X.Body.empty() ? nullptr : X.Body.data();
  X.RequestToken = {};
  X.RequestToken.Message = &X.RequestMessage;
  X.RequestToken.Status = EFI_NOT_READY;
  if (X.RequestToken.Event == nullptr &&
      EFI_ERROR(Bs_->CreateEvent(0, 0, nullptr, nullptr, &X.RequestToken.Event))) {
    return Fail(X.Url, EFI_OUT_OF_RESOURCES, kExitOther);
  }
  Notifications_.clear();
  const EFI_STATUS Status = Http_->Request(Http_, &X.RequestToken);
  if (EFI_ERROR(Status)) {
    Bs_->CloseEvent(X.RequestToken.Event);
    X.RequestToken.Event = nullptr;
    return Fail(X.Url, Status, RequestFailureCode(Status, X.Url.rfind("https://", 0) == 0));
  }
  return kExitOk;
}

// The header fields of every request to Host, built once: many requests in flight share them.
const Fetcher::HeaderSet &Fetcher::HeaderSetFor(const std::string &Host,
                                                const std::string &ContentLength) {
  std::unique_ptr<HeaderSet> &Set = HeaderSets_[Host + '\n' + ContentLength];
  if (Set != nullptr) return *Set;
  Set = std::make_unique<HeaderSet>();
  auto SetField = [&](const std::string &Name, const std::string &Value) {
    for (size_t I = 0; I < Set->Names.size(); I++) {
      if (strcasecmp(Set->Names[I].c_str(), Name.c_str()) == 0) {
        Set->Values[I] = Value;
        return;
      }
    }
    Set->Names.push_back(Name);
    Set->Values.push_back(Value);
  };
  SetField("Host", Host);
  SetField("User-Agent", std::string("quilvane/") + kQuilvaneVersion);
  SetField("Accept", "*/*");
  if (!ContentLength.empty()) SetField("Content-Length", ContentLength);
  for (const auto &[Name, Value] : Options_.Headers) SetField(Name, Value);
  for (size_t I = 0; I < Set->Names.size(); I++) {
    Set->Headers.push_back({Set->Names[I].data(), Set->Values[I].data()});
  }
  return *Set;
}

int Fetcher::WaitRequest(Exchange &X) {
  const EFI_STATUS Status = WaitToken(&X.RequestToken);
  Bs_->CloseEvent(X.RequestToken.Event);
  X.RequestToken.Event = nullptr;
  X.WideUrl = std::u16string();  // the driver is done with the request's text
  Trace("token request %s %s\n", X.Url.c_str(), StatusName(Status).c_str());
  if (EFI_ERROR(Status)) return Fail(X.Url, Status, RequestFailureCode(Status, false));
  return kExitOk;
}

std::FILE *Fetcher::OpenOutput(size_t Index, const std::string &Url, bool *Close, int *Code) {
  *Close = false;
  std::string Path;
  if (Index < Options_.OutputFiles.size()) {
    Path = Options_.OutputFiles[Index];
  } else if (Options_.RemoteName) {
    Path = RemoteNameOf(Url);
    if (Path.empty()) {
      Warn("quilvane: %s: the URL names no file for -O\n", Url.c_str());
      *Code = kExitOther;
      return nullptr;
    }
  }
  // Unbuffered in stdio: Output_ gathers small pieces itself and writes a large one straight
  // from the body buffer. A stdio buffer smaller than a piece splits it into two writes; a
  // larger one copies every byte once more.
  if (Path.empty() || Path == "-") {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return stdout;
  }
  std::FILE *File = std::fopen(Path.c_str(), "wb");
  if (File == nullptr) {
    Warn("quilvane: cannot write %s\n", Path.c_str());
    *Code = kExitOther;
    return nullptr;
  }
  std::setvbuf(File, nullptr, _IONBF, 0);
  *Close = true;
  return File;
}

// Reads one response to its end. Sets the result's status; on a redirect that is to be
// followed, leaves the new URL in X.Url and returns -1.
int Fetcher::ReceiveResponse(Exchange &X) {
  // One body buffer for every exchange: zeroing a fresh megabyte for each of many small
  // responses cost more than receiving them.
  if (Buffer_.size() != Options_.BufferBytes) Buffer_.resize(Options_.BufferBytes);
  std::vector<uint8_t> &Buffer = Buffer_;
  EFI_HTTP_RESPONSE_DATA ResponseData{};
  EFI_HTTP_MESSAGE Message{};
  EFI_HTTP_TOKEN Token{};
  Token.Message = &Message;
  if (EFI_ERROR(Bs_->CreateEvent(0, 0, nullptr, nullptr, &Token.Event))) {
    return Fail(X.Url, EFI_OUT_OF_RESOURCES, kExitOther);
  }
  struct EventCloser {
    EFI_BOOT_SERVICES *Bs;
    EFI_EVENT Event;
    ~EventCloser() { Bs->CloseEvent(Event); }
  } CloseEvent{Bs_, Token.Event};

  FetchResult Result;
  Result.Index = X.Index;
  Message.Data.Response = &ResponseData;
  Message.Body = Buffer.data();
  Message.BodyLength = Buffer.size();
  Token.Status = EFI_NOT_READY;
  EFI_STATUS Status = Http_->Response(Http_, &Token);
  if (!EFI_ERROR(Status)) Status = WaitToken(&Token);
  if (EFI_ERROR(Status) && Status != EFI_HTTP_ERROR) {
    const int Code =
        Status == EFI_TIMEOUT ? kExitTimeout
        : (Status == EFI_CONNECTION_FIN || Status == EFI_CONNECTION_RESET || Status == EFI_ABORTED)
            ? kExitConnectionLost
            : kExitOther;
    return Fail(X.Url, Status, Code);
  }
  Result.Status = StatusCodeNumber(ResponseData.StatusCode);
  Trace("token response %s %s HTTP %u\n", X.Url.c_str(), StatusName(Status).c_str(), Result.Status);

  // The header array is ours: each name and value, then the array.
  std::string Location;
  std::optional<uint64_t> Length;
  std::string HeaderText;
  if (Options_.IncludeHeaders) {
    HeaderText = "HTTP " + std::to_string(Result.Status) + "\r\n";
    for (UINTN I = 0; I < Message.HeaderCount; I++) {
      HeaderText +=
          std::string(Message.Headers[I].FieldName) + ": " + Message.Headers[I].FieldValue + "\r\n";
    }
    HeaderText += "\r\n";
  }
  if (const char *Value = FindField(Message.Headers, Message.HeaderCount, "Location")) {
    Location = Value;
  }
  if (const char *Value = FindField(Message.Headers, Message.HeaderCount, "Content-Length")) {
    Length = std::strtoull(Value, nullptr, 10);
  }
  // The driver hands chunked bodies over as they travel; the toolkit's body parser takes the
  // framing off before the bytes reach the output.
  BodySink Sink;
  MessageParser *Dechunker = nullptr;
  EFI_STATUS Dechunking = EFI_SUCCESS;
  const char *Coding = FindField(Message.Headers, Message.HeaderCount, "Transfer-Encoding");
  if (Coding != nullptr && strcasecmp(Coding, "identity") != 0) {
    Dechunking = CreateMessageParser(X.Method, ResponseData.StatusCode, Message.HeaderCount,
                                     Message.Headers, WriteBodyData, &Sink, &Dechunker);
    if (EFI_ERROR(Dechunking)) Dechunker = nullptr;
  }
  struct ParserFree {
    MessageParser *&Parser;
    ~ParserFree() { FreePool(Parser); }
  } FreeDechunker{Dechunker};
  for (UINTN I = 0; I < Message.HeaderCount; I++) {
    Bs_->FreePool(Message.Headers[I].FieldName);
    Bs_->FreePool(Message.Headers[I].FieldValue);
  }
  if (Message.Headers != nullptr) Bs_->FreePool(Message.Headers);
  // Writing the framing as if it were the body would corrupt the output.
  if (EFI_ERROR(Dechunking)) return Fail(X.Url, Dechunking, kExitOther);

  const bool Follow = Options_.FollowRedirects && IsRedirect(Result.Status) && !Location.empty();
  const bool Failed = Options_.FailOnError && Result.Status >= 400;
  std::FILE *Out = nullptr;
  bool CloseOut = false;
  int Code = kExitOk;
  if (!Follow && !Failed) {
    Out = OpenOutput(X.Index, X.Url, &CloseOut, &Code);
    if (Out == nullptr) return Code;
    if (Options_.IncludeHeaders) Output_.Write(Out, HeaderText.data(), HeaderText.size());
    Meter_.Begin(Length);
  }
  Sink.Out = Out;
  Sink.Output = &Output_;
  Sink.Meter = &Meter_;
  bool Malformed = false;
  auto Write = [&](UINTN Bytes) {
    if (Bytes == 0) return;
    if (Dechunker != nullptr) {
      if (EFI_ERROR(FeedBodyParser(Dechunker, Bytes, reinterpret_cast<CHAR8 *>(Buffer.data())))) {
        Malformed = true;
      }
      return;
    }
    Result.Bytes += Bytes;
    if (Out == nullptr) return;
    Output_.Write(Out, Buffer.data(), Bytes);
    Meter_.Advance(Bytes);
  };
  Write(Message.BodyLength);
  // Body pieces until the driver reports the end with an empty piece.
  for (;;) {
    Message = {};
    Message.Body = Buffer.data();
    Message.BodyLength = Buffer.size();
    Token.Status = EFI_NOT_READY;
    Status = Http_->Response(Http_, &Token);
    if (!EFI_ERROR(Status)) Status = WaitToken(&Token);
    if (EFI_ERROR(Status) && Status != EFI_HTTP_ERROR) {
      if (Out != nullptr) Meter_.End();
      if (CloseOut) CloseOutput(Out);
      const int Lost = Status == EFI_TIMEOUT ? kExitTimeout : kExitConnectionLost;
      return Fail(X.Url, Status, Lost);
    }
    Trace("token body %s %s %llu bytes\n", X.Url.c_str(), StatusName(Status).c_str(),
          static_cast<unsigned long long>(Message.BodyLength));
    if (Message.BodyLength == 0) break;
    Write(Message.BodyLength);
  }
  if (Dechunker != nullptr) Result.Bytes = Sink.Bytes;
  if (Out != nullptr) {
    Meter_.End();
    if (CloseOut) CloseOutput(Out);
  }
  Result.Seconds = std::chrono::duration<double>(Clock::now() - X.Started).count();
  if (Malformed) {
    Warn("quilvane: %s: the chunked body is malformed\n", X.Url.c_str());
    return kExitOther;
  }
  Results_.push_back(Result);

  if (Failed) {
    Warn("quilvane: %s: %s (%s: %u)\n", X.Url.c_str(), StatusName(EFI_HTTP_ERROR).c_str(),
         StatusMeaning(EFI_HTTP_ERROR), Result.Status);
    return kExitHttpError;
  }
  if (Follow) {
    if (X.Redirects >= kMaxRedirects) {
      Warn("quilvane: %s: more than %d redirects\n", X.Url.c_str(), kMaxRedirects);
      return kExitOther;
    }
    X.Redirects++;
    X.Url = ResolveLocation(X.Url, Location);
    // A 303, and a 301 or 302 answering a POST, are followed with GET.
    if (Result.Status == 303 ||
        ((Result.Status == 301 || Result.Status == 302) && X.Method == HttpMethodPost)) {
      X.Method = HttpMethodGet;
      X.Body.clear();
    }
    return -1;
  }
  return kExitOk;
}

int Fetcher::Sequential() {
  for (size_t I = 0; I < Options_.Urls.size(); I++) {
    Exchange X;
    std::string Error;
    if (!PrepareExchange(Options_, I, &X, &Error)) {
      Warn("quilvane: %s\n", Error.c_str());
      return kExitRefused;
    }
    for (;;) {
      int Code = SendRequest(X);
      if (Code != kExitOk) return Code;
      Code = WaitRequest(X);
      if (Code != kExitOk) return Code;
      Code = ReceiveResponse(X);
      if (Code == -1) continue;  // follow the redirect on the same child
      if (Code != kExitOk) return Code;
      break;
    }
  }
  return kExitOk;
}

int Fetcher::Pipelined() {
  std::vector<std::unique_ptr<Exchange>> All;
  for (size_t I = 0; I < Options_.Urls.size(); I++) {
    auto X = std::make_unique<Exchange>();
    std::string Error;
    if (!PrepareExchange(Options_, I, X.get(), &Error)) {
      Warn("quilvane: %s\n", Error.c_str());
      return kExitRefused;
    }
    All.push_back(std::move(X));
  }
  for (size_t I = 0; I < All.size(); I++) {
    const int Code = SendRequest(*All[I]);
    if (Code != kExitOk) return Code;
    // The connection gets a turn now and then: the requests made so far go out, and the server
    // works on them, while the rest are being made.
    if (I % kPollEvery == kPollEvery - 1) Http_->Poll(Http_);
  }
  for (auto &X : All) {
    const int Code = WaitRequest(*X);
    if (Code != kExitOk) return Code;
  }
  for (auto &X : All) {
    // Redirects are not followed inside a pipeline: its responses are read as they come.
    const int Code = ReceiveResponse(*X);
    if (Code != kExitOk && Code != -1) return Code;
  }
  return kExitOk;
}

bool Fetcher::PrepareExchange(const FetchOptions &Options, size_t Index, Exchange *XPtr,
                              std::string *Error) {
  auto &X = *XPtr;
  X.Index = Index;
  X.Url = Options.Urls[Index];
  if (Options.Data) X.Body = *Options.Data;
  if (Options.UploadFile) {
    std::ifstream File(*Options.UploadFile, std::ios::binary);
    if (!File) {
      *Error = "cannot read " + *Options.UploadFile;
      return false;
    }
    X.Body.assign(std::istreambuf_iterator<char>(File), {});
  }
  X.Method = Options.Head               ? HttpMethodHead
             : Options.Data.has_value() ? HttpMethodPost
             : Options.UploadFile       ? HttpMethodPut
                                        : HttpMethodGet;
  if (Options.Method && !MethodFromName(*Options.Method, &X.Method)) {
    *Error = "method '" + *Options.Method + "' is not an HTTP method the driver knows";
    return false;
  }
  return true;
}

}  // namespace quilvane::tools
