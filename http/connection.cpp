// Readying the instance's connection for a request (TCP, then for HTTPS the TLS handshake), and
// taking it and the instance's state down again.
#include "http/connection.h"

#include "common/globals.h"
#include "common/http_instance.h"
#include "common/memory.h"
#include "common/platform_hooks.h"
#include "common/token_envelope.h"
#include "http/http_operations.h"
#include "tls/tls_session.h"
#include "transport/http_transport.h"
#include "transport/progress.h"
#include "transport/tcp_events.h"
#include "transport/tcp_family.h"
#include "transport/tcp_session.h"

namespace {

constexpr UINT64 TLS_HANDSHAKE_TIMEOUT = 600000000;  // 60 s in 100 ns units

// Nothing of TCP may still hold a token of the instance when its envelopes are released: cancel
// whatever is pending and let the completion work that this queues run now, while the instance
// is whole.
VOID DrainPendingIo(HttpInstance *Instance) {
  const InstanceTcp T = TcpOf(Instance);
  if (T.Tcp == nullptr) return;
  T.Calls->Cancel(T.Tcp, nullptr);
  if (gDeferredCall != nullptr) gDeferredCall->Dispatch(gDeferredCall);
}

// An envelope still queued when the instance is reset: its caller token is completed as aborted
// unless its completion was already reported, its events are closed so that nothing can run for
// it later, and it is freed.
EFI_STATUS ReleaseEnvelope(TokenMap *Map, TokenMapItem *Item, VOID *Context) {
  HttpInstance *Instance = static_cast<HttpInstance *>(Context);
  TokenEnvelope *Envelope = Item->Value;
  if (Envelope == nullptr) return EFI_SUCCESS;
  BOOLEAN IsRequest = Map == &Instance->PendingRequests;
  Tcp4TransmitIo *Tx = EnvelopeTransmitIo(Envelope);
  Tcp4ReceiveIo *Rx = EnvelopeReceiveIo(Envelope);
  // A completed transmission already closed its event and freed its buffer.
  if (!Envelope->TransmitDone) {
    if (Tx->Token.CompletionToken.Event != nullptr)
      gBS->CloseEvent(Tx->Token.CompletionToken.Event);
    FreePool(Tx->Data.FragmentTable[0].FragmentBuffer);  // the token owned what it carried
  }
  if (Rx->Token.CompletionToken.Event != nullptr) gBS->CloseEvent(Rx->Token.CompletionToken.Event);
  BOOLEAN Reported = IsRequest && Envelope->TransmitDone;
  EFI_HTTP_TOKEN *Token = Envelope->HttpToken;
  if (!Reported && Token != nullptr) {
    Token->Status = EFI_ABORTED;
    if (Token->Event != nullptr) gBS->SignalEvent(Token->Event);
  }
  FreePool(Envelope->Target);
  FreePool(Envelope);
  Item->Value = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS ConnectServer(HttpInstance *Instance) {
  if (Instance->State < HttpStateTcpConfigured || TcpOf(Instance).Tcp == nullptr) {
    return EFI_NOT_READY;
  }

  UINT32 State = Tcp4StateClosed;
  EFI_STATUS Status = GetConnectionState(Instance, &State);
  if (EFI_ERROR(Status)) return Status;
  if (State == Tcp4StateEstablished) return EFI_SUCCESS;        // reused, TLS session included
  if (State > Tcp4StateEstablished) CloseConnection(Instance);  // the server began to close

  // A new connection owes nothing to the one before: its first bytes are a new response.
  ReleaseResponseState(Instance);
  Status = ConnectTcp(Instance);
  if (EFI_ERROR(Status) || !Instance->IsHttps) return Status;

  if (Instance->TimeoutTimer == nullptr) {
    Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Instance->TimeoutTimer);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->SetTimer(Instance->TimeoutTimer, TimerRelative, TLS_HANDSHAKE_TIMEOUT);
  }
  if (!EFI_ERROR(Status)) {
    Status = RunTlsHandshake(Instance, Instance->TimeoutTimer);
    NotifyProgress(HttpNotifyTlsHandshake, Status);
    gBS->SetTimer(Instance->TimeoutTimer, TimerCancel, 0);
  }
  if (EFI_ERROR(Status)) CloseTlsIoEvents(Instance);
  return Status;
}

}  // namespace

EFI_STATUS CloseConnection(HttpInstance *Instance) {
  EFI_STATUS Status = CloseTcp(Instance);
  if (EFI_ERROR(Status)) return Status;
  ReleaseResponseState(Instance);  // what was read of the connection goes with it
  return EFI_SUCCESS;
}

EFI_STATUS ConnectServer4(HttpInstance *Instance) {
  if (Instance->LocalAddressIsIPv6) return EFI_NOT_READY;
  return ConnectServer(Instance);
}

EFI_STATUS ConnectServer6(HttpInstance *Instance) {
  if (!Instance->LocalAddressIsIPv6) return EFI_NOT_READY;
  return ConnectServer(Instance);
}

VOID CleanInstance(HttpInstance *Instance) {
  CloseConnection(Instance);
  DrainPendingIo(Instance);
  CloseConnectionEvents(Instance);
  if (Instance->TimeoutTimer != nullptr) {
    gBS->CloseEvent(Instance->TimeoutTimer);
    Instance->TimeoutTimer = nullptr;
  }
  ReleaseCache(Instance);
  ReleaseHeaderReceiveToken(Instance);
  FreePool(Instance->ServerHost);
  Instance->ServerHost = nullptr;
  ReleaseBodyParser(Instance);
  FreePool(Instance->UrlBuffer);
  Instance->UrlBuffer = nullptr;
  TokenMapIterate(&Instance->PendingRequests, ReleaseEnvelope, Instance);
  TokenMapIterate(&Instance->PendingResponses, ReleaseEnvelope, Instance);
  TokenMapClean(&Instance->PendingRequests);
  TokenMapClean(&Instance->PendingResponses);
  FreePool(Instance->SpareEnvelope);
  Instance->SpareEnvelope = nullptr;
  if (Instance->TlsServiceBinding != nullptr && Instance->TlsChild != nullptr) {
    Instance->TlsServiceBinding->DestroyChild(Instance->TlsServiceBinding, Instance->TlsChild);
    Instance->TlsChild = nullptr;
  }
  UndoTcpChildren(Instance);
  CloseTlsIoEvents(Instance);
}
