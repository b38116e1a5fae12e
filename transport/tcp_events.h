// Events of the TCP tokens: those the driver waits for itself (a done flag), and the transmit
// and receive tokens of an envelope, whose completion work runs as a deferred call.
#pragma once

#include "common/tcp_io.h"
#include "platform/uefi.h"

struct HttpInstance;
struct TokenEnvelope;

// Notify function of every waited-for token: sets the BOOLEAN that Context addresses.
VOID EFIAPI SetDoneFlag(EFI_EVENT Event, VOID *Context);

// The connect and close tokens of the instance's family (the TCP6 records are laid out as
// TCP4's), with their done flags.
struct ConnectionTokens {
  EFI_TCP4_CONNECTION_TOKEN *Connect;
  BOOLEAN *ConnectDone;
  EFI_TCP4_CLOSE_TOKEN *Close;
  BOOLEAN *CloseDone;
};
ConnectionTokens ConnectionTokensOf(HttpInstance *Instance);

// Connect and close token events of the instance's family.
EFI_STATUS CreateConnectionEvents(HttpInstance *Instance);
VOID CloseConnectionEvents(HttpInstance *Instance);

// A transmit or receive token with an event at TPL_NOTIFY whose notify function is Notify
// (Context its context), and its presets: one fragment, pushed.
EFI_STATUS CreateTransmitIo(Tcp4TransmitIo *Io, EFI_EVENT_NOTIFY Notify, VOID *Context);
EFI_STATUS CreateReceiveIo(Tcp4ReceiveIo *Io, EFI_EVENT_NOTIFY Notify, VOID *Context);
// A receive token's presets again, for its next receive.
VOID PresetReceiveIo(Tcp4ReceiveIo *Io);
// The instance's header receive token, waited for through its done flag; kept across the
// pieces of one response.
EFI_STATUS CreateHeaderReceiveToken(HttpInstance *Instance);
