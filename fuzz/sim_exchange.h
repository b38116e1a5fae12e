// One whole exchange with the driver on a fresh host platform and the simulated network, as a
// firmware caller runs it: load the driver, connect the network controller, create a child,
// configure, send requests, read each response (header call, then body calls), Configure(NULL),
// destroy the child, disconnect, unload. Every step is bounded (no wait longer than a number
// of polls) and every step runs whatever the ones before it returned, so a run always ends,
// and what it leaves in the pool afterwards is measured.
//
// Header-only and free of any test framework: the fuzz targets and the integration tests
// (sweeps, hostile peers) share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/globals.h"
#include "driver/driver.h"
#include "host/core/platform.h"
#include "host/net/sim_network.h"
#include "host/services/services.h"
#include "platform/uefi.h"

namespace quilvane::fuzz {

struct ExchangeOptions {
  std::string Url = "http://127.0.0.1/";
  EFI_HTTP_METHOD Method = HttpMethodGet;
  size_t Requests = 1;
  bool Pipelined = false;      // every request sent before the first response is read
  size_t PieceSize = 4096;     // the body buffer of each header and body call
  size_t MaxBodyCalls = 1000;  // per response
  UINT32 TimeOutMillisec = 1000;
  uint32_t IoTimeoutMillisec = 0;  // the platform's I/O time-out setting; 0 keeps the default
  size_t MaxPolls = 400000;        // per token: then the caller cancels it
  // Scripts the simulated network before the driver is loaded.
  std::function<void(host::net::SimNetwork &)> Script;
  // Fails the n-th pool allocation counted from the driver's load (0: none fails).
  uint64_t FailAllocation = 0;
  // Runs on the platform before the driver is loaded (extra services, variables), and after
  // the driver is gone, before the network goes.
  std::function<void(host::Platform &)> Setup;
  std::function<void(host::Platform &)> Cleanup;
  // Replaces the requests and responses: runs on the configured child instead.
  std::function<void(EFI_HTTP_PROTOCOL *, host::Platform &)> Custom;
  // Called after each response has been read whole (index, platform), e.g. for the pool's
  // high-water mark.
  std::function<void(size_t, host::Platform &)> AfterResponse;
};

struct ResponseOutcome {
  EFI_STATUS Request = EFI_NOT_STARTED;  // the request token's status (or the call's failure)
  EFI_STATUS Header = EFI_NOT_STARTED;   // the header call's
  EFI_STATUS BodyStatus = EFI_SUCCESS;   // of the first body call that failed, if any
  EFI_HTTP_STATUS_CODE Code = HTTP_STATUS_UNSUPPORTED_STATUS;
  size_t HeaderCount = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  size_t BodyCalls = 0;
  bool Complete = false;  // a body call returned no bytes: the body ended
};

struct ExchangeResult {
  EFI_STATUS Load = EFI_NOT_STARTED, Connect = EFI_NOT_STARTED, Create = EFI_NOT_STARTED,
             Configure = EFI_NOT_STARTED, Unconfigure = EFI_NOT_STARTED, Destroy = EFI_NOT_STARTED,
             Disconnect = EFI_NOT_STARTED, Unload = EFI_NOT_STARTED;
  std::vector<ResponseOutcome> Responses;
  size_t CancelledByCaller = 0;  // tokens still waiting after MaxPolls, which the caller cancelled
  bool Hung = false;             // an accepted token stayed unsignalled even after a cancel
  size_t Unsignalled = 0;        // accepted tokens never signalled, even by the teardown
  uint64_t Allocations = 0;      // pool allocations from the load to the unload
  uint64_t Outstanding = 0;      // pool allocations left after the teardown
  std::string Leaks;             // the pool's report of them
  uint64_t HighWaterBytes = 0;   // of the pool, from the load on
  uint64_t VirtualTime = 0;      // 100 ns units the exchange took on the virtual clock
  size_t Connections = 0;
  std::string Sent;           // everything the driver sent
  bool FailureFired = false;  // the chosen allocation was reached
  // Driver calls that returned at another task priority than they were called at, and the
  // priority the run ended at: each entry point must give back the level it was given.
  size_t TplFaults = 0;
  EFI_TPL EndTpl = TPL_APPLICATION;
  bool TplKept() const { return TplFaults == 0 && EndTpl == TPL_APPLICATION; }
  std::string Schedule;  // the interrupts the run took, to replay a failure
  std::string Describe() const;
};

namespace detail {

// A caller's token with its own event, message and buffers.
struct Token {
  EFI_HTTP_TOKEN Http{};
  EFI_HTTP_MESSAGE Message{};
  EFI_HTTP_REQUEST_DATA Request{};
  EFI_HTTP_RESPONSE_DATA Response{};
  std::u16string Url;
  std::vector<EFI_HTTP_HEADER> Fields;
  std::string Buffer;
  bool Accepted = false;
  bool Done = false;
  static VOID EFIAPI OnSignal(EFI_EVENT, VOID *Context) {
    static_cast<Token *>(Context)->Done = true;
  }
};

class Exchange {
 public:
  explicit Exchange(const ExchangeOptions &Options) : O_(Options) {}

