// The response oracle: thousands of seeded scenarios (response_oracle.h), plain HTTP and HTTPS
// over the simulated network and the scripted TLS service, each run on a fresh platform and
// checked against its model: the status, fields and body bytes of every response, its
// end-of-body signal or the failure it must end in, the connections made, every byte sent on
// each, no token left waiting and nothing left in the pool. A failing seed prints its scenario.
#include "tests/integration/response_oracle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/sim_exchange.h"
#include "tests/integration/tls_fake_service.h"

namespace quilvane::test {
namespace {

using namespace oracle;

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro under AddressSanitizer, while Clang is asked through __has_feature, which
// may be called only where it exists. Without either, the full number of scenarios runs.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif
// Per scheme: seeds 1 to kScenarios. Under the sanitizers a scenario costs some forty times as
// much, and the first seeds stand for the rest.
constexpr uint64_t kScenarios = kSanitized ? 250 : 2500;
constexpr size_t kMaxPolls = 20000;  // per token, then the caller cancels it
// Bounds a body that never reports its end. When the calls run out, Seen::End stays false, and
// CheckResponse faults a response that was to be read whole.
constexpr size_t kMaxBodyCalls = 20000;
constexpr size_t kPrintedFailures = 3;

std::string StatusText(EFI_STATUS Status) {
  switch (Status) {
    case EFI_SUCCESS:
      return "EFI_SUCCESS";
    case EFI_HTTP_ERROR:
      return "EFI_HTTP_ERROR";
    case EFI_CONNECTION_FIN:
      return "EFI_CONNECTION_FIN";
    case EFI_CONNECTION_RESET:
      return "EFI_CONNECTION_RESET";
    case EFI_ABORTED:
      return "EFI_ABORTED";
    case EFI_TIMEOUT:
      return "EFI_TIMEOUT";
    case EFI_NOT_READY:
      return "EFI_NOT_READY";
    case EFI_PROTOCOL_ERROR:
      return "EFI_PROTOCOL_ERROR";
    case EFI_NOT_STARTED:
      return "EFI_NOT_STARTED";
    default:
      // The top bit marks an error in a 64-bit EFI_STATUS. It is masked off so that the number
      // reads as in the specification: EFI_INVALID_PARAMETER prints as "status 2".
      return "status " + std::to_string(Status & ~(UINTN{1} << 63));
  }
}

// What the caller saw of one response.
struct Seen {
  // EFI_NOT_STARTED stands for a call that was never made: after a failed request, Read returns
  // before the header call and Header keeps this value.
  EFI_STATUS Request = EFI_NOT_STARTED;
  EFI_STATUS Header = EFI_NOT_STARTED;
  EFI_HTTP_STATUS_CODE Code = HTTP_STATUS_UNSUPPORTED_STATUS;
  FieldList Fields;
  std::string Body;
  EFI_STATUS BodyFailure = EFI_SUCCESS;  // the body call that failed
  bool BodyStatusDiffers = false;  // a body call completed with another status than the header
  bool End = false;                // a body call reported BodyLength 0
  std::string Describe() const {
    return "request " + StatusText(Request) + ", header " + StatusText(Header) + ", code " +
           std::to_string(Code) + ", " + std::to_string(Fields.size()) + " fields, " +
           std::to_string(Body.size()) + " body bytes" + (End ? ", end" : "") +
           (EFI_ERROR(BodyFailure) && BodyFailure != EFI_HTTP_ERROR
                ? ", body call " + StatusText(BodyFailure)
                : "");
  }
};

// Owns everything the driver reaches through the token: message, URL, field strings and body
// buffer. It must stay alive and in place until the token is signalled, because the event's
// context is its own address; hence no copies, and a unique_ptr for each request in a batch.
struct Token {
  EFI_HTTP_TOKEN Http{};
  EFI_HTTP_MESSAGE Message{};
  EFI_HTTP_REQUEST_DATA Request{};
  EFI_HTTP_RESPONSE_DATA Response{};
  std::u16string Url;
  std::vector<std::string> Text;
  std::vector<EFI_HTTP_HEADER> Fields;
  std::string Buffer;
  bool Done = false;
  Token() {
    Http.Message = &Message;
    gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Token::OnSignal, this, &Http.Event);
  }
  Token(const Token &) = delete;
  ~Token() { gBS->CloseEvent(Http.Event); }
  static VOID EFIAPI OnSignal(EFI_EVENT, VOID *Context) {
    static_cast<Token *>(Context)->Done = true;
  }
};

// Drives one configured child through a scenario as a firmware caller would.
class Caller {
 public:
  Caller(const Scenario &S, EFI_HTTP_PROTOCOL *Http) : S_(S), Http_(Http) {}

