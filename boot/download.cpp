#include "boot/download.h"

#include "boot/network.h"

namespace boot {

namespace {

constexpr UINTN kPiece = 1024 * 1024;
constexpr UINT32 kTimeoutMilliseconds = 20000;
constexpr UINTN kNoLength = ~static_cast<UINTN>(0);

// The caller's side of one HTTP child.
struct Session {
  EFI_SERVICE_BINDING_PROTOCOL *Service = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_HTTP_PROTOCOL *Http = nullptr;
  EFI_EVENT Event = nullptr;
  volatile BOOLEAN Done = FALSE;

  ~Session() {
    if (Http != nullptr) Http->Configure(Http, nullptr);
    if (Child != nullptr) Service->DestroyChild(Service, Child);
    if (Event != nullptr) gBS->CloseEvent(Event);
  }
};

VOID EFIAPI SetDone(EFI_EVENT, VOID *Context) { *static_cast<volatile BOOLEAN *>(Context) = TRUE; }

// Polls until the token's event came; the driver ends every token it took, with its time-out.
EFI_STATUS Wait(Session &S, EFI_HTTP_TOKEN *Token) {
  while (!S.Done) S.Http->Poll(S.Http);
  S.Done = FALSE;
  return Token->Status;
}

// "host[:port]" of an http:// or https:// URL, as the Host field's value.
VOID HostOf(const CHAR16 *Url, CHAR8 *Host, UINTN Capacity) {
  const CHAR16 *P = Url;
  while (*P != 0 && *P != u':') P++;
  if (*P == u':') P += 3;  // "://"
  UINTN Length = 0;
  while (*P != 0 && *P != u'/' && *P != u'?' && *P != u'#' && Length + 1 < Capacity) {
    Host[Length++] = static_cast<CHAR8>(*P++);
  }
  Host[Length] = 0;
}

BOOLEAN SameNameNoCase(const CHAR8 *A, const CHAR8 *B) {
  for (; *A != 0 && *B != 0; A++, B++) {
    CHAR8 X = (*A >= 'A' && *A <= 'Z') ? static_cast<CHAR8>(*A + 32) : *A;
    CHAR8 Y = (*B >= 'A' && *B <= 'Z') ? static_cast<CHAR8>(*B + 32) : *B;
    if (X != Y) return FALSE;
  }
  return *A == *B;
}

UINTN ContentLength(const EFI_HTTP_MESSAGE &Message) {
  for (UINTN I = 0; I < Message.HeaderCount; I++) {
    if (!SameNameNoCase(Message.Headers[I].FieldName, "Content-Length")) continue;
    UINTN Value = 0;
    const CHAR8 *P = Message.Headers[I].FieldValue;
    if (*P == 0) return kNoLength;
    for (; *P >= '0' && *P <= '9'; P++) Value = Value * 10 + static_cast<UINTN>(*P - '0');
    return *P == 0 ? Value : kNoLength;
  }
  return kNoLength;
}

VOID FreeHeaders(EFI_HTTP_MESSAGE &Message) {
  for (UINTN I = 0; I < Message.HeaderCount; I++) {
    Free(Message.Headers[I].FieldName);
    Free(Message.Headers[I].FieldValue);
  }
  Free(Message.Headers);
  Message.Headers = nullptr;
  Message.HeaderCount = 0;
}

// Room for Need more bytes; a body of unknown length grows by doubling.
BOOLEAN Reserve(Download *Out, UINTN *Capacity, UINTN Need) {
  if (Out->Length + Need <= *Capacity) return TRUE;
  UINTN Larger = *Capacity == 0 ? 4 * kPiece : *Capacity * 2;
  while (Larger < Out->Length + Need) Larger *= 2;
  auto *Data = static_cast<UINT8 *>(Allocate(Larger));
  if (Data == nullptr) return FALSE;
  CopyBytes(Data, Out->Data, Out->Length);
  Free(Out->Data);
  Out->Data = Data;
  *Capacity = Larger;
  return TRUE;
}

VOID ShowProgress(UINTN Have, UINTN Total) {
  Line Progress;
  Progress.Text("QuilvaneBoot: ").Number(Have / kPiece);
  if (Total != kNoLength) Progress.Text("/").Number(Total / kPiece);
  Progress.Text(" MiB").PrintOver();
}

}  // namespace

EFI_STATUS DownloadToMemory(EFI_HANDLE Controller, const CHAR16 *Url, Download *Out,
                            const CHAR8 **Problem) {
  *Out = Download{};
  Session S;
  EFI_STATUS Status = gBS->HandleProtocol(Controller, &gEfiHttpServiceBindingProtocolGuid,
                                          reinterpret_cast<VOID **>(&S.Service));
  if (EFI_ERROR(Status)) return *Problem = "the HTTP service binding", Status;
  if (EFI_ERROR(Status = S.Service->CreateChild(S.Service, &S.Child))) {
    S.Child = nullptr;
    return *Problem = "an HTTP child", Status;
  }
  if (EFI_ERROR(Status = gBS->HandleProtocol(S.Child, &gEfiHttpProtocolGuid,
                                             reinterpret_cast<VOID **>(&S.Http)))) {
    S.Http = nullptr;
    return *Problem = "the HTTP protocol of the child", Status;
  }
  if (EFI_ERROR(Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SetDone,
                                          const_cast<BOOLEAN *>(&S.Done), &S.Event))) {
    S.Event = nullptr;
    return *Problem = "an event", Status;
  }
  EFI_HTTPv4_ACCESS_POINT Node = {TRUE, {{0, 0, 0, 0}}, {{0, 0, 0, 0}}, 0};
  EFI_HTTP_CONFIG_DATA Config = {};
  Config.HttpVersion = HttpVersion11;
  Config.TimeOutMillisec = kTimeoutMilliseconds;
  Config.LocalAddressIsIPv6 = FALSE;
  Config.AccessPoint.IPv4Node = &Node;
  if (EFI_ERROR(Status = S.Http->Configure(S.Http, &Config))) {
    return *Problem = "configuring HTTP", Status;
  }