  ExchangeResult Run() {
    host::Platform Host;
    Host.GetInterrupts().SetSchedule(host::InterruptSchedule::FromEnvironment());
    R_.Schedule = Host.GetInterrupts().Schedule().Describe();
    SetSystemTables(nullptr, Host.SystemTable());
    std::unique_ptr<host::services::Services> Services;
    if (EFI_ERROR(host::services::Install(Host, Services))) {
      R_.Load = EFI_DEVICE_ERROR;
      SetSystemTables(nullptr, nullptr);
      return R_;
    }
    if (O_.IoTimeoutMillisec != 0)
      Services->GetSettings().Set(IoTimeoutSetting, O_.IoTimeoutMillisec);
    {
      host::net::SimNetwork Net;
      if (O_.Script) O_.Script(Net);
      if (!EFI_ERROR(Net.Install())) {
        Host_ = &Host;
        if (O_.Setup) O_.Setup(Host);
        const uint64_t Start = Host.GetClock().Now();
        host::Pool &Pool = Host.GetPool();
        const uint64_t Before = Pool.AllocationCount();
        const uint64_t BytesBefore = Pool.OutstandingBytes();
        Pool.ResetHighWater();
        if (O_.FailAllocation != 0) Pool.FailNthAllocation(O_.FailAllocation);
        Drive(Net);
        R_.Allocations = Pool.AllocationCount() - Before;
        R_.FailureFired = O_.FailAllocation != 0 && R_.Allocations >= O_.FailAllocation;
        Pool.FailNthAllocation(0);
        R_.HighWaterBytes = Pool.HighWaterBytes() - BytesBefore;
        R_.VirtualTime = Host.GetClock().Now() - Start;
        R_.Connections = Net.ConnectionsMade();
        R_.Sent = Net.AllSent();
        if (O_.Cleanup) O_.Cleanup(Host);
        Net.Uninstall();
      }
    }
    host::services::Uninstall(Services);
    R_.EndTpl = Host.CurrentTpl();
    R_.Outstanding = Host.GetPool().OutstandingCount();
    if (R_.Outstanding != 0) R_.Leaks = Host.GetPool().Report();
    SetSystemTables(nullptr, nullptr);
    return R_;
  }

 private:
  void Drive(host::net::SimNetwork &Net) {
    EFI_BOOT_SERVICES *BS = Host_->BootServices();
    // The image handle, as a loader leaves it.
    EFI_LOADED_IMAGE_PROTOCOL Image{};
    Image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    Image.SystemTable = Host_->SystemTable();
    Image.ImageCodeType = EfiBootServicesCode;
    Image.ImageDataType = EfiBootServicesData;
    EFI_HANDLE ImageHandle = nullptr;
    if (EFI_ERROR(BS->InstallMultipleProtocolInterfaces(&ImageHandle, &gEfiLoadedImageProtocolGuid,
                                                        &Image, nullptr))) {
      R_.Load = EFI_OUT_OF_RESOURCES;
      return;
    }
    R_.Load = ImageEntry(ImageHandle, Host_->SystemTable());
    if (!EFI_ERROR(R_.Load)) {
      R_.Connect = BS->ConnectController(Net.Controller(), nullptr, nullptr, FALSE);
      EFI_HANDLE Child = nullptr;
      EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
      R_.Create = BS->HandleProtocol(Net.Controller(), &gEfiHttpServiceBindingProtocolGuid,
                                     reinterpret_cast<VOID **>(&Binding));
      if (!EFI_ERROR(R_.Create)) R_.Create = Binding->CreateChild(Binding, &Child);
      EFI_HTTP_PROTOCOL *Http = nullptr;
      if (!EFI_ERROR(R_.Create)) {
        R_.Create =
            BS->HandleProtocol(Child, &gEfiHttpProtocolGuid, reinterpret_cast<VOID **>(&Http));
      }
      if (!EFI_ERROR(R_.Create)) {
        Http_ = Http;
        Talk();
        R_.Unconfigure = Checked([&] { return Http->Configure(Http, nullptr); });
        R_.Destroy = Binding->DestroyChild(Binding, Child);
        Http_ = nullptr;
      }
      R_.Disconnect = BS->DisconnectController(Net.Controller(), nullptr, nullptr);
      if (Image.Unload != nullptr) R_.Unload = Image.Unload(ImageHandle);
      // A failed unload leaves the driver in place; the host cannot do better than retry once
      // nothing fails any more, as firmware would at its next attempt.
      if (EFI_ERROR(R_.Unload) && Image.Unload != nullptr) {
        Host_->GetPool().FailNthAllocation(0);
        BS->DisconnectController(Net.Controller(), nullptr, nullptr);
        Image.Unload(ImageHandle);
      }
    }
    for (auto &T : Tokens_) {
      if (T->Accepted && !T->Done) R_.Unsignalled++;
      if (T->Http.Event != nullptr) BS->CloseEvent(T->Http.Event);
    }
    Tokens_.clear();
    BS->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiLoadedImageProtocolGuid, &Image,
                                            nullptr);
  }