  // Returns one Seen per exchange, in the order of the scenario. A sequential batch reads each
  // response before the next request goes out; a pipelined one sends every request first, then
  // reads the responses in the same order.
  std::vector<Seen> Run() {
    std::vector<Seen> Out;
    for (const BatchSpec &Batch : S_.Batches) {
      std::vector<std::unique_ptr<Token>> Requests;
      // Entries of this batch are reached by index, since Out may reallocate while it grows.
      const size_t First = Out.size();
      for (const ExchangeSpec &X : Batch.Exchanges) {
        Out.emplace_back();
        Requests.push_back(std::make_unique<Token>());
        Out.back().Request = Send(X, *Requests.back(), !Batch.Eager);
        if (!Batch.Pipelined) {
          Read(X, Out.back());
          Requests.clear();
        }
      }
      if (!Batch.Pipelined) continue;
      for (size_t I = 0; I < Requests.size(); I++) {
        if (Batch.Eager && Out[First + I].Request == EFI_SUCCESS) {
          // For an eager batch, Send gave only the status of the Request call itself. The outcome
          // of an accepted token is collected here, while a refused one keeps the status of its
          // refusal.
          Out[First + I].Request = Wait(*Requests[I]) ? Requests[I]->Http.Status : EFI_TIMEOUT;
        }
      }
      for (size_t I = 0; I < Batch.Exchanges.size(); I++) Read(Batch.Exchanges[I], Out[First + I]);
    }
    return Out;
  }

  size_t Cancelled() const { return Cancelled_; }

 private:
  // Polls until the token is signalled, and cancels it once kMaxPolls is used up. A cancelled
  // token that then completes still returns true, but the count in Cancelled_ makes RunScenario
  // report the scenario.
  bool Wait(Token &T) {
    for (size_t I = 0; I < kMaxPolls && !T.Done; I++) Http_->Poll(Http_);
    if (T.Done) return true;
    Cancelled_++;
    Http_->Cancel(Http_, &T.Http);
    // A cancelled token gets some more polls to be signalled, because its owner destroys it soon
    // after.
    for (size_t I = 0; I < 100 && !T.Done; I++) Http_->Poll(Http_);
    return T.Done;
  }

  EFI_STATUS Send(const ExchangeSpec &X, Token &T, bool WaitForIt) {
    const std::string Url = RequestUrl(S_, X);
    T.Url.assign(Url.begin(), Url.end());
    // The terminator goes in before Url.data() is taken, as the push may move the string.
    T.Url.push_back(u'\0');
    T.Request.Method = X.Method;
    T.Request.Url = T.Url.data();
    T.Message.Data.Request = &T.Request;
    // Names and values alternate, so the loop below steps by two.
    T.Text = {"Host", "server"};
    if (X.Method == HttpMethodPost) {
      T.Text.push_back("Content-Length");
      T.Text.push_back(std::to_string(X.RequestBody.size()));
    }
    // Pointers are taken only once Text is complete: a later push_back could move the strings, and
    // a short string such as "Host" keeps its characters inside the object that moves.
    for (size_t I = 0; I < T.Text.size(); I += 2) {
      T.Fields.push_back({T.Text[I].data(), T.Text[I + 1].data()});
    }
    T.Message.HeaderCount = T.Fields.size();
    T.Message.Headers = T.Fields.data();
    // The body is copied into the token because an eager request may still be waiting to be sent
    // after this method returns.
    T.Buffer = X.RequestBody;
    T.Message.BodyLength = T.Buffer.size();
    T.Message.Body = T.Buffer.empty() ? nullptr : T.Buffer.data();
    EFI_STATUS Status = Http_->Request(Http_, &T.Http);
    if (EFI_ERROR(Status) || !WaitForIt) return Status;
    return Wait(T) ? T.Http.Status : EFI_TIMEOUT;
  }

