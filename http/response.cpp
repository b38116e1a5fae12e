// The Response operation: queues the caller's token and serves the queue in order. A header
// call reads the head of the response (response_head.cpp); body bytes come from the cache,
// from a TCP receive straight into the caller's buffer, or from TLS records.
#include "common/globals.h"
#include "common/http_instance.h"
#include "common/memory.h"
#include "common/platform_hooks.h"
#include "common/raised_tpl.h"
#include "common/token_envelope.h"
#include "http/http_operations.h"
#include "http/http_protocol.h"
#include "http/response_call.h"
#include "message/body_parser.h"
#include "tls/tls_session.h"
#include "transport/http_transport.h"
#include "transport/tcp_events.h"
#include "transport/tcp_family.h"

EFI_STATUS ArmIoTimeout(HttpInstance *Instance) {
  if (Instance->TimeoutTimer == nullptr) {
    EFI_STATUS Status =
        gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Instance->TimeoutTimer);
    if (EFI_ERROR(Status)) {
      Instance->TimeoutTimer = nullptr;
      return Status;
    }
  }
  const UINT64 Milliseconds = ReadSetting(IoTimeoutSetting);
  return gBS->SetTimer(Instance->TimeoutTimer, TimerRelative, Milliseconds * 10000);
}

VOID CancelIoTimeout(HttpInstance *Instance) {
  gBS->SetTimer(Instance->TimeoutTimer, TimerCancel, 0);
}

VOID ReleaseHeaderBuffer(ServeCall *Call) {
  FreePool(Call->HeaderBuffer);
  Call->HeaderBuffer = nullptr;
}

