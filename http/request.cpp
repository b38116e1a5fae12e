// The Request operation: picks or makes the connection for a request, serialises it and starts
// its transmission; the token completes later, when TCP has taken every byte.
#include "common/globals.h"
#include "common/http_instance.h"
#include "common/http_service.h"
#include "common/memory.h"
#include "common/platform_hooks.h"
#include "common/raised_tpl.h"
#include "common/scope_exit.h"
#include "common/token_envelope.h"
#include "dns/resolve.h"
#include "http/connection.h"
#include "http/http_operations.h"
#include "http/http_protocol.h"
#include "message/header_fields.h"
#include "message/request_builder.h"
#include "message/url_parser.h"
#include "tls/tls_session.h"
#include "transport/http_transport.h"
#include "transport/progress.h"
#include "transport/tcp_events.h"
#include "transport/tcp_family.h"
#include "transport/tcp_session.h"

namespace {

constexpr UINTN kInitialUrlBufferSize = 4096;
constexpr UINT16 kHttpPort = 80;
constexpr UINT16 kHttpsPort = 443;

BOOLEAN IsRequestMethod(EFI_HTTP_METHOD Method) {
  switch (Method) {
    case HttpMethodGet:
    case HttpMethodPost:
    case HttpMethodPatch:
    case HttpMethodHead:
    case HttpMethodPut:
    case HttpMethodDelete:
      return TRUE;
    default:
      return FALSE;
  }
}

BOOLEAN IsHttpsUrl(const CHAR8 *Url) {
  static constexpr CHAR8 kPrefix[] = "https://";
  for (UINTN I = 0; kPrefix[I] != 0; I++) {
    CHAR8 C = Url[I];
    if (C >= 'A' && C <= 'Z') C = static_cast<CHAR8>(C - 'A' + 'a');
    if (C != kPrefix[I]) return FALSE;  // also stops at the URL's NUL
  }
  return TRUE;
}

BOOLEAN SameText(const CHAR8 *A, const CHAR8 *B) {
  UINTN I = 0;
  for (; A[I] != 0 && A[I] == B[I]; I++) {
  }
  return A[I] == B[I];
}

VOID CloseTransmitEvent(TokenEnvelope *Envelope) {
  CloseTokenEventIfSet(&EnvelopeTransmitIo(Envelope)->Token.CompletionToken);
}

// A TLS child with the agent handle of the instance's family, or NULL.
EFI_HANDLE CreateTlsChildFor(HttpInstance *Instance) {
  HttpService *Service = Instance->Service;
  return CreateTlsSessionChild(
      Instance->LocalAddressIsIPv6 ? Service->Ipv6AgentHandle : Service->Ipv4AgentHandle,
      &Instance->TlsServiceBinding, &Instance->TlsProtocol, &Instance->TlsConfigProtocol);
}

// Ends the TLS child of a connection that is dropped: the next HTTPS connection gets a child
// set up for its own server, never a broken or half-closed session.
VOID EndTlsSessionChild(HttpInstance *Instance) {
  if (Instance->TlsChild == nullptr) return;
  CloseTlsIoEvents(Instance);
  DestroyTlsSessionChild(Instance);
}

// A connection that failed to carry a request is closed and forgotten, so that the next
// request makes a new one (with fresh connection events) instead of reusing a dead one.
VOID DropFailedConnection(HttpInstance *Instance) {
  CloseConnection(Instance);
  CloseConnectionEvents(Instance);
  EndTlsSessionChild(Instance);
  FreePool(Instance->ServerHost);
  Instance->ServerHost = nullptr;
  Instance->ServerPort = 0;
}

// Resolves HostName through DNS, widening it to the 16-bit text that the resolvers take.
EFI_STATUS ResolveHost(HttpInstance *Instance, const CHAR8 *HostName) {
  const UINTN Length = AsciiStrLen(HostName);
  CHAR16 *Wide = static_cast<CHAR16 *>(AllocateZeroPool(Length * 2 + 2));
  if (Wide == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN I = 0; I < Length; I++) Wide[I] = static_cast<UINT8>(HostName[I]);
  EFI_STATUS Status = Instance->LocalAddressIsIPv6
                          ? ResolveHostByDns6(Instance, Wide, &Instance->ServerAddress6)
                          : ResolveHostByDns4(Instance, Wide, &Instance->ServerAddress4);
  NotifyProgress(HttpNotifyHostLookup, Status);
  FreePool(Wide);
  return Status;
}

// The request asks the server for a 100 before it sends its body.
BOOLEAN ExpectsContinue(const EFI_HTTP_MESSAGE *Message) {
  if (Message->Data.Request == nullptr) return FALSE;
  const EFI_HTTP_HEADER *Expect = FindHeaderField(Message->HeaderCount, Message->Headers, "Expect");
  return Expect != nullptr && Expect->FieldValue != nullptr &&
         CompareTextNoCase(Expect->FieldValue, "100-continue") == 0;
}

TokenEnvelope *NewRequestEnvelope(HttpInstance *Instance, EFI_HTTP_TOKEN *Token) {
  TokenEnvelope *Envelope = static_cast<TokenEnvelope *>(AllocateZeroPool(sizeof(TokenEnvelope)));
  if (Envelope == nullptr) return nullptr;
  Envelope->HttpToken = Token;
  Envelope->Instance = Instance;
  Envelope->Method = Instance->RequestMethod;
  Envelope->ExpectsContinue = ExpectsContinue(Token->Message);
  return Envelope;
}

// The connection a request goes out on, with the envelope's transmit token: a new one is
// configured, and a request's connection is connected (for HTTPS with its session). A failure
// to set it up drops the connection.
EFI_STATUS ReadyConnection(HttpInstance *Instance, TokenEnvelope *Envelope, BOOLEAN HasRequest,
                           BOOLEAN NewConnection, BOOLEAN TlsCreated) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (TlsCreated) Status = SetupTlsSession(Instance);
  if (!EFI_ERROR(Status) && NewConnection) {
    Status = Instance->LocalAddressIsIPv6 ? ConfigureTcp6(Instance) : ConfigureTcp4(Instance);
    if (!EFI_ERROR(Status)) Status = CreateTransmitToken(Envelope);
  }
  // More body goes on the connection its request went out on, or nowhere: on a new one it
  // would be read as the start of a request.
  if (!EFI_ERROR(Status) && HasRequest) {
    Status = Instance->LocalAddressIsIPv6 ? ConnectServer6(Instance) : ConnectServer4(Instance);
  }
  NotifyProgress(HttpNotifyConnectionSetup, Status);
  if (EFI_ERROR(Status)) {
    DropFailedConnection(Instance);
    return Status;
  }
  if (!NewConnection && !TlsCreated) return CreateTransmitToken(Envelope);
  return EFI_SUCCESS;
}

