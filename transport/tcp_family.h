// The instance's TCP child of its own family, called through one set of helpers. The token
// and data records of both families share one layout; only the protocols differ.
#pragma once

#include "common/globals.h"
#include "common/http_instance.h"
#include "common/token_envelope.h"

// The result points into the envelope and lives no longer than it does. TcpTransmit reads the same
// LocalAddressIsIPv6, which keeps the record and the protocol it is handed to in one family.
inline Tcp4TransmitIo *EnvelopeTransmitIo(TokenEnvelope *Envelope) {
  return Envelope->Instance->LocalAddressIsIPv6
             ? reinterpret_cast<Tcp4TransmitIo *>(&Envelope->TransmitToken6)
             : &Envelope->TransmitToken4;
}

// ReleaseEnvelope closes this record's event before it frees the envelope, so the pointer must not
// be kept past that.
inline Tcp4ReceiveIo *EnvelopeReceiveIo(TokenEnvelope *Envelope) {
  return Envelope->Instance->LocalAddressIsIPv6
             ? reinterpret_cast<Tcp4ReceiveIo *>(&Envelope->ReceiveToken6)
             : &Envelope->ReceiveToken4;
}

// This record belongs to the instance, not to an envelope, so all requests of the instance share
// it.
inline Tcp4ReceiveIo *HeaderReceiveIo(HttpInstance *Instance) {
  return Instance->LocalAddressIsIPv6
             ? reinterpret_cast<Tcp4ReceiveIo *>(&Instance->HeaderReceiveToken6)
             : &Instance->HeaderReceiveToken4;
}

inline Tcp4ReceiveIo *TlsReceiveIo(HttpInstance *Instance) {
  return Instance->LocalAddressIsIPv6
             ? reinterpret_cast<Tcp4ReceiveIo *>(&Instance->TlsReceiveToken6)
             : &Instance->TlsReceiveToken4;
}

// Each gives EFI_NOT_STARTED when the instance has no TCP child of its family.
inline EFI_STATUS TcpTransmit(HttpInstance *Instance, EFI_TCP4_IO_TOKEN *Token) {
  // Success means that TCP has accepted the token, not that the data is sent: token and buffer
  // must stay in place until the token's event is signalled. On an error the buffer is still the
  // caller's.
  if (Instance->LocalAddressIsIPv6) {
    return Instance->Tcp6Protocol == nullptr
               ? EFI_NOT_STARTED
               : Instance->Tcp6Protocol->Transmit(Instance->Tcp6Protocol, Token);
  }
  return Instance->Tcp4Protocol == nullptr
             ? EFI_NOT_STARTED
             : Instance->Tcp4Protocol->Transmit(Instance->Tcp4Protocol, Token);
}

// As with a transmission, the token and the buffer it describes must stay in place until the event
// is signalled.
inline EFI_STATUS TcpReceive(HttpInstance *Instance, EFI_TCP4_IO_TOKEN *Token) {
  if (Instance->LocalAddressIsIPv6) {
    return Instance->Tcp6Protocol == nullptr
               ? EFI_NOT_STARTED
               : Instance->Tcp6Protocol->Receive(Instance->Tcp6Protocol, Token);
  }
  return Instance->Tcp4Protocol == nullptr
             ? EFI_NOT_STARTED
             : Instance->Tcp4Protocol->Receive(Instance->Tcp4Protocol, Token);
}

// By the UEFI TCP protocols a null Token cancels everything pending on the child. A cancelled
// token completes as aborted and its event is signalled, so its notify function still runs.
inline EFI_STATUS TcpCancel(HttpInstance *Instance, EFI_TCP4_COMPLETION_TOKEN *Token) {
  if (Instance->LocalAddressIsIPv6) {
    return Instance->Tcp6Protocol == nullptr
               ? EFI_NOT_STARTED
               : Instance->Tcp6Protocol->Cancel(Instance->Tcp6Protocol, Token);
  }
  return Instance->Tcp4Protocol == nullptr
             ? EFI_NOT_STARTED
             : Instance->Tcp4Protocol->Cancel(Instance->Tcp4Protocol, Token);
}

inline EFI_STATUS TcpPoll(HttpInstance *Instance) {
  if (Instance->LocalAddressIsIPv6) {
    return Instance->Tcp6Protocol == nullptr ? EFI_NOT_STARTED
                                             : Instance->Tcp6Protocol->Poll(Instance->Tcp6Protocol);
  }
  return Instance->Tcp4Protocol == nullptr ? EFI_NOT_STARTED
                                           : Instance->Tcp4Protocol->Poll(Instance->Tcp4Protocol);
}

// Closes a token's event if it has one, and forgets it.
inline VOID CloseTokenEventIfSet(EFI_TCP4_COMPLETION_TOKEN *Token) {
  // The null left behind makes a second call harmless.
  if (Token->Event != nullptr) {
    gBS->CloseEvent(Token->Event);
    Token->Event = nullptr;
  }
}