namespace {

VOID FreeHeaders(EFI_HTTP_MESSAGE *Message) {
  if (Message->Headers != nullptr) {
    for (UINTN I = 0; I < Message->HeaderCount; I++) {
      FreePool(Message->Headers[I].FieldName);
      FreePool(Message->Headers[I].FieldValue);
    }
    FreePool(Message->Headers);
    Message->HeaderCount = 0;
  }
  Message->Headers = nullptr;
}

EFI_STATUS CompleteServed(ServeCall *Call) {
  HttpInstance *Instance = Call->Instance;
  EFI_HTTP_TOKEN *Token = Call->Token;
  RemoveFromPendingResponses(Instance, Token);
  ReleaseReceiveTokens(Call->Envelope);
  FreePool(Call->Paired);
  ReleaseHeaderBuffer(Call);
  Token->Status = Instance->StatusNumber >= 300 ? EFI_HTTP_ERROR : EFI_SUCCESS;
  gBS->SignalEvent(Token->Event);
  return EFI_SUCCESS;
}

// The oldest request has not been sent yet (or has no envelope): its response cannot be read.
BOOLEAN PairedRequestPending(HttpInstance *Instance) {
  if (Instance->PendingRequests.Count == 0) return FALSE;
  const TokenMapItem *Head =
      BASE_CR(Instance->PendingRequests.Used.ForwardLink, TokenMapItem, Link);
  return Head->Value == nullptr || !Head->Value->TransmitDone;
}

// Ends the call's hold on its token: it leaves the queue, and its envelope, header buffer and
// fields go.
VOID ReleaseServedToken(ServeCall *Call) {
  HttpInstance *Instance = Call->Instance;
  RemoveFromPendingResponses(Instance, Call->Token);
  if (Instance->IsHttps) {
    ReleaseResponseEnvelope(Call->Envelope);
  } else {
    ReleaseReceiveTokens(Call->Envelope);
  }
  ReleaseHeaderBuffer(Call);
  FreeHeaders(Call->Message);
  Call->Message->BodyLength = 0;  // nothing of a failed call is body
}

// A failed call reports its own failure, never EFI_HTTP_ERROR: that is how a response of 300 or
// more is delivered, and a broken one must not pass for one (the status number may well be
// an earlier response's).
EFI_STATUS FailServed(ServeCall *Call, EFI_STATUS Failure) {
  HttpInstance *Instance = Call->Instance;
  EFI_HTTP_TOKEN *Token = Call->Token;
  if (Call->Message->Data.Response != nullptr && Call->Paired == nullptr &&
      !PairedRequestPending(Instance)) {
    Call->Paired = TokenMapRemoveHead(&Instance->PendingRequests);
  }
  // The response that answered the oldest request is lost with the connection's framing, and
  // no later one on it is read: the request is done with, and its token the caller's again.
  FreePool(Call->Paired);
  Call->Paired = nullptr;
  ReleaseServedToken(Call);
  FailResponseStream(Instance, Failure);
  Token->Status = Failure;
  gBS->SignalEvent(Token->Event);
  return Failure;
}

// A response asked for before its request has gone out takes nothing from the connection, so
// that it can be had once the request is sent.
EFI_STATUS RefuseServed(ServeCall *Call) {
  ReleaseServedToken(Call);
  Call->Token->Status = EFI_NOT_READY;
  gBS->SignalEvent(Call->Token->Event);
  return EFI_NOT_READY;
}

// A record without plaintext (zero-length data, a session ticket, a key update) carries no body
// byte: the next one is read, within the same time-out.
EFI_STATUS ReadBodyRecord(HttpInstance *Instance, EFI_TLS_FRAGMENT_DATA *Record) {
  for (;;) {
    EFI_STATUS Status = ReadHttpsRecord(Instance, Record, Instance->TimeoutTimer);
    if (EFI_ERROR(Status) || Record->FragmentLength != 0) return Status;
    FreePool(Record->FragmentBuffer);
    *Record = {0, nullptr};
  }
}

// The body bytes in the cache that no caller has had yet.
UINTN CachedBodyLength(const HttpInstance *Instance) {
  if (Instance->CacheBuffer == nullptr) return 0;
  const UINTN End = Instance->NextMessage != nullptr
                        ? static_cast<UINTN>(Instance->NextMessage - Instance->CacheBuffer)
                        : Instance->CacheLength;
  return End - Instance->CacheConsumed;
}

// As many of the Available cached body bytes as the caller's buffer takes; a cache with
// nothing of the next message in it goes once it is all handed out.
VOID DeliverFromCache(ServeCall *Call, UINTN Available) {
  HttpInstance *Instance = Call->Instance;
  EFI_HTTP_MESSAGE *Message = Call->Message;
  const UINTN Count = Message->BodyLength < Available ? Message->BodyLength : Available;
  CopyMem(Message->Body, Instance->CacheBuffer + Instance->CacheConsumed, Count);
  Instance->CacheConsumed += Count;
  if (Message->BodyLength >= Available) {
    Message->BodyLength = Available;
    if (Instance->NextMessage == nullptr) ReleaseCache(Instance);
  }
}

// The HTTPS body path: one record, bounded by the I/O time-out; the rest of it is cached.
EFI_STATUS DeliverFromRecord(ServeCall *Call) {
  HttpInstance *Instance = Call->Instance;
  EFI_HTTP_MESSAGE *Message = Call->Message;
  EFI_TLS_FRAGMENT_DATA Record = {0, nullptr};
  EFI_STATUS Status = WithinIoTimeout(Instance, [&] { return ReadBodyRecord(Instance, &Record); });
  // A close_notify ends a body that runs to the close; a bare TCP close cannot be told from a
  // cut made by anyone on the path, so it ends such a body only as a failure.
  if (Status == EFI_CONNECTION_FIN && Instance->TlsState == EfiTlsSessionClosing &&
      EndResponseAtClose(Instance)) {
    Message->BodyLength = 0;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) return Status;

  // The parser sees the whole record, so that it knows where the body ends even when the
  // caller's buffer takes only part of it. What it has seen and the caller has not is cached,
  // and the cache is handed out later without passing through the parser again.
  CHAR8 *Plain = static_cast<CHAR8 *>(Record.FragmentBuffer);
  const UINTN PlainLength = Record.FragmentLength;
  Instance->NextMessage = nullptr;
  Status = FeedResponseBody(Instance, Call->Envelope, Plain, PlainLength);
  if (!EFI_ERROR(Status)) {
    if (IsBodyComplete(Instance->BodyParser)) ReleaseBodyParser(Instance);
    const BOOLEAN EndsInside = Instance->NextMessage != nullptr;
    const UINTN BodyBytes =
        EndsInside ? static_cast<UINTN>(Instance->NextMessage - Plain) : PlainLength;
    const UINTN Delivered = Message->BodyLength < BodyBytes ? Message->BodyLength : BodyBytes;
    CopyMem(Message->Body, Plain, Delivered);
    Message->BodyLength = Delivered;
    Instance->NextMessage = nullptr;  // it points into the record, which goes below
    if (PlainLength > Delivered) {
      Status = CacheBytes(Instance, Plain + Delivered, PlainLength - Delivered);
      if (!EFI_ERROR(Status) && EndsInside) {
        Instance->NextMessage = Instance->CacheBuffer + (BodyBytes - Delivered);
      }
    }
  }
  Instance->NextMessage = EFI_ERROR(Status) ? nullptr : Instance->NextMessage;
  DropUnaskedBytes(Instance);
  FreePool(Record.FragmentBuffer);
  return Status;
}

}  // namespace