// The bytes of a request (its target from the parsed URL) or of more body, in pool memory.
EFI_STATUS BuildMessageOf(HttpInstance *Instance, const EFI_HTTP_MESSAGE *Message,
                          const UrlParser *Parser, CHAR8 **RequestMessage, UINTN *RequestSize) {
  CHAR8 *Target = nullptr;
  if (Message->Data.Request != nullptr) {
    EFI_STATUS Status = GetRequestTarget(Instance->UrlBuffer, Parser, &Target);
    if (EFI_ERROR(Status)) return Status;
  }
  EFI_STATUS Status = BuildRequestMessage(Message, Target, RequestMessage, RequestSize);
  FreePool(Target);
  return Status;
}

// A send that failed once the connection was up: the connection is given up, and for HTTPS
// the session's closing output goes out before it drops.
EFI_STATUS FailSend(HttpInstance *Instance, TokenEnvelope *Envelope, CHAR8 *RequestMessage,
                    BOOLEAN Inserted, EFI_STATUS Failure) {
  if (Inserted) TokenMapRemoveTail(&Instance->PendingRequests);
  FreePool(RequestMessage);
  if (Instance->IsHttps) {
    ShutdownTlsSession(Instance);
    CloseTlsIoEvents(Instance);
  }
  DropFailedConnection(Instance);
  CloseTransmitEvent(Envelope);
  FreePool(Envelope);
  return Failure;
}

