/*
 * Plays a client of the driver's HTTP protocol and checks on the way that calls into the driver
 * return at the task priority they were made at. Create makes a child and puts a table of checking
 * wrappers in front of the driver's interface, so that later calls through Http_ pass the check.
 * Configure must come before a request; PrepareRequest and Send then issue it, and Fetch collects
 * the headers and body. Completion travels through a flag in each token, which its event sets and
 * Wait polls for. Destroy undoes Create.
 */
#include "firmware/check/http_caller.h"

#include "firmware/check/console.h"
#include "firmware/check/tpl_watch.h"

namespace check {

namespace {

// The caller's token events: the driver signals them, and they run at their own level.
VOID EFIAPI TokenDone(EFI_EVENT Event, VOID *Context) {
  // The event was created at TPL_CALLBACK, so the firmware must run this at exactly that level,
  // whatever level the driver signalled it from.
  ExpectTpl("a token's notify function ran at another level than its own", TPL_CALLBACK);
  *static_cast<BOOLEAN *>(Context) = TRUE;
}

// Reads the pointer stored directly behind the protocol table, where Create put the driver's own
// interface. Nothing may come between the two in Checked_. A null This yields null, which the
// wrappers answer with EFI_INVALID_PARAMETER without reaching the driver.
EFI_HTTP_PROTOCOL *DriverOf(EFI_HTTP_PROTOCOL *This) {
  return This == nullptr ? nullptr : *reinterpret_cast<EFI_HTTP_PROTOCOL **>(This + 1);
}

}  // namespace

// Each checked member: the driver's, then the level it left.
#define CHECKED_CALL(What, Call)                       \
  const EFI_TPL Before = CurrentTpl();                 \
  EFI_HTTP_PROTOCOL *Driver = DriverOf(This);          \
  if (Driver == nullptr) return EFI_INVALID_PARAMETER; \
  const EFI_STATUS Status = Driver->Call;              \
  ExpectTpl(What, Before);                             \
  return Status

// Like the five wrappers below, passes the driver its own interface instead of This, which the
// driver would not recognise as one of its instances.
EFI_STATUS EFIAPI HttpCaller::CheckedGetModeData(EFI_HTTP_PROTOCOL *This,
                                                 EFI_HTTP_CONFIG_DATA *Data) {
  CHECKED_CALL("GetModeData left the task priority changed", GetModeData(Driver, Data));
}
EFI_STATUS EFIAPI HttpCaller::CheckedConfigure(EFI_HTTP_PROTOCOL *This,
                                               EFI_HTTP_CONFIG_DATA *Data) {
  CHECKED_CALL("Configure left the task priority changed", Configure(Driver, Data));
}
EFI_STATUS EFIAPI HttpCaller::CheckedRequest(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
  CHECKED_CALL("Request left the task priority changed", Request(Driver, Token));
}
EFI_STATUS EFIAPI HttpCaller::CheckedCancel(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
  CHECKED_CALL("Cancel left the task priority changed", Cancel(Driver, Token));
}
EFI_STATUS EFIAPI HttpCaller::CheckedResponse(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
  CHECKED_CALL("Response left the task priority changed", Response(Driver, Token));
}
EFI_STATUS EFIAPI HttpCaller::CheckedPoll(EFI_HTTP_PROTOCOL *This) {
  CHECKED_CALL("Poll left the task priority changed", Poll(Driver));
}
#undef CHECKED_CALL

// A failure returns at once and releases nothing; what was made so far stays in the members for
// Destroy. After success the object must stay where it is, because Http_ points into its own
// Checked_.
EFI_STATUS HttpCaller::Create(EFI_SERVICE_BINDING_PROTOCOL *Service) {
  Service_ = Service;
  // A timer without a notify function, so that Wait can poll it with CheckEvent.
  EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Limit_);
  if (EFI_ERROR(Status)) return Status;
  const EFI_TPL Before = CurrentTpl();
  Status = Service->CreateChild(Service, &Child_);
  ExpectTpl("CreateChild left the task priority changed", Before);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->HandleProtocol(Child_, &gEfiHttpProtocolGuid, reinterpret_cast<VOID **>(&Http_));
  if (EFI_ERROR(Status)) return Status;
  Checked_.Protocol = {CheckedGetModeData, CheckedConfigure, CheckedRequest,
                       CheckedCancel,      CheckedResponse,  CheckedPoll};
  Checked_.Driver = Http_;
  Http_ = &Checked_.Protocol;  // this caller's own calls are checked too
  return EFI_SUCCESS;
}