  Token *NewToken() {
    Tokens_.push_back(std::make_unique<Token>());
    Token *T = Tokens_.back().get();
    T->Http.Message = &T->Message;
    if (EFI_ERROR(Host_->BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                                     &Token::OnSignal, T, &T->Http.Event))) {
      return nullptr;
    }
    return T;
  }

  // Polls until the token is signalled. A token still waiting after MaxPolls is cancelled, as
  // a caller that gives up would (a plain body receive has no time-out of the driver's own);
  // only a token that even the cancel leaves waiting is a hang.
  // Calls one of the driver's entry points and notes whether it gave the level back.
  template <typename F>
  EFI_STATUS Checked(F &&Entry) {
    const EFI_TPL Before = Host_->CurrentTpl();
    EFI_STATUS Status = Entry();
    if (Host_->CurrentTpl() != Before) R_.TplFaults++;
    return Status;
  }
  EFI_STATUS Poll() {
    return Checked([&] { return Http_->Poll(Http_); });
  }

  bool Wait(Token *T) {
    for (size_t I = 0; I < O_.MaxPolls && !T->Done; I++) Poll();
    if (T->Done) return true;
    R_.CancelledByCaller++;
    Checked([&] { return Http_->Cancel(Http_, &T->Http); });
    for (size_t I = 0; I < 100 && !T->Done; I++) Poll();
    if (!T->Done) R_.Hung = true;
    return T->Done;
  }

  // Request; the status of its token once signalled, or why it never was.
  EFI_STATUS Send() {
    Token *T = NewToken();
    if (T == nullptr) return EFI_OUT_OF_RESOURCES;
    T->Url.assign(O_.Url.begin(), O_.Url.end());
    T->Url.push_back(u'\0');
    T->Request.Method = O_.Method;
    T->Request.Url = T->Url.data();
    T->Message.Data.Request = &T->Request;
    T->Fields.push_back({const_cast<CHAR8 *>("Host"), const_cast<CHAR8 *>("server")});
    T->Message.HeaderCount = T->Fields.size();
    T->Message.Headers = T->Fields.data();
    EFI_STATUS Status = Checked([&] { return Http_->Request(Http_, &T->Http); });
    if (EFI_ERROR(Status)) return Status;
    T->Accepted = true;
    return Wait(T) ? T->Http.Status : EFI_TIMEOUT;
  }

  Token *Call(bool HeaderCall, EFI_STATUS *Status) {
    Token *T = NewToken();
    if (T == nullptr) {
      *Status = EFI_OUT_OF_RESOURCES;
      return nullptr;
    }
    if (HeaderCall) T->Message.Data.Response = &T->Response;
    T->Buffer.assign(O_.PieceSize, '\0');
    T->Message.BodyLength = O_.PieceSize;
    T->Message.Body = O_.PieceSize == 0 ? nullptr : T->Buffer.data();
    *Status = Checked([&] { return Http_->Response(Http_, &T->Http); });
    if (EFI_ERROR(*Status)) return T;
    T->Accepted = true;
    *Status = Wait(T) ? T->Http.Status : EFI_TIMEOUT;
    return T;
  }

  void FreeHeaders(Token *T, ResponseOutcome *Out) {
    EFI_BOOT_SERVICES *BS = Host_->BootServices();
    for (UINTN I = 0; I < T->Message.HeaderCount && T->Message.Headers != nullptr; I++) {
      const EFI_HTTP_HEADER &H = T->Message.Headers[I];
      Out->Headers.emplace_back(H.FieldName ? H.FieldName : "", H.FieldValue ? H.FieldValue : "");
      BS->FreePool(T->Message.Headers[I].FieldName);
      BS->FreePool(T->Message.Headers[I].FieldValue);
    }
    if (T->Message.Headers != nullptr) BS->FreePool(T->Message.Headers);
    T->Message.Headers = nullptr;
  }

