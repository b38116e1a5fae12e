// The token maps' index and cursor against the walks they replace, in the driver's own use:
// seeded random sequences of Request, Response, Cancel and Poll calls (repeated tokens and
// shared events, body-only calls, requests that fail when their turn comes, cancels of queued
// and unknown tokens, servers that reset or close mid-queue, a request for another server), and
// after every call the driver's queues are walked from the head, as the linear model of the
// maps: the counts, every token's lookup by key and by event, and the first request not yet
// handed to TCP must be what the index and the cursor answer. The runs end with nothing left.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/http_instance.h"
#include "common/token_envelope.h"
#include "common/token_map.h"
#include "fuzz/sim_exchange.h"

namespace quilvane::test {
namespace {

constexpr uint64_t kScenarios = 2000;

struct Op {
  enum Kind {
    kRequest,         // a new request token; Arg: 0 GET, 1 HEAD, 2 POST with its body, 3 a POST
                      // whose body follows in a body-only call, 4 without header fields, 5 GET
                      // for the other server
    kRepeatRequest,   // Request again with a token given before (Arg picks it)
    kSharedEvent,     // a new request token with the event of one given before
    kBodyOnly,        // the rest of the body of the latest POST
    kHeaderCall,      // a new response token asking for the status and fields; Size: its buffer
    kBodyCall,        // a new response token for body bytes; Size: its buffer
    kRepeatResponse,  // Response again with a token given before
    kCancel,          // Cancel a token given before
    kCancelAll,       // Cancel(NULL)
    kCancelStranger,  // Cancel a token never given
    kPoll,            // Poll Size times
  } What;
  size_t Arg = 0;
  size_t Size = 0;
};

struct Scenario {
  size_t TakePerPoll = 0;
  // The responses of each connection, each sent when its request has arrived, and how the
  // connection ends once they are out: 0 open, 1 FIN, 2 reset.
  struct Connection {
    std::vector<std::string> Responses;
    std::vector<size_t> Segments;
    int End = 0;
  } Connections[2];
  std::vector<Op> Ops;
};

std::string MakeResponse(std::mt19937 &Random, size_t Index) {
  const bool Chunked = Random() % 4 == 0;
  const unsigned Status = Random() % 5 == 0 ? 404 : 200;
  const std::string Body = "body" + std::to_string(Index) + std::string(Random() % 40, 'x');
  std::string Head = "HTTP/1.1 " + std::to_string(Status) + " X\r\n";
  if (Chunked) {
    return Head + "Transfer-Encoding: chunked\r\n\r\n" + "a\r\n" + Body.substr(0, 10) +
           "\r\n0\r\n\r\n";
  }
  return Head + "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

Scenario Generate(uint64_t Seed) {
  std::mt19937 Random(static_cast<uint32_t>(Seed));
  Scenario S;
  const size_t Takes[] = {0, 5, 17, 40};
  S.TakePerPoll = Takes[Random() % 4];
  for (Scenario::Connection &C : S.Connections) {
    const size_t Count = 2 + Random() % 12;
    for (size_t I = 0; I < Count; I++) C.Responses.push_back(MakeResponse(Random, I));
    const std::vector<size_t> Cuts[] = {{}, {7}, {1, 3}, {64}};
    C.Segments = Cuts[Random() % 4];
    C.End = static_cast<int>(Random() % 5 == 0 ? 1 + Random() % 2 : 0);
  }
  const size_t Length = 20 + Random() % 60;
  for (size_t I = 0; I < Length; I++) {
    const unsigned Roll = Random() % 100;
    Op O{Op::kPoll, Random() % 16, 1 + Random() % 40};
    if (Roll < 30) {
      const unsigned Kind = Random() % 100;
      O.What = Op::kRequest;
      O.Arg = Kind < 60 ? 0 : Kind < 70 ? 1 : Kind < 80 ? 2 : Kind < 86 ? 3 : Kind < 94 ? 4 : 5;
    } else if (Roll < 34) {
      O.What = Op::kRepeatRequest;
    } else if (Roll < 38) {
      O.What = Op::kSharedEvent;
    } else if (Roll < 41) {
      O.What = Op::kBodyOnly;
    } else if (Roll < 55) {
      O.What = Op::kHeaderCall;
      O.Size = Random() % 3 == 0 ? 0 : Random() % 48;
    } else if (Roll < 64) {
      O.What = Op::kBodyCall;
      O.Size = 1 + Random() % 32;
    } else if (Roll < 67) {
      O.What = Op::kRepeatResponse;
    } else if (Roll < 74) {
      O.What = Op::kCancel;
    } else if (Roll < 76) {
      O.What = Op::kCancelAll;
    } else if (Roll < 78) {
      O.What = Op::kCancelStranger;
    }
    S.Ops.push_back(O);
  }
  return S;
}

std::string StatusText(EFI_STATUS Status) {
  return EFI_ERROR(Status) ? "E" + std::to_string(Status & ~(UINTN{1} << 63))
                           : "S" + std::to_string(Status);
}

struct Tok {
  EFI_HTTP_TOKEN Http{};
  EFI_HTTP_MESSAGE Message{};
  EFI_HTTP_REQUEST_DATA Request{};
  EFI_HTTP_RESPONSE_DATA Response{};
  std::u16string Url;
  std::vector<std::string> Text;
  std::vector<EFI_HTTP_HEADER> Fields;
  std::string Buffer;
  std::string Label;
  bool IsRequest = false;  // Message.Data is a union: its member says nothing of the kind
  bool OwnEvent = true;
  bool Done = false;
  bool Reported = false;
  static VOID EFIAPI OnSignal(EFI_EVENT, VOID *Context) {
    static_cast<Tok *>(Context)->Done = true;
  }
};

// Drives one child through the scenario; every observation goes into the trace.
class Caller {
 public:
  Caller(const Scenario &S, EFI_HTTP_PROTOCOL *Http) : S_(S), Http_(Http) {}

  std::vector<std::string> Run() {
    HttpInstance *Instance = HTTP_INSTANCE_FROM_PROTOCOL(Http_);
    for (size_t Index = 0; Index < S_.Ops.size(); Index++) {
      const std::string Result = Do(S_.Ops[Index]);
      Trace_.push_back(std::to_string(Index) + ": " + Result);
      Collect();
      CheckAgainstWalks(Instance, Index);
      Trace_.push_back("queues " + std::to_string(Instance->PendingRequests.Count) + " " +
                       std::to_string(Instance->PendingResponses.Count));
    }
    Trace_.push_back("unconfigure " + StatusText(Http_->Configure(Http_, nullptr)));
    Collect();
    for (auto &T : Tokens_) {
      if (T->OwnEvent) gBS->CloseEvent(T->Http.Event);
    }
    return Trace_;
  }

 public:
  // What the walks from the head found otherwise than the index and the cursor, one line each.
  const std::vector<std::string> &Differences() const { return Differences_; }

 private:
  static TokenMapItem *ItemOf(LIST_ENTRY *Link) { return BASE_CR(Link, TokenMapItem, Link); }

  template <typename Match>
  static TokenMapItem *WalkFind(TokenMap *Map, Match Matches) {
    for (LIST_ENTRY *L = Map->Used.ForwardLink; L != &Map->Used; L = L->ForwardLink) {
      if (Matches(ItemOf(L))) return ItemOf(L);
    }
    return nullptr;
  }

  void Differ(size_t Index, const std::string &What) {
    Differences_.push_back("after call " + std::to_string(Index) + ": " + What);
  }

  void CheckMap(TokenMap *Map, const char *Name, size_t Index) {
    uint64_t Count = 0, Unsettled = 0;
    for (LIST_ENTRY *L = Map->Used.ForwardLink; L != &Map->Used; L = L->ForwardLink) {
      Count++;
      if (!ItemOf(L)->Settled) Unsettled++;
    }
    if (Count != Map->Count || Unsettled != Map->Unsettled)
      Differ(Index, std::string(Name) + " counts");
    for (auto &T : Tokens_) {
      EFI_HTTP_TOKEN *Key = &T->Http;
      if (TokenMapFindKey(Map, Key) !=
          WalkFind(Map, [&](TokenMapItem *I) { return I->Key == Key; })) {
        Differ(Index, std::string(Name) + " key of " + T->Label);
      }
      EFI_EVENT Event = Key->Event;
      if (TokenMapFindEvent(Map, Event) !=
          WalkFind(Map, [&](TokenMapItem *I) { return !I->Settled && I->Event == Event; })) {
        Differ(Index, std::string(Name) + " event of " + T->Label);
      }
    }
  }

  // The cursor never lies past a request that has not gone out.
  void CheckCursor(TokenMap *Map, size_t Index) {
    TokenMapItem *Unsent = WalkFind(
        Map, [](TokenMapItem *I) { return I->Value == nullptr || !I->Value->TransmitStarted; });
    TokenMapItem *FromCursor = Map->Cursor;
    while (FromCursor != nullptr && FromCursor->Value != nullptr &&
           FromCursor->Value->TransmitStarted) {
      FromCursor = TokenMapNext(Map, FromCursor);
    }
    if (FromCursor != Unsent) Differ(Index, "first unsent request");
  }

  void CheckAgainstWalks(HttpInstance *Instance, size_t Index) {
    CheckMap(&Instance->PendingRequests, "requests", Index);
    CheckMap(&Instance->PendingResponses, "responses", Index);
    CheckCursor(&Instance->PendingRequests, Index);
  }

  Tok &NewToken(const std::string &Label) {
    Tokens_.push_back(std::make_unique<Tok>());
    Tok &T = *Tokens_.back();
    T.Label = Label;
    T.Http.Message = &T.Message;
    gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Tok::OnSignal, &T, &T.Http.Event);
    return T;
  }

  Tok &NewRequest(size_t Kind) {
    Tok &T = NewToken("request" + std::to_string(Tokens_.size()));
    const std::string Url = std::string(Kind == 5 ? "http://127.0.0.2" : "http://127.0.0.1") +
                            "/p" + std::to_string(Tokens_.size());
    T.Url.assign(Url.begin(), Url.end());
    T.Url.push_back(u'\0');
    T.Request.Method = Kind == 1                ? HttpMethodHead
                       : Kind == 2 || Kind == 3 ? HttpMethodPost
                                                : HttpMethodGet;
    T.Request.Url = T.Url.data();
    T.Message.Data.Request = &T.Request;
    T.IsRequest = true;
    if (Kind != 4) T.Text = {"Host", "server"};
    if (Kind == 2 || Kind == 3) {
      T.Text.push_back("Content-Length");
      T.Text.push_back("8");
      T.Buffer = Kind == 2 ? "12345678" : "1234";
    }
    for (size_t I = 0; I < T.Text.size(); I += 2) {
      T.Fields.push_back({T.Text[I].data(), T.Text[I + 1].data()});
    }
    T.Message.HeaderCount = T.Fields.size();
    T.Message.Headers = T.Fields.empty() ? nullptr : T.Fields.data();
    T.Message.BodyLength = T.Buffer.size();
    T.Message.Body = T.Buffer.empty() ? nullptr : T.Buffer.data();
    return T;
  }

  Tok *Given(size_t Arg, bool Requests) {
    std::vector<Tok *> Pick;
    for (auto &T : Tokens_) {
      if (T->IsRequest == Requests) Pick.push_back(T.get());
    }
    return Pick.empty() ? nullptr : Pick[Arg % Pick.size()];
  }

  std::string Do(const Op &O) {
    switch (O.What) {
      case Op::kRequest: {
        Tok &T = NewRequest(O.Arg);
        return T.Label + " " + StatusText(Http_->Request(Http_, &T.Http));
      }
      case Op::kRepeatRequest: {
        Tok *T = Given(O.Arg, true);
        if (T == nullptr) return "no request";
        T->Done = T->Reported = false;
        return "again " + T->Label + " " + StatusText(Http_->Request(Http_, &T->Http));
      }
      case Op::kSharedEvent: {
        Tok *Other = Given(O.Arg, true);
        if (Other == nullptr) return "no request";
        Tok &T = NewRequest(0);
        gBS->CloseEvent(T.Http.Event);
        T.Http.Event = Other->Http.Event;
        T.OwnEvent = false;
        const EFI_STATUS Status = Http_->Request(Http_, &T.Http);
        if (!EFI_ERROR(Status)) T.Done = true;  // its event is the other token's
        return T.Label + " shares " + Other->Label + " " + StatusText(Status);
      }
      case Op::kBodyOnly: {
        Tok &T = NewToken("rest" + std::to_string(Tokens_.size()));
        T.IsRequest = true;
        T.Buffer = "5678";
        T.Message.Body = T.Buffer.data();
        T.Message.BodyLength = T.Buffer.size();
        return T.Label + " " + StatusText(Http_->Request(Http_, &T.Http));
      }
      case Op::kHeaderCall:
      case Op::kBodyCall: {
        Tok &T = NewToken((O.What == Op::kHeaderCall ? "head" : "body") +
                          std::to_string(Tokens_.size()));
        if (O.What == Op::kHeaderCall) T.Message.Data.Response = &T.Response;
        T.Buffer.assign(O.Size, '\0');
        T.Message.BodyLength = O.Size;
        T.Message.Body = O.Size == 0 ? nullptr : T.Buffer.data();
        return T.Label + " " + StatusText(Http_->Response(Http_, &T.Http));
      }
      case Op::kRepeatResponse: {
        Tok *T = Given(O.Arg, false);
        if (T == nullptr) return "no response";
        T->Done = T->Reported = false;
        return "again " + T->Label + " " + StatusText(Http_->Response(Http_, &T->Http));
      }
      case Op::kCancel: {
        Tok *T = Given(O.Arg, O.Arg % 2 == 0);
        if (T == nullptr) return "nothing to cancel";
        return "cancel " + T->Label + " " + StatusText(Http_->Cancel(Http_, &T->Http));
      }
      case Op::kCancelAll:
        return "cancel all " + StatusText(Http_->Cancel(Http_, nullptr));
      case Op::kCancelStranger: {
        EFI_HTTP_TOKEN Stranger{};
        return "cancel stranger " + StatusText(Http_->Cancel(Http_, &Stranger));
      }
      case Op::kPoll: {
        std::string Out = "poll";
        for (size_t I = 0; I < O.Size; I++) Out += " " + StatusText(Http_->Poll(Http_));
        return Out;
      }
    }
    return "";
  }

  // The tokens completed since the last look, in the order they were made.
  void Collect() {
    for (auto &T : Tokens_) {
      if (!T->Done || T->Reported || !T->OwnEvent) continue;
      T->Reported = true;
      std::string Line = "done " + T->Label + " " + StatusText(T->Http.Status);
      if (!T->IsRequest) {
        Line += " " + T->Buffer.substr(0, T->Message.BodyLength);
        if (T->Message.Data.Response != nullptr) {
          Line += " code " + std::to_string(T->Response.StatusCode) + " fields " +
                  std::to_string(T->Message.HeaderCount);
        }
        for (UINTN I = 0; I < T->Message.HeaderCount && T->Message.Headers != nullptr; I++) {
          gBS->FreePool(T->Message.Headers[I].FieldName);
          gBS->FreePool(T->Message.Headers[I].FieldValue);
        }
        if (T->Message.Headers != nullptr) gBS->FreePool(T->Message.Headers);
        T->Message.Headers = nullptr;
        T->Message.HeaderCount = 0;
      }
      Trace_.push_back(Line);
    }
  }

  const Scenario &S_;
  EFI_HTTP_PROTOCOL *Http_;
  std::vector<std::string> Differences_;
  std::vector<std::unique_ptr<Tok>> Tokens_;
  std::vector<std::string> Trace_;
};

struct Outcome {
  std::vector<std::string> Trace;
  std::vector<std::string> Differences;
  uint64_t Outstanding = 0;
  std::string Leaks;
};

Outcome RunScenario(const Scenario &S) {
  Outcome Out;
  fuzz::ExchangeOptions O;
  O.IoTimeoutMillisec = 50;
  O.Script = [&](host::net::SimNetwork &Net) {
    for (const Scenario::Connection &C : S.Connections) {
      host::net::SimPeer &Peer = Net.Accept();
      Peer.TakePerPoll(S.TakePerPoll);
      for (const std::string &Response : C.Responses) Peer.Reply(Response, C.Segments);
      if (C.End == 1) Peer.Fin();
      if (C.End == 2) Peer.Reset();
    }
  };
  O.Custom = [&](EFI_HTTP_PROTOCOL *Http, host::Platform &) {
    Caller Driving(S, Http);
    Out.Trace = Driving.Run();
    Out.Differences = Driving.Differences();
  };
  const fuzz::ExchangeResult Result = fuzz::RunExchange(O);
  // A level left raised is left behind too.
  Out.Outstanding = Result.Outstanding + (Result.TplKept() ? 0 : 1);
  Out.Leaks = Result.Describe();
  return Out;
}

TEST(QueueWalks, TheIndexAndTheCursorAnswerAsTheWalksDo) {
  size_t Failed = 0;
  size_t Refused = 0;
  size_t Queued = 0;
  for (uint64_t Seed = 1; Seed <= kScenarios; Seed++) {
    const Scenario S = Generate(Seed);
    const Outcome Run = RunScenario(S);
    EXPECT_EQ(Run.Outstanding, 0u) << "seed " << Seed << ": " << Run.Leaks << [&] {
      std::string J;
      for (auto &L : Run.Trace) J += L + "\n";
      return J;
    }();
    for (const std::string &Line : Run.Trace) {
      if (Line.find("shares") != std::string::npos &&
          Line.find(StatusText(EFI_ACCESS_DENIED)) != std::string::npos) {
        Refused++;
      }
      if (Line.rfind("queues ", 0) == 0 && std::stoul(Line.substr(7)) >= 3) Queued++;
    }
    if (Run.Differences.empty()) continue;
    if (++Failed > 3) continue;
    ADD_FAILURE() << "seed " << Seed << ": " << Run.Differences.front();
  }
  EXPECT_EQ(Failed, 0u);
  EXPECT_GT(Refused, 0u) << "the scenarios must reuse events of pending tokens";
  EXPECT_GT(Queued, 0u) << "the scenarios must queue several requests";
}

}  // namespace
}  // namespace quilvane::test
