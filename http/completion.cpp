// Receive tokens, the notify functions of an envelope's events and the deferred work that
// completes a caller's token when TCP is done with its transfer.
#include "common/globals.h"
#include "common/http_instance.h"
#include "common/memory.h"
#include "common/platform_hooks.h"
#include "common/raised_tpl.h"
#include "common/token_envelope.h"
#include "http/http_operations.h"
#include "message/body_parser.h"
#include "message/header_fields.h"
#include "message/request_builder.h"
#include "transport/http_transport.h"
#include "transport/tcp_events.h"
#include "transport/tcp_family.h"

namespace {

// Completes a response token whose receive failed: it leaves the queue, the envelope goes.
VOID FailReceivedResponse(TokenEnvelope *Envelope, EFI_STATUS Status) {
  HttpInstance *Instance = Envelope->Instance;
  EFI_HTTP_TOKEN *Token = Envelope->HttpToken;
  RemoveFromPendingResponses(Instance, Token);
  ReleaseResponseEnvelope(Envelope);
  Token->Message->BodyLength = 0;  // what the receive left in the buffer is no body
  Token->Status = Status;
  gBS->SignalEvent(Token->Event);
  // The tokens queued behind it are served now; otherwise nothing would ever start them. A
  // connection being taken down aborts them itself.
  if (Instance->State == HttpStateTcpConnected) {
    TokenMapIterate(&Instance->PendingResponses, ServeQueuedResponse, nullptr);
  }
}

}  // namespace

EFI_STATUS CreateReceiveToken(TokenEnvelope *Envelope) {
  return CreateReceiveIo(EnvelopeReceiveIo(Envelope), ReceiveNotify, Envelope);
}

EFI_STATUS CreateTransmitToken(TokenEnvelope *Envelope) {
  return CreateTransmitIo(EnvelopeTransmitIo(Envelope), TransmitNotify, Envelope);
}

VOID EFIAPI TransmitNotify(EFI_EVENT Event, VOID *Context) {
  gDeferredCall->Queue(gDeferredCall, TPL_CALLBACK, TransmitCompleteWork, Context);
}

VOID EFIAPI ReceiveNotify(EFI_EVENT Event, VOID *Context) {
  gDeferredCall->Queue(gDeferredCall, TPL_CALLBACK, ReceiveCompleteWork, Context);
}

VOID EFIAPI TransmitCompleteWork(VOID *Context) {
  TokenEnvelope *Envelope = static_cast<TokenEnvelope *>(Context);
  if (Envelope == nullptr) return;
  RaisedTpl Raised;  // already at TPL_CALLBACK: the waits of the requests it sends open nothing
  HttpInstance *Instance = Envelope->Instance;
  EFI_HTTP_TOKEN *Token = Envelope->HttpToken;
  Tcp4TransmitIo *Io = EnvelopeTransmitIo(Envelope);
  // A body-only request is in no queue, nor is one that a new connection left behind: nothing
  // would ever reach its envelope after this.
  TokenMapItem *Queued = TokenMapFindKey(&Instance->PendingRequests, Token);
  const BOOLEAN BodyOnly = Queued == nullptr || Queued->Value != Envelope;

  // Everything the transfer used is released before the caller hears of it, so that a
  // notify function of the caller's that runs at once finds the instance settled.
  FreePool(Io->Data.FragmentTable[0].FragmentBuffer);
  Io->Data.FragmentTable[0].FragmentBuffer = nullptr;
  CloseTokenEventIfSet(&Io->Token.CompletionToken);
  Envelope->TransmitDone = TRUE;
  if (!BodyOnly) TokenMapSettleItem(&Instance->PendingRequests, Queued);  // the token is reported

  Token->Status = Io->Token.CompletionToken.Status;
  gBS->SignalEvent(Token->Event);

  TransmitQueuedRequests(Instance);
  if (BodyOnly) FreePool(Envelope);
}

namespace {

EFI_STATUS ForgetRequest(TokenMap *Map, TokenMapItem *Item, VOID *Context) {
  TokenEnvelope *Envelope = Item->Value;
  TokenMapRemoveItem(Map, Item);
  if (Envelope == nullptr) return EFI_SUCCESS;
  if (Envelope->TransmitDone) {
    FreePool(Envelope);  // its token was completed with its transmission
  } else if (!Envelope->TransmitStarted) {
    EFI_HTTP_TOKEN *Token = Envelope->HttpToken;
    CloseTokenEventIfSet(&EnvelopeTransmitIo(Envelope)->Token.CompletionToken);
    FreePool(Envelope->Target);
    FreePool(Envelope);
    Token->Status = EFI_ABORTED;
    gBS->SignalEvent(Token->Event);
  }
  // One still in flight is freed by its TransmitCompleteWork, which finds it in no queue.
  return EFI_SUCCESS;
}

}  // namespace