// The access points are static because Config holds only pointers to them. The IPv4 one asks for
// the default address, which leaves its zero address and mask unused; the IPv6 one names its local
// address.
EFI_STATUS HttpCaller::Configure(BOOLEAN Ipv6) {
  static EFI_HTTPv4_ACCESS_POINT Ipv4Node = {TRUE, {{0, 0, 0, 0}}, {{0, 0, 0, 0}}, 0};
  static EFI_HTTPv6_ACCESS_POINT Ipv6Node = {
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}}, 0};
  EFI_HTTP_CONFIG_DATA Config;
  ZeroBytes(&Config, sizeof(Config));
  Config.HttpVersion = HttpVersion11;
  Config.TimeOutMillisec = 2000;
  Config.LocalAddressIsIPv6 = Ipv6;
  if (Ipv6) {
    Config.AccessPoint.IPv6Node = &Ipv6Node;
  } else {
    Config.AccessPoint.IPv4Node = &Ipv4Node;
  }
  return Http_->Configure(Http_, &Config);
}

// Resets the instance by configuring it with null before its child goes. Both steps run even if
// the first fails, and the first error is the one returned. The members end up null, so a second
// call does nothing and succeeds.
EFI_STATUS HttpCaller::Destroy() {
  EFI_STATUS Status = EFI_SUCCESS;
  if (Http_ != nullptr) Status = Http_->Configure(Http_, nullptr);
  if (Child_ != nullptr) {
    const EFI_TPL Before = CurrentTpl();
    EFI_STATUS Destroyed = Service_->DestroyChild(Service_, Child_);
    ExpectTpl("DestroyChild left the task priority changed", Before);
    if (!EFI_ERROR(Status)) Status = Destroyed;
  }
  if (Limit_ != nullptr) gBS->CloseEvent(Limit_);
  Http_ = nullptr;
  Child_ = nullptr;
  Limit_ = nullptr;
  return Status;
}

// The token and its event keep addresses inside *T, so T must not be copied or moved until Forget.
// Zeroing also clears Done and terminates the text buffers filled later.
BOOLEAN HttpCaller::Prepare(CallerToken *T) {
  ZeroBytes(T, sizeof(*T));
  T->Token.Message = &T->Message;
  return !EFI_ERROR(
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TokenDone, &T->Done, &T->Token.Event));
}

VOID HttpCaller::Forget(CallerToken *T) {
  if (T->Token.Event != nullptr) gBS->CloseEvent(T->Token.Event);
  T->Token.Event = nullptr;
}

// URL, host and header field are kept in T, which must therefore outlive the request. Text that
// does not fit is cut.
BOOLEAN HttpCaller::PrepareRequest(CallerToken *T, EFI_HTTP_METHOD Method, const CHAR8 *Url,
                                   const CHAR8 *Host) {
  if (!Prepare(T)) return FALSE;
  UINTN I = 0;
  for (; Url[I] != 0 && I + 1 < sizeof(T->Url) / sizeof(T->Url[0]); I++) {
    T->Url[I] = static_cast<UINT8>(Url[I]);
  }
  T->Url[I] = 0;
  UINTN HostLength = TextLength(Host);
  if (HostLength >= sizeof(T->Host)) HostLength = sizeof(T->Host) - 1;
  CopyBytes(T->Host, Host, HostLength);
  T->Request.Method = Method;
  T->Request.Url = T->Url;
  T->Fields[0].FieldName = const_cast<CHAR8 *>("Host");
  T->Fields[0].FieldValue = T->Host;
  T->Message.Data.Request = &T->Request;
  T->Message.HeaderCount = 1;
  T->Message.Headers = T->Fields;
  return TRUE;
}

// Only the header call supplies a Response structure; without one the driver is asked for more
// body alone. BodySize is limited to the token's buffer, and 0 passes no buffer at all.
BOOLEAN HttpCaller::PrepareResponse(CallerToken *T, BOOLEAN HeaderCall, UINTN BodySize) {
  if (!Prepare(T)) return FALSE;
  if (HeaderCall) T->Message.Data.Response = &T->Response;
  if (BodySize > sizeof(T->Body)) BodySize = sizeof(T->Body);
  T->Message.BodyLength = BodySize;
  T->Message.Body = BodySize == 0 ? nullptr : T->Body;
  return TRUE;
}