// Steps from the envelope on: ready the connection, build the message, start the transmission.
// Parser is the parsed UrlBuffer of a request, and null for a body-only call.
EFI_STATUS SendRequest(HttpInstance *Instance, EFI_HTTP_TOKEN *Token, const UrlParser *Parser,
                       BOOLEAN NewConnection, BOOLEAN TlsCreated) {
  EFI_HTTP_MESSAGE *Message = Token->Message;
  const BOOLEAN HasRequest = Message->Data.Request != nullptr;
  TokenEnvelope *Envelope = NewRequestEnvelope(Instance, Token);
  if (Envelope == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = ReadyConnection(Instance, Envelope, HasRequest, NewConnection, TlsCreated);
  if (EFI_ERROR(Status)) {
    CloseTransmitEvent(Envelope);
    FreePool(Envelope);
    return Status;
  }

  CHAR8 *RequestMessage = nullptr;
  UINTN RequestSize = 0;
  BOOLEAN Inserted = FALSE;
  Status = BuildMessageOf(Instance, Message, Parser, &RequestMessage, &RequestSize);
  const BOOLEAN Built = !EFI_ERROR(Status) && RequestMessage != nullptr;
  if (Built && HasRequest) {
    Status = TokenMapInsertTail(&Instance->PendingRequests, Token, Envelope);
    Inserted = !EFI_ERROR(Status);
  }
  if (Built && !EFI_ERROR(Status)) {
    Instance->CloseAfterResponse = FALSE;
    Status = Instance->SendMessage(Instance, Envelope, RequestMessage, RequestSize);
  }
  if (!Built || EFI_ERROR(Status)) {
    return FailSend(Instance, Envelope, RequestMessage, Inserted, Status);
  }

  gDeferredCall->Dispatch(gDeferredCall);
  return EFI_SUCCESS;
}

// A request behind a transmission still under way waits in PendingRequests; a completion's
// walk sends it.
// Its target is taken now, from the URL as Request parsed it: the queue never reads the
// caller's URL again.
EFI_STATUS QueueRequest(HttpInstance *Instance, EFI_HTTP_TOKEN *Token, const UrlParser *Parser) {
  TokenEnvelope *Envelope = NewRequestEnvelope(Instance, Token);
  if (Envelope == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = GetRequestTarget(Instance->UrlBuffer, Parser, &Envelope->Target);
  if (!EFI_ERROR(Status)) Status = CreateTransmitToken(Envelope);
  if (!EFI_ERROR(Status)) Status = TokenMapInsertTail(&Instance->PendingRequests, Token, Envelope);
  if (EFI_ERROR(Status)) {
    CloseTransmitEvent(Envelope);
    FreePool(Envelope->Target);
    FreePool(Envelope);
  }
  return Status;
}

// Copies the caller's URL into UrlBuffer, replacing it by a larger one when it does not fit.
// A URL that CheckUrlText refuses is refused before anything is allocated.
EFI_STATUS CopyUrl(HttpInstance *Instance, const CHAR16 *Url) {
  UINTN Count = 0;
  EFI_STATUS Status = CheckUrlText(Url, &Count);
  if (EFI_ERROR(Status)) return Status;

  UINTN Size = kInitialUrlBufferSize;
  if (Count + 1 > kInitialUrlBufferSize || Instance->UrlBuffer == nullptr) {
    if (Count + 1 > kInitialUrlBufferSize) Size = Count + 1;
    CHAR8 *Buffer = static_cast<CHAR8 *>(AllocateZeroPool(Size));
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    FreePool(Instance->UrlBuffer);
    Instance->UrlBuffer = Buffer;
  }
  return CopyWideToNarrow(Url, Instance->UrlBuffer, Size);
}

// A kept connection that nothing is expected on has received bytes since its last response:
// they answer nothing, and the connection carries no further request. Over TLS they are never
// decrypted: whatever record they began, the connection is done with.
BOOLEAN HasBytesWhileIdle(HttpInstance *Instance) {
  const BOOLEAN Idle = Instance->PendingRequests.Count == 0 &&
                       Instance->PendingResponses.Count == 0 && Instance->BodyParser == nullptr;
  return Idle && IdleConnectionHasBytes(Instance);
}

// A transmission in PendingRequests has not completed: the items still unsettled.
BOOLEAN TransmissionUnderWay(HttpInstance *Instance) {
  return Instance->PendingRequests.Unsettled != 0;
}

// A request in PendingRequests has not been handed to TCP yet.
BOOLEAN RequestWaitsUnsent(HttpInstance *Instance) {
  return FirstUnsentRequest(Instance) != nullptr;
}

}  // namespace

BOOLEAN IsTokenPending(TokenMap *Map, EFI_HTTP_TOKEN *Token) {
  // The event index holds the unsettled items: those whose token the caller has not had back.
  return TokenMapFindKey(Map, Token) != nullptr || TokenMapFindEvent(Map, Token->Event) != nullptr;
}

namespace {

// More body bytes of the request sent before, on the connection it went out on.
EFI_STATUS SendMoreBody(HttpInstance *Instance, EFI_HTTP_TOKEN *Token) {
  const EFI_HTTP_MESSAGE *Message = Token->Message;
  const EFI_HTTP_METHOD Method = Instance->RequestMethod;
  if ((Method != HttpMethodPost && Method != HttpMethodPatch && Method != HttpMethodPut) ||
      Instance->State < HttpStateTcpConfigured || Message->Body == nullptr ||
      Message->BodyLength == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // A request still queued behind a transmission in flight has not gone out: its body must
  // not go before it. Once it is handed to TCP, TCP keeps the order.
  if (RequestWaitsUnsent(Instance)) return EFI_NOT_READY;
  return SendRequest(Instance, Token, nullptr, FALSE, FALSE);
}

// Where a request goes, from its parsed URL. Parser and HostName are owned by the record.
struct RequestServer {
  UrlParser *Parser;
  CHAR8 *HostName;  // without the brackets of an IPv6 literal, for an IPv6 instance
  UINT16 Port;
};

VOID ReleaseRequestServer(RequestServer *Server) {
  FreePool(Server->Parser);
  FreePool(Server->HostName);
  *Server = {nullptr, nullptr, 0};
}

EFI_STATUS FindRequestServer(HttpInstance *Instance, const CHAR8 *Url, RequestServer *Server) {
  *Server = {nullptr, nullptr, 0};
  EFI_STATUS Status = ParseUrl(Url, static_cast<UINT32>(AsciiStrLen(Url)), &Server->Parser);
  if (EFI_ERROR(Status)) return Status;
  Status = GetHostFromUrl(Url, Server->Parser, &Server->HostName);
  if (EFI_ERROR(Status)) return Status;
  if (Server->HostName == nullptr) return EFI_NOT_FOUND;
  CHAR8 *HostName = Server->HostName;
  if (Instance->LocalAddressIsIPv6) {
    const UINTN Length = AsciiStrLen(HostName);
    if (Length >= 2 && HostName[0] == '[' && HostName[Length - 1] == ']') {
      CopyMem(HostName, HostName + 1, Length - 2);
      HostName[Length - 2] = 0;
    }
  }
  if (EFI_ERROR(GetPortFromUrl(Url, Server->Parser, &Server->Port))) {
    Server->Port = Instance->IsHttps ? kHttpsPort : kHttpPort;
  }
  return EFI_SUCCESS;
}

// The open connection carries this request only when it leads to the same place, in the same
// scheme: plain bytes must never go into a TLS session, nor the other way round.
BOOLEAN CanReuseConnection(HttpInstance *Instance, const RequestServer &Server,
                           BOOLEAN TlsCreated) {
  return Instance->ServerHost != nullptr && !Instance->CloseAfterResponse &&
         !EFI_ERROR(Instance->ConnectionFailure) && Instance->ServerPort == Server.Port &&
         SameText(Instance->ServerHost, Server.HostName) &&
         Instance->ConnectionIsHttps == Instance->IsHttps &&
         (!Instance->IsHttps ||
          (!TlsCreated && Instance->TlsState == EfiTlsSessionDataTransferring)) &&
         !HasBytesWhileIdle(Instance);
}

// An HTTPS request needs a TLS child; *TlsCreated tells whether it was made now.
EFI_STATUS EnsureTlsChild(HttpInstance *Instance, BOOLEAN *TlsCreated) {
  if (!Instance->IsHttps || Instance->TlsChild != nullptr) return EFI_SUCCESS;
  Instance->TlsChild = CreateTlsChildFor(Instance);
  if (Instance->TlsChild == nullptr) return EFI_DEVICE_ERROR;  // no TLS on this platform
  *TlsCreated = TRUE;
  return EFI_SUCCESS;
}

// The old connection goes. The old session's closing output goes out before its connection
// does, but the connection is dropped whatever becomes of it: a farewell that cannot be sent
// must not keep this request, or every later one, from a new connection.
VOID DropOldConnection(HttpInstance *Instance, BOOLEAN WasHttps, BOOLEAN TlsCreated) {
  if (WasHttps && Instance->TlsChild != nullptr && !TlsCreated &&
      Instance->State == HttpStateTcpConnected) {
    ShutdownTlsSession(Instance);
  }
  CloseConnection(Instance);
  if (Instance->State == HttpStateTcpConnected) CancelTokens(Instance, nullptr);
}

// Points the instance at the request's server (an address literal, or resolved) for a new
// connection, taking the host name; the old connection and its requests go.
EFI_STATUS MoveToServer(HttpInstance *Instance, const CHAR8 *Url, RequestServer *Server,
                        BOOLEAN *TlsCreated) {
  const BOOLEAN DropOld = Instance->ServerHost != nullptr;
  const BOOLEAN OldWasHttps = Instance->ConnectionIsHttps;
  FreePool(Instance->ServerHost);
  Instance->ServerHost = nullptr;
  Instance->ServerPort = 0;
  const EFI_STATUS Literal = Instance->LocalAddressIsIPv6
                                 ? GetIpv6FromUrl(Url, Server->Parser, &Instance->ServerAddress6)
                                 : GetIpv4FromUrl(Server->HostName, &Instance->ServerAddress4);
  if (EFI_ERROR(Literal)) {
    EFI_STATUS Status = ResolveHost(Instance, Server->HostName);
    if (EFI_ERROR(Status)) return Status;
  }
  Instance->ServerPort = Server->Port;
  Instance->ServerHost = Server->HostName;
  Server->HostName = nullptr;
  Instance->ConnectionIsHttps = Instance->IsHttps;

  if (DropOld) DropOldConnection(Instance, OldWasHttps, *TlsCreated);
  ForgetPendingRequests(Instance);
  // A new connection never inherits a TLS child: an HTTPS one gets a child of its own, set up
  // for this server before the handshake.
  if (!*TlsCreated) EndTlsSessionChild(Instance);
  return EnsureTlsChild(Instance, TlsCreated);
}

}  // namespace

EFI_STATUS EFIAPI Request(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Message == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HttpInstance *Instance = HttpInstanceFromProtocol(This);
  // The queue, the connection and the transmission in flight are the completion work's too.
  RaisedTpl Raised;
  EFI_HTTP_MESSAGE *Message = Token->Message;
  EFI_HTTP_REQUEST_DATA *RequestData = Message->Data.Request;

  if (RequestData != nullptr) {
    if (!IsRequestMethod(RequestData->Method)) return EFI_UNSUPPORTED;
    Instance->RequestMethod = RequestData->Method;
  }
  if (Instance->State < HttpStateConfigured) return EFI_NOT_STARTED;
  if (RequestData == nullptr) return SendMoreBody(Instance, Token);

  if (IsTokenPending(&Instance->PendingRequests, Token)) return EFI_ACCESS_DENIED;
  // A field that would break the header block is refused before anything is looked up or
  // sent. No fields at all is the message builder's to refuse, once connected.
  EFI_STATUS Status = CheckHeaderFields(Message->HeaderCount, Message->Headers);
  if (EFI_ERROR(Status)) return Status;
  Status = CopyUrl(Instance, RequestData->Url);
  if (EFI_ERROR(Status)) return Status;
  const CHAR8 *Url = Instance->UrlBuffer;

  Instance->IsHttps = IsHttpsUrl(Url);
  Instance->SendMessage = Instance->IsHttps ? TransmitTlsMessage : TransmitMessage;
  BOOLEAN TlsCreated = FALSE;
  Status = EnsureTlsChild(Instance, &TlsCreated);
  if (EFI_ERROR(Status)) return Status;

  RequestServer Server;
  auto Release = ScopeExit([&] { ReleaseRequestServer(&Server); });
  Status = FindRequestServer(Instance, Url, &Server);
  if (EFI_ERROR(Status)) return Status;
  if (CanReuseConnection(Instance, Server, TlsCreated)) {
    if (TransmissionUnderWay(Instance)) return QueueRequest(Instance, Token, Server.Parser);
    return SendRequest(Instance, Token, Server.Parser, FALSE, TlsCreated);
  }
  Status = MoveToServer(Instance, Url, &Server, &TlsCreated);
  if (EFI_ERROR(Status)) return Status;
  return SendRequest(Instance, Token, Server.Parser, TRUE, TlsCreated);
}
