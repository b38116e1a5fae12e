// Cancel aborts the TCP receives behind pending tokens; Poll drives TCP and the deferred calls.
#include "common/http_instance.h"
#include "common/platform_hooks.h"
#include "common/raised_tpl.h"
#include "common/token_envelope.h"
#include "http/http_operations.h"
#include "http/http_protocol.h"
#include "transport/tcp_family.h"

namespace {

struct CancelWalk {
  EFI_HTTP_TOKEN *Token;  // NULL: every token
  BOOLEAN Cancelled;      // a TCP Cancel was made, so completions may be due
};

// The deferred calls run once the walk is over: completion work removes items from the queues,
// which a walk still under way must not meet. A walk for one token visits only the first item
// with that key, which the map's index finds.
EFI_STATUS WalkAndDispatch(TokenMap *Map, CancelWalk *Walk) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (Walk->Token == nullptr) {
    Status = TokenMapIterate(Map, CancelTokenCallback, Walk);
  } else if (TokenMapItem *Item = TokenMapFindKey(Map, Walk->Token); Item != nullptr) {
    Status = CancelTokenCallback(Map, Item, Walk);
  }
  if (Walk->Cancelled) gDeferredCall->Dispatch(gDeferredCall);
  Walk->Cancelled = FALSE;
  return Status;
}

}  // namespace

EFI_STATUS CancelTokenCallback(TokenMap *Map, TokenMapItem *Item, VOID *Context) {
  CancelWalk *Walk = static_cast<CancelWalk *>(Context);
  if (Walk->Token != nullptr && Item->Key != Walk->Token) return EFI_SUCCESS;

  TokenEnvelope *Envelope = Item->Value;
  if (Envelope != nullptr && Envelope->Instance != nullptr) {
    Tcp4ReceiveIo *Io = EnvelopeReceiveIo(Envelope);
    if (Io->Token.CompletionToken.Event != nullptr) {
      TcpCancel(Envelope->Instance, &Io->Token.CompletionToken);
      Walk->Cancelled = TRUE;
    }
  }
  return Walk->Token != nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

EFI_STATUS CancelTokens(HttpInstance *Instance, EFI_HTTP_TOKEN *Token) {
  CancelWalk Walk = {Token, FALSE};
  EFI_STATUS Status = WalkAndDispatch(&Instance->PendingRequests, &Walk);
  // A request has no receive to abort: it still completes when its transmission ends.
  if (Token != nullptr && Status == EFI_ABORTED) return EFI_SUCCESS;

  if (!Instance->IsHttps) {
    Status = WalkAndDispatch(&Instance->PendingResponses, &Walk);
    if (Token == nullptr) return EFI_SUCCESS;
    return Status == EFI_ABORTED ? EFI_SUCCESS : EFI_NOT_FOUND;
  }

  // HTTPS: a response is read through the TLS receive token, whatever token was named.
  TcpCancel(Instance, &TlsReceiveIo(Instance)->Token.CompletionToken);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Cancel(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  HttpInstance *Instance = HttpInstanceFromProtocol(This);
  // The walks over both queues must not meet completion work that removes their items.
  RaisedTpl Raised;
  if (Instance->State != HttpStateTcpConnected) return EFI_NOT_STARTED;
  return CancelTokens(Instance, Token);
}

EFI_STATUS EFIAPI Poll(EFI_HTTP_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  HttpInstance *Instance = HttpInstanceFromProtocol(This);
  if (Instance->State != HttpStateTcpConnected) return EFI_NOT_STARTED;
  if (Instance->LocalAddressIsIPv6 ? Instance->Tcp6Protocol == nullptr
                                   : Instance->Tcp4Protocol == nullptr) {
    return EFI_NOT_STARTED;
  }
  EFI_STATUS Status = TcpPoll(Instance);
  gDeferredCall->Dispatch(gDeferredCall);
  return Status;
}