// Must be called below TPL_CALLBACK, or TokenDone could not run and Done would stay FALSE until
// the limit. Done is read again at the end, so a completion that coincides with the limit still
// counts.
BOOLEAN HttpCaller::Wait(CallerToken *T) {
  if (T->Done) return TRUE;
  gBS->SetTimer(Limit_, TimerRelative, Milliseconds(kWaitLimit));
  while (!T->Done && gBS->CheckEvent(Limit_) != EFI_SUCCESS) Http_->Poll(Http_);
  gBS->SetTimer(Limit_, TimerCancel, 0);
  return T->Done;
}

EFI_STATUS HttpCaller::Send(CallerToken *T) {
  EFI_STATUS Status = Http_->Request(Http_, &T->Token);
  if (EFI_ERROR(Status)) return Status;
  if (!Wait(T)) return EFI_TIMEOUT;
  return T->Token.Status;
}

// Overwrites *Out without releasing it, so an earlier body needs ReleaseFetched first. Returned is
// what the Response call gave back, Status how the header token ended, and BodyStatus stays
// EFI_SUCCESS unless a later piece fails.
VOID HttpCaller::Fetch(Fetched *Out, UINTN PieceSize) {
  ZeroBytes(Out, sizeof(*Out));
  CallerToken Head;
  if (!PrepareResponse(&Head, TRUE, PieceSize)) {
    Out->Returned = Out->Status = EFI_OUT_OF_RESOURCES;
    return;
  }
  Out->Returned = Http_->Response(Http_, &Head.Token);
  // A token that was accepted is completed: its status is the one the caller goes by.
  Out->Status = Head.Done || (!EFI_ERROR(Out->Returned) && Wait(&Head)) ? Head.Token.Status
                : EFI_ERROR(Out->Returned)                              ? Out->Returned
                                                                        : EFI_TIMEOUT;
  Out->Code = Head.Response.StatusCode;
  Out->HeaderCount = Head.Message.HeaderCount;
  // Copied before FreeHeaders gives the strings back.
  if (Head.Message.HeaderCount != 0 && Head.Message.Headers != nullptr) {
    Line First;
    First.Text(Head.Message.Headers[0].FieldName)
        .Text(": ")
        .Text(Head.Message.Headers[0].FieldValue);
    UINTN Length = TextLength(First.Get());
    if (Length >= sizeof(Out->FirstHeader)) Length = sizeof(Out->FirstHeader) - 1;
    CopyBytes(Out->FirstHeader, First.Get(), Length);
  }
  FreeHeaders(&Head.Message);
  Forget(&Head);
  // EFI_HTTP_ERROR means that a response with an error code arrived, and its body is still worth
  // reading.
  if (Out->Status != EFI_SUCCESS && Out->Status != EFI_HTTP_ERROR) return;
  Append(&Out->Body, Head.Body, Head.Message.BodyLength);
  // An empty first piece ends the body, except when PieceSize is 0 and none was asked for.
  if (Head.Message.BodyLength == 0 && PieceSize != 0) return;

  for (;;) {
    CallerToken Piece;
    if (!PrepareResponse(&Piece, FALSE, PieceSize)) {
      Out->BodyStatus = EFI_OUT_OF_RESOURCES;
      return;
    }
    Out->BodyCalls++;
    EFI_STATUS Status = Http_->Response(Http_, &Piece.Token);
    if (!EFI_ERROR(Status)) Status = Wait(&Piece) ? Piece.Token.Status : EFI_TIMEOUT;
    Forget(&Piece);
    if (Status != EFI_SUCCESS && Status != EFI_HTTP_ERROR) {
      Out->BodyStatus = Status;
      return;
    }
    Append(&Out->Body, Piece.Body, Piece.Message.BodyLength);
    // An empty piece marks the end. The count bounds a body that never ends: 64 is not above 64,
    // so the 65th call is the last.
    if (Piece.Message.BodyLength == 0 || Out->BodyCalls > 64) return;
  }
}

// For headers the driver allocated, never for a request's, which lie in the token. Names and
// values go before the array that points to them, and clearing the message makes a second call
// harmless.
VOID FreeHeaders(EFI_HTTP_MESSAGE *Message) {
  if (Message->Headers != nullptr) {
    for (UINTN I = 0; I < Message->HeaderCount; I++) {
      FreeFromDriver(Message->Headers[I].FieldName);
      FreeFromDriver(Message->Headers[I].FieldValue);
    }
    FreeFromDriver(Message->Headers);
  }
  Message->Headers = nullptr;
  Message->HeaderCount = 0;
}

VOID ReleaseFetched(Fetched *F) { Release(&F->Body); }

}  // namespace check