VOID ForgetPendingRequests(HttpInstance *Instance) {
  TokenMapIterate(&Instance->PendingRequests, ForgetRequest, nullptr);
}

namespace {

// Parses what a body receive brought; bytes after the body's end are kept for the next
// response. FALSE when the token was failed instead.
BOOLEAN TakeReceivedBody(TokenEnvelope *Envelope) {
  HttpInstance *Instance = Envelope->Instance;
  EFI_HTTP_MESSAGE *Message = Envelope->HttpToken->Message;
  Tcp4ReceiveIo *Io = EnvelopeReceiveIo(Envelope);
  const UINT32 Received = Io->Data.FragmentTable[0].FragmentLength;
  CHAR8 *Body = static_cast<CHAR8 *>(Message->Body);
  EFI_STATUS Status = FeedResponseBody(Instance, Envelope, Body, Received);
  if (EFI_ERROR(Status)) {
    FailResponseStream(Instance, Status);
    FailReceivedResponse(Envelope, Status);
    return FALSE;
  }
  if (Instance->BodyParser != nullptr && IsBodyComplete(Instance->BodyParser)) {
    ReleaseBodyParser(Instance);
  }

  Message->BodyLength = Received;
  if (Instance->NextMessage == nullptr) return TRUE;
  // The body ended inside this piece; what follows it begins the next response. A body receive
  // is posted with the cache empty, so these bytes are all it will hold.
  CHAR8 *Next = Instance->NextMessage;
  Instance->NextMessage = nullptr;  // it points into the caller's buffer
  Message->BodyLength = static_cast<UINTN>(Next - Body);
  const UINTN Rest = Received - Message->BodyLength;
  if (Rest == 0) return TRUE;
  if (EFI_ERROR(CacheBytes(Instance, Next, Rest))) {
    FailResponseStream(Instance, EFI_OUT_OF_RESOURCES);  // the next response's start is lost
    FailReceivedResponse(Envelope, EFI_OUT_OF_RESOURCES);
    return FALSE;
  }
  Instance->NextMessage = Instance->CacheBuffer;
  DropUnaskedBytes(Instance);
  return TRUE;
}

}  // namespace

VOID EFIAPI ReceiveCompleteWork(VOID *Context) {
  TokenEnvelope *Envelope = static_cast<TokenEnvelope *>(Context);
  if (Envelope == nullptr) return;
  RaisedTpl Raised;  // already at TPL_CALLBACK: the responses it serves open no wait
  HttpInstance *Instance = Envelope->Instance;
  EFI_HTTP_TOKEN *Token = Envelope->HttpToken;
  Tcp4ReceiveIo *Io = EnvelopeReceiveIo(Envelope);

  CloseTokenEventIfSet(&Io->Token.CompletionToken);
  const EFI_STATUS ReceiveStatus = Io->Token.CompletionToken.Status;
  if (Envelope->Connection != Instance->ConnectionNumber) {
    // Posted on a connection that is gone, whose response state went with it: nothing of what
    // it brought may reach the current one.
    FailReceivedResponse(Envelope, EFI_ERROR(ReceiveStatus) ? ReceiveStatus : EFI_ABORTED);
    return;
  }
  if (ReceiveStatus == EFI_CONNECTION_FIN && EndResponseAtClose(Instance)) {
    Token->Message->BodyLength = 0;  // the close ended the body: what came before was all of it
  } else if (EFI_ERROR(ReceiveStatus)) {
    // The caller's own Cancel takes nothing from the connection: the body goes on with the
    // next call. Any other failure leaves the rest of the body unknown.
    if (ReceiveStatus != EFI_ABORTED) FailResponseStream(Instance, ReceiveStatus);
    FailReceivedResponse(Envelope, ReceiveStatus);
    return;
  } else if (!TakeReceivedBody(Envelope)) {
    return;
  }

  RemoveFromPendingResponses(Instance, Token);
  ReleaseResponseEnvelope(Envelope);

  Token->Status = Instance->StatusNumber >= 300 ? EFI_HTTP_ERROR : EFI_SUCCESS;
  gBS->SignalEvent(Token->Event);

  TokenMapIterate(&Instance->PendingResponses, ServeQueuedResponse, nullptr);
}
