// Pieces of the Request, Response, Cancel and Poll operations that other files use.
#pragma once

#include "common/token_map.h"
#include "message/body_parser.h"
#include "platform/uefi.h"

struct HttpInstance;
struct TokenEnvelope;

// Whether Token, or a token with its Event, is pending in Map, from the map's index: an item
// whose key is Token, or an unsettled one whose key shares its Event. An item's event stops
// counting once the item is settled, when its request's transmission completes (the caller may
// have freed that token since: only its address is compared).
BOOLEAN IsTokenPending(TokenMap *Map, EFI_HTTP_TOKEN *Token);

// Aborts the TCP receive behind Token, or behind every pending token when Token is NULL.
EFI_STATUS CancelTokens(HttpInstance *Instance, EFI_HTTP_TOKEN *Token);
EFI_STATUS CancelTokenCallback(TokenMap *Map, TokenMapItem *Item, VOID *Context);

// Serves one queued response token; completes it unless a body receive was posted for it.
EFI_STATUS ServeResponseToken(TokenEnvelope *Envelope);
// TokenMapIterate callback over PendingResponses. The walk stops at a token that is left
// waiting for a body receive, so that no two tokens read from the connection at once.
EFI_STATUS ServeQueuedResponse(TokenMap *Map, TokenMapItem *Item, VOID *Context);
// Runs the body parser over Length bytes at Data, received for Envelope's response; a body
// that ends inside them leaves NextMessage at its end (through RecordBodyEnd).
EFI_STATUS FeedResponseBody(HttpInstance *Instance, TokenEnvelope *Envelope, CHAR8 *Data,
                            UINT64 Length);
// The body parsers' callback: records where the body ended (NextMessage).
EFI_STATUS RecordBodyEnd(BodyEvent EventType, const CHAR8 *Data, UINT64 Length, VOID *Context);

// The response cache: ReleaseCache empties it; CacheBytes replaces it by a copy of Length bytes
// at Data (EFI_OUT_OF_RESOURCES leaves it empty).
VOID ReleaseCache(HttpInstance *Instance);
EFI_STATUS CacheBytes(HttpInstance *Instance, const CHAR8 *Data, UINTN Length);
// Bytes cached after a body's end (from NextMessage on) begin the next response only when the
// next request had been handed to TCP: anything else came unasked (a response sent early, a body
// that HEAD, 204 or 304 do not allow, stray bytes) and must never answer a later request. Such
// bytes are dropped and the connection takes no further request.
VOID DropUnaskedBytes(HttpInstance *Instance);
// Frees the body parser, if any.
VOID ReleaseBodyParser(HttpInstance *Instance);
// The envelope of a Response call, zero-filled: the instance's spare one, or a new one from
// pool (NULL when the pool refuses). ReleaseResponseEnvelope keeps a finished response's
// envelope (its events closed) as the spare, or frees it when one is kept already.
TokenEnvelope *TakeResponseEnvelope(HttpInstance *Instance);
VOID ReleaseResponseEnvelope(TokenEnvelope *Envelope);
// Takes Token's entry, if any, off PendingResponses.
VOID RemoveFromPendingResponses(HttpInstance *Instance, EFI_HTTP_TOKEN *Token);

// Nothing of a connection's responses outlives it: the body parser, the cache and the header
// receive state go, and the connection's failure mark is cleared. Called wherever a connection
// is closed or a new one begins.
VOID ReleaseResponseState(HttpInstance *Instance);
// The connection closed under the body being read: a body that runs to the close is complete
// (TRUE), and the connection takes no further request. FALSE: the body was cut short.
BOOLEAN EndResponseAtClose(HttpInstance *Instance);
// A response failed part-way: its parser and the cache go, the connection is not reused, and
// every later response call on it fails with Failure.
VOID FailResponseStream(HttpInstance *Instance, EFI_STATUS Failure);

// The envelope's transmit and receive tokens of its instance's family, whose events queue the
// completion work below (TransmitNotify, ReceiveNotify).
EFI_STATUS CreateTransmitToken(TokenEnvelope *Envelope);
EFI_STATUS CreateReceiveToken(TokenEnvelope *Envelope);
VOID EFIAPI TransmitNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI ReceiveNotify(EFI_EVENT Event, VOID *Context);

// Releases the receive tokens of a response that is done with or given up, and its envelope
// (ReleaseResponseEnvelope).
VOID ReleaseReceiveTokens(TokenEnvelope *Envelope);

// Deferred completion work (Context: the envelope).
VOID EFIAPI TransmitCompleteWork(VOID *Context);
VOID EFIAPI ReceiveCompleteWork(VOID *Context);
// A new connection answers none of the requests of the old one: their entries leave
// PendingRequests, and those never handed to TCP complete as EFI_ABORTED.
VOID ForgetPendingRequests(HttpInstance *Instance);
// TokenMapIterate callback over PendingRequests: sends a queued request not yet handed to TCP.
EFI_STATUS TransmitQueuedRequest(TokenMap *Map, TokenMapItem *Item, VOID *Context);
// What a walk of PendingRequests with TransmitQueuedRequest does, from the first request not yet
// handed to TCP on.
VOID TransmitQueuedRequests(HttpInstance *Instance);
// The first request in PendingRequests not yet handed to TCP, or nullptr.
TokenMapItem *FirstUnsentRequest(HttpInstance *Instance);