EFI_STATUS ServeResponseToken(TokenEnvelope *Envelope) {
  if (Envelope == nullptr || Envelope->Instance == nullptr) return EFI_INVALID_PARAMETER;
  ServeCall Call = {Envelope->Instance,           Envelope, Envelope->HttpToken,
                    Envelope->HttpToken->Message, nullptr,  nullptr};
  HttpInstance *Instance = Call.Instance;
  EFI_HTTP_MESSAGE *Message = Call.Message;
  Message->Headers = nullptr;

  if (Message->Data.Response == nullptr && Message->Body == nullptr) {
    Message->BodyLength = 0;
    return CompleteServed(&Call);
  }
  if (EFI_ERROR(Instance->ConnectionFailure)) {
    return FailServed(&Call, Instance->ConnectionFailure);
  }
  if (Message->Data.Response != nullptr) {
    if (PairedRequestPending(Instance)) return RefuseServed(&Call);
    EFI_STATUS Status = ReadResponseHead(&Call);
    if (EFI_ERROR(Status)) return FailServed(&Call, Status);
    if (Message->Body == nullptr || Message->BodyLength == 0) return CompleteServed(&Call);
  }

  // Body delivery: the cache first.
  if (Message->BodyLength == 0) return CompleteServed(&Call);
  const UINTN Available = CachedBodyLength(Instance);
  if (Available > 0) {
    DeliverFromCache(&Call, Available);
    return CompleteServed(&Call);
  }
  if (Instance->BodyParser == nullptr) {
    // The body is complete (or cannot come): its end is reported at once, no receive is posted.
    Message->BodyLength = 0;
    return CompleteServed(&Call);
  }
  if (Instance->CacheBuffer != nullptr && Instance->NextMessage == nullptr) ReleaseCache(Instance);

  if (Instance->IsHttps) {
    EFI_STATUS Status = DeliverFromRecord(&Call);
    if (Status == EFI_CONNECTION_FIN && Message->Data.Response != nullptr) {
      // The head is whole and is the caller's; the bare close is news of the body, told by the
      // next body call.
      FailResponseStream(Instance, Status);
      Message->BodyLength = 0;
      return CompleteServed(&Call);
    }
    if (EFI_ERROR(Status)) return FailServed(&Call, Status);
    return CompleteServed(&Call);
  }
  // Plain HTTP: TCP fills the caller's buffer; ReceiveCompleteWork completes the token.
  EFI_STATUS Status = ReceiveBodyPiece(Envelope, Message);
  if (Status == EFI_CONNECTION_FIN && EndResponseAtClose(Instance)) {
    Message->BodyLength = 0;  // the server had closed already: the body ended there
    return CompleteServed(&Call);
  }
  if (EFI_ERROR(Status)) return FailServed(&Call, Status);
  FreePool(Call.Paired);
  ReleaseHeaderBuffer(&Call);
  return EFI_SUCCESS;
}

EFI_STATUS ServeQueuedResponse(TokenMap *Map, TokenMapItem *Item, VOID *Context) {
  EFI_HTTP_TOKEN *Token = Item->Key;
  EFI_STATUS Status = ServeResponseToken(Item->Value);
  const BOOLEAN StillQueued = TokenMapFindKey(Map, Token) != nullptr;
  // A token that its failure completed is out of the way: the ones behind it are served in
  // turn, so none of them waits for a completion that can no longer come.
  if (EFI_ERROR(Status)) return StillQueued ? Status : EFI_SUCCESS;
  // Still queued: its body receive is posted, and the tokens behind it wait for its completion.
  return StillQueued ? EFI_ABORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Response(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Message == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HttpInstance *Instance = HttpInstanceFromProtocol(This);
  // The response queue, the cache and the body parser are the completion work's too.
  RaisedTpl Raised;
  if (Instance->State != HttpStateTcpConnected) return EFI_NOT_STARTED;
  if (IsTokenPending(&Instance->PendingResponses, Token)) return EFI_ACCESS_DENIED;

  TokenEnvelope *Envelope = TakeResponseEnvelope(Instance);
  if (Envelope == nullptr) return EFI_OUT_OF_RESOURCES;
  Envelope->Instance = Instance;
  Envelope->HttpToken = Token;
  EFI_STATUS Status = EFI_SUCCESS;
  if (!Instance->IsHttps) Status = CreateReceiveToken(Envelope);
  if (!EFI_ERROR(Status)) Status = TokenMapInsertTail(&Instance->PendingResponses, Token, Envelope);
  if (EFI_ERROR(Status)) {
    CloseTokenEventIfSet(&EnvelopeReceiveIo(Envelope)->Token.CompletionToken);
    ReleaseResponseEnvelope(Envelope);
    return Status;
  }
  if (Instance->PendingResponses.Count > 1) return EFI_SUCCESS;
  return ServeResponseToken(Envelope);
}