  const UINT64 Started = ClockMilliseconds();
  CHAR8 Host[256];
  HostOf(Url, Host, sizeof(Host));
  EFI_HTTP_HEADER Field = {const_cast<CHAR8 *>("Host"), Host};
  EFI_HTTP_REQUEST_DATA Request = {HttpMethodGet, const_cast<CHAR16 *>(Url)};
  EFI_HTTP_MESSAGE Message = {};
  Message.Data.Request = &Request;
  Message.HeaderCount = 1;
  Message.Headers = &Field;
  EFI_HTTP_TOKEN Token = {S.Event, EFI_NOT_READY, &Message};
  if (EFI_ERROR(Status = S.Http->Request(S.Http, &Token))) return *Problem = "the request", Status;
  if (EFI_ERROR(Status = Wait(S, &Token))) return *Problem = "sending the request", Status;

  EFI_HTTP_RESPONSE_DATA Response = {};
  EFI_HTTP_MESSAGE Head = {};
  Head.Data.Response = &Response;
  Token = {S.Event, EFI_NOT_READY, &Head};
  if (EFI_ERROR(Status = S.Http->Response(S.Http, &Token)))
    return *Problem = "the response", Status;
  Status = Wait(S, &Token);
  const UINTN Total = ContentLength(Head);
  FreeHeaders(Head);
  if (EFI_ERROR(Status)) return *Problem = "receiving the response", Status;
  if (Response.StatusCode != HTTP_STATUS_200_OK) {
    return *Problem = "the server's answer is not 200 OK", EFI_HTTP_ERROR;
  }

  UINTN Capacity = 0;
  if (Total != kNoLength && !Reserve(Out, &Capacity, Total == 0 ? 1 : Total)) {
    return *Problem = "memory for the body", EFI_OUT_OF_RESOURCES;
  }
  UINTN Shown = 0;
  while (Total == kNoLength || Out->Length < Total) {
    UINTN Want = Total == kNoLength ? kPiece : Total - Out->Length;
    if (Want > kPiece) Want = kPiece;
    if (!Reserve(Out, &Capacity, Want)) {
      Free(Out->Data);
      *Out = Download{};
      return *Problem = "memory for the body", EFI_OUT_OF_RESOURCES;
    }
    EFI_HTTP_MESSAGE Piece = {};
    Piece.BodyLength = Want;
    Piece.Body = Out->Data + Out->Length;
    Token = {S.Event, EFI_NOT_READY, &Piece};
    Status = S.Http->Response(S.Http, &Token);
    if (!EFI_ERROR(Status)) Status = Wait(S, &Token);
    // Without a length the body ends with the connection.
    if (Total == kNoLength && (Status == EFI_CONNECTION_FIN || Piece.BodyLength == 0)) break;
    if (EFI_ERROR(Status) || Piece.BodyLength == 0) {
      Free(Out->Data);
      *Out = Download{};
      return *Problem = "the body ended before all of it arrived",
             EFI_ERROR(Status) ? Status : EFI_END_OF_FILE;
    }
    Out->Length += Piece.BodyLength;
    if (Out->Length - Shown >= 4 * kPiece) {
      Shown = Out->Length;
      ShowProgress(Out->Length, Total);
    }
  }
  Out->Milliseconds = ClockMilliseconds() - Started;
  if (Shown != 0) ShowProgress(Out->Length, Total);
  if (Shown != 0) Line().Print();
  return EFI_SUCCESS;
}

}  // namespace boot
