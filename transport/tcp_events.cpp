#include "transport/tcp_events.h"

#include "common/globals.h"
#include "common/http_instance.h"
#include "common/token_envelope.h"
#include "transport/tcp_family.h"

VOID EFIAPI SetDoneFlag(EFI_EVENT Event, VOID *Context) {
  if (Event != nullptr && Context != nullptr) *static_cast<BOOLEAN *>(Context) = TRUE;
}

namespace {

VOID CloseTokenEvent(EFI_TCP4_COMPLETION_TOKEN *Token) {
  if (Token->Event == nullptr) return;
  gBS->CloseEvent(Token->Event);
  // Forgotten once closed, so a second CloseConnectionEvents finds null and does nothing.
  Token->Event = nullptr;
}

}  // namespace

ConnectionTokens ConnectionTokensOf(HttpInstance *Instance) {
  static_assert(sizeof(EFI_TCP6_CONNECTION_TOKEN) == sizeof(EFI_TCP4_CONNECTION_TOKEN));
  static_assert(sizeof(EFI_TCP6_CLOSE_TOKEN) == sizeof(EFI_TCP4_CLOSE_TOKEN));
  if (Instance->LocalAddressIsIPv6) {
    return {reinterpret_cast<EFI_TCP4_CONNECTION_TOKEN *>(&Instance->Tcp6ConnectToken),
            &Instance->Tcp6ConnectDone,
            reinterpret_cast<EFI_TCP4_CLOSE_TOKEN *>(&Instance->Tcp6CloseToken),
            &Instance->Tcp6CloseDone};
  }
  return {&Instance->Tcp4ConnectToken, &Instance->Tcp4ConnectDone, &Instance->Tcp4CloseToken,
          &Instance->Tcp4CloseDone};
}

EFI_STATUS CreateConnectionEvents(HttpInstance *Instance) {
  // Every (re)configuration makes them anew; the previous pair must not be lost.
  CloseConnectionEvents(Instance);
  const ConnectionTokens Tokens = ConnectionTokensOf(Instance);
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetDoneFlag,
                                       Tokens.ConnectDone, &Tokens.Connect->CompletionToken.Event);
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetDoneFlag, Tokens.CloseDone,
                              &Tokens.Close->CompletionToken.Event);
  }
  if (EFI_ERROR(Status)) CloseConnectionEvents(Instance);
  return Status;
}

VOID CloseConnectionEvents(HttpInstance *Instance) {
  const ConnectionTokens Tokens = ConnectionTokensOf(Instance);
  CloseTokenEvent(&Tokens.Connect->CompletionToken);
  CloseTokenEvent(&Tokens.Close->CompletionToken);
}

EFI_STATUS CreateTransmitIo(Tcp4TransmitIo *Io, EFI_EVENT_NOTIFY Notify, VOID *Context) {
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Notify, Context,
                                       &Io->Token.CompletionToken.Event);
  if (EFI_ERROR(Status)) return Status;
  Io->Token.CompletionToken.Status = EFI_NOT_READY;
  Io->Token.Packet.TxData = &Io->Data;
  Io->Data.Push = TRUE;
  Io->Data.Urgent = FALSE;
  Io->Data.FragmentCount = 1;
  return EFI_SUCCESS;
}

VOID PresetReceiveIo(Tcp4ReceiveIo *Io) {
  Io->Token.CompletionToken.Status = EFI_NOT_READY;
  Io->Token.Packet.RxData = &Io->Data;
  Io->Data.FragmentCount = 1;
}

EFI_STATUS CreateReceiveIo(Tcp4ReceiveIo *Io, EFI_EVENT_NOTIFY Notify, VOID *Context) {
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Notify, Context,
                                       &Io->Token.CompletionToken.Event);
  if (EFI_ERROR(Status)) {
    Io->Token.CompletionToken.Event = nullptr;
    return Status;
  }
  PresetReceiveIo(Io);
  return EFI_SUCCESS;
}

EFI_STATUS CreateHeaderReceiveToken(HttpInstance *Instance) {
  Tcp4ReceiveIo *Io = HeaderReceiveIo(Instance);
  if (Io->Token.CompletionToken.Event != nullptr) {
    PresetReceiveIo(Io);  // kept from an earlier piece of the same response
    return EFI_SUCCESS;
  }
  return CreateReceiveIo(Io, SetDoneFlag, &Instance->HeaderReceiveDone);
}
