// Driving one HTTP child as a firmware caller does: tokens with events of the caller's own,
// Request, Response and Poll until the events fire. Shared by the simulated-network tests and
// the end-to-end tests against real servers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/globals.h"
#include "common/http_instance.h"
#include "host/net/sim_network.h"
#include "tests/support/driver_fixture.h"

namespace quilvane::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A caller's token, its message and the storage they point to. Its event records the
// completion in the owner's log, so tests can assert the order in which tokens complete.
struct CallerToken {
  EFI_HTTP_TOKEN Token{};
  EFI_HTTP_MESSAGE Message{};
  EFI_HTTP_REQUEST_DATA Request{};
  EFI_HTTP_RESPONSE_DATA Response{};
  std::u16string Url;
  std::vector<std::string> FieldText;  // names and values, NUL-terminated by std::string
  std::vector<EFI_HTTP_HEADER> Fields;
  std::string Buffer;  // request body, or the response's body buffer
  std::string Label;
  std::vector<std::string> *Log = nullptr;
  bool Done = false;

  CallerToken() = default;
  CallerToken(const CallerToken &) = delete;
  CallerToken &operator=(const CallerToken &) = delete;
  ~CallerToken() {
    if (Token.Event != nullptr && gBS != nullptr) gBS->CloseEvent(Token.Event);
  }

  static VOID EFIAPI OnSignal(EFI_EVENT Event, VOID *Context) {
    auto *Self = static_cast<CallerToken *>(Context);
    Self->Done = true;
    if (Self->Log != nullptr) Self->Log->push_back(Self->Label);
  }

  // The body bytes the driver delivered into Buffer.
  std::string Delivered() const { return Buffer.substr(0, Message.BodyLength); }
  // The header fields a header call returned, as text; frees them as a caller must.
  HeaderList TakeHeaders() {
    HeaderList Out;
    for (UINTN I = 0; I < Message.HeaderCount; I++) {
      Out.emplace_back(Message.Headers[I].FieldName, Message.Headers[I].FieldValue);
      gBS->FreePool(Message.Headers[I].FieldName);
      gBS->FreePool(Message.Headers[I].FieldValue);
    }
    if (Message.Headers != nullptr) gBS->FreePool(Message.Headers);
    Message.Headers = nullptr;
    Message.HeaderCount = 0;
    return Out;
  }
};

// What reading one response whole gave.
struct Fetched {
  EFI_STATUS Status = EFI_NOT_READY;    // of the header call
  EFI_STATUS BodyStatus = EFI_SUCCESS;  // of the first body call that failed, if any
  UINT64 StatusNumber = 0;
  EFI_HTTP_STATUS_CODE Code = HTTP_STATUS_UNSUPPORTED_STATUS;
  HeaderList Headers;
  std::string Body;
  size_t BodyCalls = 0;
};

// Records the progress milestones the driver reports, as an observer the platform offers.
class ProgressObserver {
 public:
  struct Seen {
    HTTP_NOTIFY_EVENT Event;
    EFI_STATUS Status;
    bool operator==(const Seen &) const = default;
  };

  ~ProgressObserver() { Remove(); }
  EFI_STATUS Install() {
    return gBS->InstallProtocolInterface(&Handle_, &gHttpEventNotifyProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &Record_.Protocol);
  }
  void Remove() {
    if (Handle_ != nullptr && gBS != nullptr) {
      gBS->UninstallProtocolInterface(Handle_, &gHttpEventNotifyProtocolGuid, &Record_.Protocol);
    }
    Handle_ = nullptr;
  }
  std::vector<Seen> &Events() { return Record_.Events; }

 private:
  struct Record {
    HTTP_EVENT_NOTIFY_PROTOCOL Protocol{&Record::Notify};
    std::vector<Seen> Events;
    static EFI_STATUS EFIAPI Notify(HTTP_EVENT_NOTIFY_PROTOCOL *This, HTTP_NOTIFY_EVENT Event,
                                    EFI_STATUS Status) {
      reinterpret_cast<Record *>(This)->Events.push_back({Event, Status});
      return EFI_SUCCESS;
    }
  };
  EFI_HANDLE Handle_ = nullptr;
  Record Record_;
};

