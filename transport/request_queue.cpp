// The requests that wait in PendingRequests for the transmission ahead of them. The map's cursor
// is kept at the first one not yet handed to TCP, so that neither a completion nor a body-only
// call walks over the requests already sent, however many of them wait for their responses.
#include "common/http_instance.h"
#include "common/token_envelope.h"
#include "transport/http_transport.h"

TokenMapItem *FirstUnsentRequest(HttpInstance *Instance) {
  TokenMap *Map = &Instance->PendingRequests;
  TokenMapItem *Item = Map->Cursor;
  while (Item != nullptr && Item->Value != nullptr && Item->Value->TransmitStarted) {
    Item = TokenMapNext(Map, Item);
  }
  Map->Cursor = Item;
  return Item;
}

VOID TransmitQueuedRequests(HttpInstance *Instance) {
  TokenMap *Map = &Instance->PendingRequests;
  if (gTokenMapWalks) {
    TokenMapIterate(Map, TransmitQueuedRequest, nullptr);
    return;
  }
  // A connection being torn down takes no request at all, so the walk can stop there.
  for (TokenMapItem *Item = FirstUnsentRequest(Instance);
       Item != nullptr && Instance->State == HttpStateTcpConnected;) {
    TokenMapItem *Next = TokenMapNext(Map, Item);  // a request that cannot go out leaves the map
    TransmitQueuedRequest(Map, Item, nullptr);
    Item = Next;
  }
}
