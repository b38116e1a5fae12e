#include "transport/tcp_events.h"

#include "common/globals.h"
#include "common/http_instance.h"
#include "common/token_envelope.h"
#include "transport/tcp_family.h"

VOID EFIAPI SetDoneFlag(EFI_EVENT Event, VOID *Context) {
  if (Event != nullptr && Context != nullptr) *static_cast<BOOLEAN *>(Context) = TRUE;
}

namespace {

// The connect and close tokens of the instance's family, with their done flags.
struct ConnectionTokens {
  EFI_TCP4_COMPLETION_TOKEN *Connect;
  BOOLEAN *ConnectDone;
  EFI_TCP4_COMPLETION_TOKEN *Close;
  BOOLEAN *CloseDone;
};

ConnectionTokens TokensOf(HttpInstance *Instance) {
  if (Instance->LocalAddressIsIPv6) {
    return {&Instance->Tcp6ConnectToken.CompletionToken, &Instance->Tcp6ConnectDone,
            &Instance->Tcp6CloseToken.CompletionToken, &Instance->Tcp6CloseDone};
  }
  return {&Instance->Tcp4ConnectToken.CompletionToken, &Instance->Tcp4ConnectDone,
          &Instance->Tcp4CloseToken.CompletionToken, &Instance->Tcp4CloseDone};
}

VOID CloseTokenEvent(EFI_TCP4_COMPLETION_TOKEN *Token) {
  if (Token->Event == nullptr) return;
  gBS->CloseEvent(Token->Event);
  Token->Event = nullptr;
}

}  // namespace

EFI_STATUS CreateConnectionEvents(HttpInstance *Instance) {
  // Every (re)configuration makes them anew; the previous pair must not be lost.
  CloseConnectionEvents(Instance);
  ConnectionTokens Tokens = TokensOf(Instance);
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetDoneFlag,
                                       Tokens.ConnectDone, &Tokens.Connect->Event);
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetDoneFlag, Tokens.CloseDone,
                              &Tokens.Close->Event);
  }
  if (EFI_ERROR(Status)) CloseConnectionEvents(Instance);
  return Status;
}

VOID CloseConnectionEvents(HttpInstance *Instance) {
  ConnectionTokens Tokens = TokensOf(Instance);
  CloseTokenEvent(Tokens.Connect);
  CloseTokenEvent(Tokens.Close);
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