  // One Response call; its status as the caller learns it.
  EFI_STATUS Call(Token &T, bool HeaderCall, size_t BufferSize) {
    // A body call leaves Data.Response null and the headers empty, which tells the driver that it
    // continues the current response. The status code is preset so that one the driver never
    // filled in shows up as unsupported.
    if (HeaderCall) {
      T.Message.Data.Response = &T.Response;
      T.Response.StatusCode = HTTP_STATUS_UNSUPPORTED_STATUS;
    }
    T.Buffer.assign(BufferSize, '\0');
    T.Message.BodyLength = BufferSize;
    T.Message.Body = BufferSize == 0 ? nullptr : T.Buffer.data();
    const EFI_STATUS Status = Http_->Response(Http_, &T.Http);
    // A token may complete inside Response itself; its own status then counts, whatever the call
    // returned.
    if (T.Done) return T.Http.Status;
    if (EFI_ERROR(Status)) return Status;  // refused: the token was not taken
    return Wait(T) ? T.Http.Status : EFI_TIMEOUT;
  }

  void Read(const ExchangeSpec &X, Seen &Out) {
    if (Out.Request != EFI_SUCCESS) return;
    Token Head;
    Out.Header = Call(Head, true, X.HeaderBuffer);
    // Fields are collected even when the header call failed, since CheckResponse requires that
    // such a call delivered none. The array and its strings come from the pool and belong to the
    // caller; left unfreed, they would show up as outstanding allocations.
    for (UINTN I = 0; I < Head.Message.HeaderCount && Head.Message.Headers != nullptr; I++) {
      EFI_HTTP_HEADER &F = Head.Message.Headers[I];
      Out.Fields.emplace_back(F.FieldName ? F.FieldName : "", F.FieldValue ? F.FieldValue : "");
      gBS->FreePool(F.FieldName);
      gBS->FreePool(F.FieldValue);
    }
    if (Head.Message.Headers != nullptr) gBS->FreePool(Head.Message.Headers);
    // EFI_HTTP_ERROR still delivers a response, one with an error status code, so reading goes on
    // as after success.
    if (Out.Header != EFI_SUCCESS && Out.Header != EFI_HTTP_ERROR) return;
    Out.Code = Head.Response.StatusCode;
    Out.Body.append(Head.Buffer.data(), Head.Message.BodyLength);
    for (size_t Calls = 0; Calls < kMaxBodyCalls; Calls++) {
      // Tested before each call, so bytes that came with the header call count too. The last piece
      // may overshoot: with ReadUpTo 10 and full pieces of 4, reading stops at 12 bytes.
      if (X.ReadUpTo != kNone && Out.Body.size() >= X.ReadUpTo) return;  // left unread
      Token Piece;
      const EFI_STATUS Status = Call(Piece, false, X.PieceSize);
      if (Status != EFI_SUCCESS && Status != EFI_HTTP_ERROR) {
        Out.BodyFailure = Status;
        return;
      }
      if (Status != Out.Header) Out.BodyStatusDiffers = true;
      // A completed call with no bytes is the end-of-body signal.
      if (Piece.Message.BodyLength == 0) {
        Out.End = true;
        return;
      }
      Out.Body.append(Piece.Buffer.data(), Piece.Message.BodyLength);
    }
  }

