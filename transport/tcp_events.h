// Events of the TCP tokens: those the driver waits for itself (a done flag), and the transmit
// and receive tokens of an envelope, whose completion work runs as a deferred call.
#pragma once

#include "platform/uefi.h"

struct HttpInstance;
struct TokenEnvelope;

// Notify function of every waited-for token: sets the BOOLEAN that Context addresses.
VOID EFIAPI SetDoneFlag(EFI_EVENT Event, VOID *Context);

// Connect and close token events of the instance's family.
EFI_STATUS CreateConnectionEvents(HttpInstance *Instance);
VOID CloseConnectionEvents(HttpInstance *Instance);

// The envelope's transmit token of its instance's family: event and presets.
EFI_STATUS CreateTransmitToken(TokenEnvelope *Envelope);
EFI_STATUS CreateReceiveToken(TokenEnvelope *Envelope);
EFI_STATUS CreateHeaderReceiveToken(HttpInstance *Instance);

// Notify functions of an envelope's transmit and receive events (Context: the envelope).
VOID EFIAPI TransmitNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI ReceiveNotify(EFI_EVENT Event, VOID *Context);