  void Read(ResponseOutcome &Out) {
    EFI_STATUS Status = EFI_SUCCESS;
    Token *Head = Call(true, &Status);
    Out.Header = Status;
    if (Head == nullptr) return;
    Out.Code = Head->Response.StatusCode;
    if (Head->Done) {
      Out.HeaderCount = Head->Message.HeaderCount;
      FreeHeaders(Head, &Out);
    }
    if (Status != EFI_SUCCESS && Status != EFI_HTTP_ERROR) return;
    Out.Body.append(Head->Buffer.data(), Head->Message.BodyLength);
    if (Head->Message.BodyLength == 0 && O_.PieceSize != 0) {
      Out.Complete = true;
      return;
    }
    while (Out.BodyCalls < O_.MaxBodyCalls) {
      Out.BodyCalls++;
      Token *Piece = Call(false, &Status);
      if (Status != EFI_SUCCESS && Status != EFI_HTTP_ERROR) {
        Out.BodyStatus = Status;
        return;
      }
      Out.Body.append(Piece->Buffer.data(), Piece->Message.BodyLength);
      if (Piece->Message.BodyLength == 0) {
        Out.Complete = true;
        return;
      }
      DropSpent();
    }
  }

  // Tokens signalled and done with; keeps long runs short of memory.
  void DropSpent() {
    for (auto It = Tokens_.begin(); It != Tokens_.end();) {
      if ((*It)->Done) {
        Host_->BootServices()->CloseEvent((*It)->Http.Event);
        It = Tokens_.erase(It);
      } else {
        ++It;
      }
    }
  }

  void Talk() {
    EFI_HTTPv4_ACCESS_POINT V4{};
    V4.UseDefaultAddress = TRUE;
    EFI_HTTP_CONFIG_DATA Config{};
    Config.HttpVersion = HttpVersion11;
    Config.TimeOutMillisec = O_.TimeOutMillisec;
    Config.LocalAddressIsIPv6 = FALSE;
    Config.AccessPoint.IPv4Node = &V4;
    R_.Configure = Checked([&] { return Http_->Configure(Http_, &Config); });
    if (EFI_ERROR(R_.Configure)) return;
    if (O_.Custom) {
      O_.Custom(Http_, *Host_);
      return;
    }

    R_.Responses.resize(O_.Requests);
    if (O_.Pipelined) {
      for (ResponseOutcome &Out : R_.Responses) Out.Request = Send();
    }
    for (size_t I = 0; I < R_.Responses.size(); I++) {
      ResponseOutcome &Out = R_.Responses[I];
      if (!O_.Pipelined) Out.Request = Send();
      // A response is asked for only after its request went out, as the protocol wants.
      if (Out.Request == EFI_SUCCESS) Read(Out);
      if (O_.AfterResponse) O_.AfterResponse(I, *Host_);
      DropSpent();
    }
  }

  const ExchangeOptions &O_;
  ExchangeResult R_;
  host::Platform *Host_ = nullptr;
  EFI_HTTP_PROTOCOL *Http_ = nullptr;
  std::vector<std::unique_ptr<Token>> Tokens_;
};

}  // namespace detail

inline ExchangeResult RunExchange(const ExchangeOptions &Options) {
  return detail::Exchange(Options).Run();
}

inline std::string ExchangeResult::Describe() const {
  auto S = [](EFI_STATUS Status) {
    return EFI_ERROR(Status) ? "E" + std::to_string(Status & ~(UINTN{1} << 63)) : std::string("ok");
  };
  std::string Out = "load " + S(Load) + " connect " + S(Connect) + " create " + S(Create) +
                    " configure " + S(Configure) + " unconfigure " + S(Unconfigure) + " destroy " +
                    S(Destroy) + " disconnect " + S(Disconnect) + " unload " + S(Unload);
  for (size_t I = 0; I < Responses.size(); I++) {
    const ResponseOutcome &R = Responses[I];
    Out += "\n  #" + std::to_string(I) + " request " + S(R.Request) + " header " + S(R.Header) +
           " body " + S(R.BodyStatus) + " (" + std::to_string(R.Body.size()) + " bytes" +
           (R.Complete ? ", complete)" : ")");
  }
  if (CancelledByCaller != 0)
    Out += "\n  cancelled by the caller: " + std::to_string(CancelledByCaller);
  if (Hung) Out += "\n  hung";
  if (Unsignalled != 0) Out += "\n  unsignalled tokens: " + std::to_string(Unsignalled);
  if (TplFaults != 0) Out += "\n  calls that left the TPL changed: " + std::to_string(TplFaults);
  if (EndTpl != TPL_APPLICATION) Out += "\n  ended at TPL " + std::to_string(EndTpl);
  if (!TplKept() || Outstanding != 0 || Hung) Out += "\n  (" + Schedule + ")";
  if (Outstanding != 0) Out += "\n  outstanding:\n" + Leaks;
  return Out;
}

}  // namespace quilvane::fuzz