  const Scenario &S_;
  EFI_HTTP_PROTOCOL *Http_;
  size_t Cancelled_ = 0;
};

bool IsPrefix(const std::string &Part, const std::string &Whole) {
  return Part.size() <= Whole.size() && Whole.compare(0, Part.size(), Part) == 0;
}

// What is wrong with one response, or nothing.
std::string CheckResponse(const ExchangeSpec &X, const Expectation &E, const Seen &O) {
  const ResponseSpec &R = X.Response;
  // 204 must complete with EFI_SUCCESS, 304 with EFI_HTTP_ERROR, and the body calls must report
  // the same status as the header call.
  const EFI_STATUS Delivered = R.Number >= 300 ? EFI_HTTP_ERROR : EFI_SUCCESS;
  if (O.Request != EFI_SUCCESS) return "the request failed";
  // Shared by delivered responses and those that fail in the body: in both, the header call must
  // have succeeded in full.
  auto Head = [&]() -> std::string {
    if (O.Header != Delivered) return "header call " + StatusText(O.Header);
    if (O.Code != R.Code) return "status code " + std::to_string(O.Code);
    if (O.Fields != R.Fields) return "other fields";
    if (O.BodyStatusDiffers) return "a body call with another status than the header call's";
    return "";
  };
  if (E.What == Expectation::Delivered) {
    if (std::string Wrong = Head(); !Wrong.empty()) return Wrong;
    if (EFI_ERROR(O.BodyFailure)) return "body call " + StatusText(O.BodyFailure);
    const std::string Body = E.BodyEnds == kNone ? R.Body : R.Body.substr(0, E.BodyEnds);
    if (E.ReadWhole) {
      if (O.Body != Body) return "other body bytes";
      // The caller stopped early, perhaps past ReadUpTo, so the bytes need only be a prefix of the
      // body that is long enough.
      if (!O.End) return "no end of the body";
    } else if (!IsPrefix(O.Body, Body) || O.Body.size() < X.ReadUpTo) {
      return "other body bytes before the caller stopped";
    }
    return "";
  }
  // A failing header call must hand over neither fields nor body bytes.
  const bool HeaderFailed = O.Header == E.Failure && O.Body.empty() && O.Fields.empty();
  if (E.HeaderFails)
    return HeaderFailed ? "" : "the header call must fail with " + StatusText(E.Failure);
  // Broken chunk framing may surface in the header call or in a later body call; both are
  // accepted.
  if (E.BodyIsPrefix && HeaderFailed) return "";
  if (std::string Wrong = Head(); !Wrong.empty()) return Wrong;
  if (O.BodyFailure != E.Failure) return "a body call must fail with " + StatusText(E.Failure);
  if (O.End) return "a failed body with an end";
  if (E.BodyIsPrefix) {
    return IsPrefix(O.Body, R.Body.substr(0, E.BodyBytes)) ? "" : "body bytes past the break";
  }
  // After a FIN or reset the count is exact: every byte before the cut must have reached the
  // caller, and none beyond it.
  return O.Body == R.Body.substr(0, E.BodyBytes) ? "" : "other body bytes before the failure";
}

// The platform's TLS service for HTTPS scenarios, made afresh for each.
std::unique_ptr<FakeTlsService> gTls;

struct Outcome {
  std::string Problems;
  size_t Responses = 0;
};

// Scripts the simulated peers from the model, lets a Caller run the scenario, then compares both
// sides. Empty Problems means that the scenario passed.
Outcome RunScenario(const Scenario &S) {
  const Model M = ModelScenario(S);
  std::vector<Seen> Saw;
  std::vector<std::string> Sent;
  size_t Cancelled = 0;
  // Set by Script and dereferenced by Custom, so the script has to run first.
  host::net::SimNetwork *Network = nullptr;
  fuzz::ExchangeOptions O;
  O.IoTimeoutMillisec = 200;
  O.Script = [&](host::net::SimNetwork &Net) {
    Network = &Net;
    for (const ConnectionModel &C : M.Connections) {
      host::net::SimPeer &Peer = Net.Accept();
      for (const ServerStep &Step : C.Steps) {
        switch (Step.What) {
          case ServerStep::Await:
            Peer.AwaitBytes(Step.Count);
            break;
          case ServerStep::Respond:
            Peer.Respond(Step.Bytes, Step.Segments);
            break;
          case ServerStep::Fin:
            Peer.Fin();
            break;
          case ServerStep::Reset:
            Peer.Reset();
            break;
        }
      }
    }
  };
  if (S.Https) {
    O.Setup = [](host::Platform &) {
      gTls = std::make_unique<FakeTlsService>();
      gTls->Install();
      CaVariable().List(1).Store();
    };
    // The destructor destroys remaining children and uninstalls the binding through gBS, so it
    // must run while the platform still exists.
    O.Cleanup = [](host::Platform &) { gTls.reset(); };
  }
  O.Custom = [&](EFI_HTTP_PROTOCOL *Http, host::Platform &) {
    Caller C(S, Http);
    Saw = C.Run();
    Cancelled = C.Cancelled();
    // Copied out here, while the network is still there to ask.
    for (size_t I = 0; I < Network->ConnectionsMade(); I++) Sent.push_back(Network->Peer(I).Sent());
  };
  const fuzz::ExchangeResult Result = fuzz::RunExchange(O);

  Outcome Out;
  std::string &P = Out.Problems;
  size_t Index = 0;
  for (const BatchSpec &Batch : S.Batches) {
    for (const ExchangeSpec &X : Batch.Exchanges) {
      if (Index < Saw.size() && Index < M.Responses.size()) {
        const std::string Wrong = CheckResponse(X, M.Responses[Index], Saw[Index]);
        if (!Wrong.empty()) {
          P += "\n  response " + std::to_string(Index) + " (" + X.Path + "): " + Wrong + "; saw " +
               Saw[Index].Describe();
        }
      }
      Index++;
    }
  }
  Out.Responses = Index;
  if (Saw.size() != Index) P += "\n  the caller saw " + std::to_string(Saw.size()) + " responses";
  if (Sent.size() != M.Connections.size()) {
    P += "\n  " + std::to_string(Sent.size()) + " connections, not " +
         std::to_string(M.Connections.size());
  }
  for (size_t I = 0; I < Sent.size() && I < M.Connections.size(); I++) {
    const ConnectionModel &C = M.Connections[I];
    // C.Sent leaves out the optional farewell, so the same bytes followed by one close_notify
    // alert (level 1, description 0) are accepted as well, but only where the model allows it.
    if (Sent[I] != C.Sent && !(C.FarewellMayFail && Sent[I] == C.Sent + AlertRecord(1, 0))) {
      P += "\n  connection " + std::to_string(I) + " carried other bytes:\n    sent " +
           testing::PrintToString(Sent[I]) + "\n    want " +
           testing::PrintToString(M.Connections[I].Sent);
    }
  }
  if (Cancelled != 0) P += "\n  the caller had to cancel " + std::to_string(Cancelled) + " tokens";
  if (Result.Hung || Result.Unsignalled != 0) P += "\n  tokens never signalled";
  if (Result.Outstanding != 0) P += "\n  pool allocations left:\n" + Result.Leaks;
  if (!Result.TplKept()) P += "\n  the task priority was not given back:" + Result.Describe();
  if (Result.Unload != EFI_SUCCESS) P += "\n  unload " + StatusText(Result.Unload);
  return Out;
}

void RunOracle(bool Https, FaultSet Faults = kAllFaults) {
  const auto Start = std::chrono::steady_clock::now();
  size_t Failed = 0;
  size_t Responses = 0;
  // Seeds always start at 1, so a failing one comes up again on the next run.
  for (uint64_t Seed = 1; Seed <= kScenarios; Seed++) {
    const Scenario S = GenerateScenario(Seed, Https, Faults);
    const Outcome Out = RunScenario(S);
    Responses += Out.Responses;
    if (Out.Problems.empty()) continue;
    // Every failure is counted, but only the first few are printed in full; the check after the
    // loop reports the total.
    if (++Failed <= kPrintedFailures) ADD_FAILURE() << S.Describe() << Out.Problems;
  }
  EXPECT_EQ(Failed, 0u) << "scenarios that failed";
  const double Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  std::printf("[ oracle   ] %s: %llu scenarios, %zu responses, %.2f s\n",
              Https ? "HTTPS" : "plain HTTP", static_cast<unsigned long long>(kScenarios),
              Responses, Seconds);
}

TEST(ResponseOracle, PlainHttp) { RunOracle(false); }
TEST(ResponseOracle, Https) { RunOracle(true); }

}  // namespace
}  // namespace quilvane::test
