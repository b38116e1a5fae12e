// The requests that wait in PendingRequests for the transmission ahead of them. The map's cursor
// is kept at the first one not yet handed to TCP, so that neither a completion nor a body-only
// call walks over the requests already sent, however many of them wait for their responses.
#include "common/globals.h"
#include "common/http_instance.h"
#include "common/memory.h"
#include "common/token_envelope.h"
#include "http/http_operations.h"
#include "message/request_builder.h"
#include "transport/http_transport.h"
#include "transport/tcp_family.h"

namespace {

// Builds and hands one queued request to TCP. *Sent is FALSE when it did not go out; the
// status then says why (a success when the message came out empty).
EFI_STATUS SendQueuedRequest(TokenEnvelope *Envelope, BOOLEAN *Sent) {
  *Sent = FALSE;
  HttpInstance *Instance = Envelope->Instance;
  CHAR8 *RequestMessage = nullptr;
  UINTN RequestSize = 0;
  EFI_STATUS Status = BuildRequestMessage(Envelope->HttpToken->Message, Envelope->Target,
                                          &RequestMessage, &RequestSize);
  FreePool(Envelope->Target);
  Envelope->Target = nullptr;
  if (EFI_ERROR(Status) || RequestMessage == nullptr) return Status;

  Status = Instance->SendMessage(Instance, Envelope, RequestMessage, RequestSize);
  if (EFI_ERROR(Status)) FreePool(RequestMessage);
  *Sent = !EFI_ERROR(Status);
  return Status;
}

}  // namespace

TokenMapItem *FirstUnsentRequest(HttpInstance *Instance) {
  TokenMap *Map = &Instance->PendingRequests;
  TokenMapItem *Item = Map->Cursor;
  while (Item != nullptr && Item->Value != nullptr && Item->Value->TransmitStarted) {
    Item = TokenMapNext(Map, Item);
  }
  Map->Cursor = Item;
  return Item;
}

EFI_STATUS TransmitQueuedRequest(TokenMap *Map, TokenMapItem *Item, VOID *Context) {
  TokenEnvelope *Envelope = Item->Value;
  if (Envelope == nullptr || Envelope->TransmitDone || Envelope->TransmitStarted) {
    return EFI_SUCCESS;  // done, or on its way: it must not be handed to TCP twice
  }
  // A connection being torn down takes nothing more; the reset aborts what is still queued.
  if (Envelope->Instance->State != HttpStateTcpConnected) return EFI_SUCCESS;
  BOOLEAN Sent = FALSE;
  EFI_STATUS Status = SendQueuedRequest(Envelope, &Sent);
  if (Sent) return EFI_SUCCESS;

  // A request that cannot go out fails: nothing else would ever complete its token, and a
  // response must not wait for it. Those behind it still get their turn.
  EFI_HTTP_TOKEN *Token = Envelope->HttpToken;
  TokenMapRemoveItem(Map, Item);
  CloseTokenEventIfSet(&EnvelopeTransmitIo(Envelope)->Token.CompletionToken);
  FreePool(Envelope);
  Token->Status = Status;
  gBS->SignalEvent(Token->Event);
  return EFI_SUCCESS;
}

VOID TransmitQueuedRequests(HttpInstance *Instance) {
  TokenMap *Map = &Instance->PendingRequests;
  // A connection being torn down takes no request at all, so the walk can stop there.
  for (TokenMapItem *Item = FirstUnsentRequest(Instance);
       Item != nullptr && Instance->State == HttpStateTcpConnected;) {
    TokenMapItem *Next = TokenMapNext(Map, Item);  // a request that cannot go out leaves the map
    TransmitQueuedRequest(Map, Item, nullptr);
    Item = Next;
  }
}
