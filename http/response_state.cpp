// What an instance keeps between the calls that read its responses: the cache of received bytes
// no caller has had yet, the body parser of the response being read, and the queue of response
// tokens. The Response operation and the receive completion work both change them through here.
#include "common/http_instance.h"
#include "common/memory.h"
#include "common/token_envelope.h"
#include "http/http_operations.h"
#include "message/body_parser.h"
#include "transport/http_transport.h"
#include "transport/tcp_family.h"

// Tracks where one response ends and the next begins in the received bytes. FeedResponseBody runs
// a piece through the body parser, whose completion event reaches RecordBodyEnd and sets
// NextMessage; DropUnaskedBytes then cuts off cached bytes that answer no request sent so far.
// CacheConsumed and NextMessage are positions in the cached bytes, so both are reset whenever the
// cache is released. A failure recorded by FailResponseStream stays in ConnectionFailure until
// ReleaseResponseState clears it.
VOID ReleaseCache(HttpInstance *Instance) {
  FreePool(Instance->CacheBuffer);
  Instance->CacheBuffer = nullptr;
  Instance->NextMessage = nullptr;
  Instance->CacheLength = 0;
  Instance->CacheConsumed = 0;
}

// The old cache is freed before the copy, so Data must not point into it. CacheConsumed and
// NextMessage start out cleared; a caller that knows the bytes begin a message sets NextMessage
// afterwards.
EFI_STATUS CacheBytes(HttpInstance *Instance, const CHAR8 *Data, UINTN Length) {
  ReleaseCache(Instance);
  Instance->CacheBuffer = static_cast<CHAR8 *>(AllocateZeroPool(Length));
  if (Instance->CacheBuffer == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(Instance->CacheBuffer, Data, Length);
  Instance->CacheLength = Length;
  return EFI_SUCCESS;
}

namespace {

BOOLEAN NextRequestSent(const HttpInstance *Instance) {
  if (Instance->PendingRequests.Count == 0) return FALSE;
  const TokenMapItem *Head =
      BASE_CR(Instance->PendingRequests.Used.ForwardLink, TokenMapItem, Link);
  // A started transmission is enough, as a server may answer before the request is fully sent.
  return Head->Value != nullptr && Head->Value->TransmitStarted;
}

}  // namespace

VOID DropUnaskedBytes(HttpInstance *Instance) {
  if (Instance->CacheBuffer == nullptr || Instance->NextMessage == nullptr) return;
  if (NextRequestSent(Instance)) return;
  // Only the current body's bytes stay: with 100 cached, NextMessage at 60 and 20 consumed, the
  // length becomes 60 and 40 are still to be delivered. Had 60 been consumed, the cache would go.
  Instance->CacheLength = static_cast<UINTN>(Instance->NextMessage - Instance->CacheBuffer);
  Instance->NextMessage = nullptr;
  Instance->CloseAfterResponse = TRUE;
  if (Instance->CacheConsumed >= Instance->CacheLength) ReleaseCache(Instance);
}

VOID ReleaseBodyParser(HttpInstance *Instance) {
  FreePool(Instance->BodyParser);
  Instance->BodyParser = nullptr;
}

VOID RemoveFromPendingResponses(HttpInstance *Instance, EFI_HTTP_TOKEN *Token) {
  TokenMapItem *Item = TokenMapFindKey(&Instance->PendingResponses, Token);
  if (Item != nullptr) TokenMapRemoveItem(&Instance->PendingResponses, Item);
}

TokenEnvelope *TakeResponseEnvelope(HttpInstance *Instance) {
  TokenEnvelope *Envelope = Instance->SpareEnvelope;
  if (Envelope == nullptr) {
    return static_cast<TokenEnvelope *>(AllocateZeroPool(sizeof(TokenEnvelope)));
  }
  Instance->SpareEnvelope = nullptr;
  // A reused envelope must look like a new one, with nothing left of its last token.
  ZeroMem(Envelope, sizeof(TokenEnvelope));
  return Envelope;
}

VOID ReleaseResponseEnvelope(TokenEnvelope *Envelope) {
  HttpInstance *Instance = Envelope->Instance;
  // One spare is kept per instance; a second envelope, or one with no Instance set, is freed.
  if (Instance != nullptr && Instance->SpareEnvelope == nullptr) {
    Instance->SpareEnvelope = Envelope;
    return;
  }
  FreePool(Envelope);
}

EFI_STATUS FeedResponseBody(HttpInstance *Instance, TokenEnvelope *Envelope, CHAR8 *Data,
                            UINT64 Length) {
  // Set anew for each piece, because RecordBodyEnd measures the body's end against this piece's
  // bounds.
  Instance->BodyCallbackContext = {Length, Data, Envelope};
  return FeedBodyParser(Instance->BodyParser, Length, Data);
}

EFI_STATUS RecordBodyEnd(BodyEvent EventType, const CHAR8 *Data, UINT64 Length, VOID *Context) {
  if (EventType != BodyEventComplete || Data == nullptr || Length != 0 || Context == nullptr) {
    return EFI_SUCCESS;
  }
  const HttpBodyCallbackContext *Body = static_cast<const HttpBodyCallbackContext *>(Context);
  HttpInstance *Instance = Body->Envelope->Instance;
  const CHAR8 *End = static_cast<const CHAR8 *>(Body->Buffer) + Body->BufferLength;
  // In a 100-byte piece, a body ending at 60 leaves NextMessage at offset 60; one ending at 100
  // leaves it null.
  Instance->NextMessage = Data < End ? const_cast<CHAR8 *>(Data) : nullptr;
  return EFI_SUCCESS;
}

VOID ReleaseResponseState(HttpInstance *Instance) {
  ReleaseBodyParser(Instance);
  ReleaseCache(Instance);
  ReleaseHeaderReceiveToken(Instance);
  Instance->ConnectionFailure = EFI_SUCCESS;
}

BOOLEAN EndResponseAtClose(HttpInstance *Instance) {
  // Only a body without length or chunked framing can end this way; otherwise the parser is kept
  // and FALSE returned.
  if (Instance->BodyParser == nullptr || !EndBodyAtClose(Instance->BodyParser)) return FALSE;
  ReleaseBodyParser(Instance);
  Instance->CloseAfterResponse = TRUE;
  return TRUE;
}

VOID FailResponseStream(HttpInstance *Instance, EFI_STATUS Failure) {
  ReleaseBodyParser(Instance);
  ReleaseCache(Instance);
  Instance->CloseAfterResponse = TRUE;
  // Later calls fail at once; "not ready" would have them wait for what can no longer come.
  if (!EFI_ERROR(Instance->ConnectionFailure)) {
    Instance->ConnectionFailure = Failure == EFI_NOT_READY ? EFI_ABORTED : Failure;
  }
}

VOID ReleaseReceiveTokens(TokenEnvelope *Envelope) {
  // The event is reached through the envelope, so it is closed before the envelope is given up.
  CloseTokenEventIfSet(&EnvelopeReceiveIo(Envelope)->Token.CompletionToken);
  ReleaseResponseEnvelope(Envelope);
}