class HttpFixture : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
    ASSERT_EQ(ConnectNetwork(), EFI_SUCCESS);
    Instance = CreateHttpChild();
    ASSERT_NE(Instance, nullptr);
    Http = &Instance->Http;
    ASSERT_EQ(ConfigureLoopback(Instance, UseIpv6()), EFI_SUCCESS);
  }

  void TearDown() override {
    if (Instance != nullptr) {
      EXPECT_EQ(Http->Configure(Http, nullptr), EFI_SUCCESS);
      EXPECT_EQ(DestroyHttpChild(Instance), EFI_SUCCESS);
    }
    Tokens.clear();  // after the reset, which may still complete them; before the platform goes
    DriverFixture::TearDown();
  }

  virtual bool UseIpv6() { return false; }

  CallerToken &NewToken(const std::string &Label) {
    Tokens.push_back(std::make_unique<CallerToken>());
    CallerToken &T = *Tokens.back();
    T.Label = Label;
    T.Log = &Log;
    T.Token.Message = &T.Message;
    EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &CallerToken::OnSignal, &T,
                               &T.Token.Event),
              EFI_SUCCESS);
    return T;
  }

  // A request token; a Host field is added unless the caller gives header fields of its own.
  CallerToken &NewRequest(const std::string &Label, EFI_HTTP_METHOD Method, const std::string &Url,
                          HeaderList Headers = {}, const std::string &Body = "") {
    CallerToken &T = NewToken(Label);
    T.Url.assign(Url.begin(), Url.end());
    T.Request.Method = Method;
    T.Request.Url = T.Url.data();
    T.Message.Data.Request = &T.Request;
    if (Headers.empty()) Headers = {{"Host", "server"}};
    for (auto &[Name, Value] : Headers) {
      T.FieldText.push_back(Name);
      T.FieldText.push_back(Value);
    }
    for (size_t I = 0; I < Headers.size(); I++) {
      T.Fields.push_back({T.FieldText[2 * I].data(), T.FieldText[2 * I + 1].data()});
    }
    T.Message.HeaderCount = T.Fields.size();
    T.Message.Headers = T.Fields.data();
    T.Buffer = Body;
    T.Message.BodyLength = Body.size();
    T.Message.Body = Body.empty() ? nullptr : T.Buffer.data();
    return T;
  }

  // A response token: a header call (status, fields, first body bytes) or a body call.
  CallerToken &NewResponse(const std::string &Label, size_t BufferSize, bool HeaderCall = true) {
    CallerToken &T = NewToken(Label);
    if (HeaderCall) T.Message.Data.Response = &T.Response;
    T.Buffer.assign(BufferSize, '\0');
    T.Message.BodyLength = BufferSize;
    T.Message.Body = BufferSize == 0 ? nullptr : T.Buffer.data();
    return T;
  }

  // Polls until the token completes; false when it did not within MaxPolls.
  bool PollUntil(CallerToken &T, size_t MaxPolls = 200000) {
    for (size_t I = 0; I < MaxPolls && !T.Done; I++) Http->Poll(Http);
    return T.Done;
  }

  // Sends a GET and waits for its transmission.
  EFI_STATUS Get(const std::string &Url, HeaderList Headers = {}) {
    CallerToken &T = NewRequest("get " + Url, HttpMethodGet, Url, std::move(Headers));
    EFI_STATUS Status = Http->Request(Http, &T.Token);
    if (EFI_ERROR(Status)) return Status;
    if (!PollUntil(T)) return EFI_TIMEOUT;
    return T.Token.Status;
  }

  // Reads one response whole: a header call, then body calls until BodyLength is 0.
  Fetched ReadResponse(size_t PieceSize = 4096, size_t MaxBodyCalls = 1u << 20) {
    Fetched Out;
    CallerToken &Head = NewResponse("head", PieceSize);
    EFI_STATUS Status = Http->Response(Http, &Head.Token);
    if (!EFI_ERROR(Status) && !PollUntil(Head)) Status = EFI_TIMEOUT;
    // A token that was accepted is completed: its status is the one the caller goes by.
    Out.Status = Head.Done ? Head.Token.Status : Status;
    Out.Code = Head.Response.StatusCode;
    Out.StatusNumber = Instance->StatusNumber;
    Out.Headers = Head.TakeHeaders();
    if (Out.Status != EFI_SUCCESS && Out.Status != EFI_HTTP_ERROR) return Out;
    Out.Body = Head.Delivered();
    if (Head.Message.BodyLength == 0 && PieceSize != 0) {
      DropToken(Head);
      return Out;
    }
    DropToken(Head);
    while (Out.BodyCalls < MaxBodyCalls) {
      CallerToken &Piece = NewResponse("body", PieceSize, false);
      Out.BodyCalls++;
      Status = Http->Response(Http, &Piece.Token);
      if (!EFI_ERROR(Status) && !PollUntil(Piece)) Status = EFI_TIMEOUT;
      if (Piece.Done) Status = Piece.Token.Status;
      if (Status != EFI_SUCCESS && Status != EFI_HTTP_ERROR) {
        Out.BodyStatus = Status;
        DropToken(Piece);
        break;
      }
      const size_t Length = Piece.Message.BodyLength;
      Out.Body += Piece.Delivered();
      DropToken(Piece);
      if (Length == 0) break;
    }
    return Out;
  }

  // A token that has completed is of no further use; keeps the list short in long reads.
  void DropToken(CallerToken &T) {
    for (auto It = Tokens.begin(); It != Tokens.end(); ++It) {
      if (It->get() == &T) {
        Tokens.erase(It);
        return;
      }
    }
  }

  HttpInstance *Instance = nullptr;
  EFI_HTTP_PROTOCOL *Http = nullptr;
  std::vector<std::unique_ptr<CallerToken>> Tokens;
  std::vector<std::string> Log;  // labels of completed tokens, in completion order
};

// The same child on the simulated network, whose peer each test scripts.
class HttpSimFixture : public HttpFixture {
 protected:
  std::unique_ptr<host::net::TcpNetwork> MakeNetwork() override {
    auto Network = std::make_unique<host::net::SimNetwork>();
    SimNet = Network.get();
    return Network;
  }
  host::net::SimNetwork &Sim() { return *SimNet; }
  host::services::Settings &Settings() { return Services->GetSettings(); }

  host::net::SimNetwork *SimNet = nullptr;
};

}  // namespace quilvane::test
