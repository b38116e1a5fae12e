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

// The TCP protocol calls of one family, in the records both families share. One table a family;
// the instance's family picks its table (TcpFamilyOf), as the DNS traits pick DNS4 or DNS6.
struct TcpFamilyTable {
  EFI_STATUS (*Connect)(VOID *Tcp, EFI_TCP4_CONNECTION_TOKEN *Token);
  EFI_STATUS (*Transmit)(VOID *Tcp, EFI_TCP4_IO_TOKEN *Token);
  EFI_STATUS (*Receive)(VOID *Tcp, EFI_TCP4_IO_TOKEN *Token);
  EFI_STATUS (*Cancel)(VOID *Tcp, EFI_TCP4_COMPLETION_TOKEN *Token);
  EFI_STATUS (*Poll)(VOID *Tcp);
  EFI_STATUS (*Close)(VOID *Tcp, EFI_TCP4_CLOSE_TOKEN *Token);
  EFI_STATUS (*GetState)(VOID *Tcp, UINT32 *State);  // the connection state, as a number
};

template <typename Protocol, typename ConnectionToken, typename IoToken, typename CompletionToken,
          typename CloseToken, typename State>
struct TcpFamilyCalls {
  static Protocol *Of(VOID *Tcp) { return static_cast<Protocol *>(Tcp); }
  static EFI_STATUS Connect(VOID *Tcp, EFI_TCP4_CONNECTION_TOKEN *Token) {
    return Of(Tcp)->Connect(Of(Tcp), reinterpret_cast<ConnectionToken *>(Token));
  }
  static EFI_STATUS Transmit(VOID *Tcp, EFI_TCP4_IO_TOKEN *Token) {
    return Of(Tcp)->Transmit(Of(Tcp), reinterpret_cast<IoToken *>(Token));
  }
  static EFI_STATUS Receive(VOID *Tcp, EFI_TCP4_IO_TOKEN *Token) {
    return Of(Tcp)->Receive(Of(Tcp), reinterpret_cast<IoToken *>(Token));
  }
  static EFI_STATUS Cancel(VOID *Tcp, EFI_TCP4_COMPLETION_TOKEN *Token) {
    return Of(Tcp)->Cancel(Of(Tcp), reinterpret_cast<CompletionToken *>(Token));
  }
  static EFI_STATUS Poll(VOID *Tcp) { return Of(Tcp)->Poll(Of(Tcp)); }
  static EFI_STATUS Close(VOID *Tcp, EFI_TCP4_CLOSE_TOKEN *Token) {
    return Of(Tcp)->Close(Of(Tcp), reinterpret_cast<CloseToken *>(Token));
  }
  static EFI_STATUS GetState(VOID *Tcp, UINT32 *Number) {
    State Value{};
    EFI_STATUS Status = Of(Tcp)->GetModeData(Of(Tcp), &Value, nullptr, nullptr, nullptr, nullptr);
    *Number = static_cast<UINT32>(Value);
    return Status;
  }
  static constexpr TcpFamilyTable kTable = {Connect, Transmit, Receive, Cancel,
                                            Poll,    Close,    GetState};
};

using Tcp4Calls =
    TcpFamilyCalls<EFI_TCP4_PROTOCOL, EFI_TCP4_CONNECTION_TOKEN, EFI_TCP4_IO_TOKEN,
                   EFI_TCP4_COMPLETION_TOKEN, EFI_TCP4_CLOSE_TOKEN, EFI_TCP4_CONNECTION_STATE>;
using Tcp6Calls =
    TcpFamilyCalls<EFI_TCP6_PROTOCOL, EFI_TCP6_CONNECTION_TOKEN, EFI_TCP6_IO_TOKEN,
                   EFI_TCP6_COMPLETION_TOKEN, EFI_TCP6_CLOSE_TOKEN, EFI_TCP6_CONNECTION_STATE>;
static_assert(sizeof(EFI_TCP6_CONNECTION_TOKEN) == sizeof(EFI_TCP4_CONNECTION_TOKEN));
static_assert(sizeof(EFI_TCP6_CLOSE_TOKEN) == sizeof(EFI_TCP4_CLOSE_TOKEN));
static_assert(static_cast<int>(Tcp4StateEstablished) == static_cast<int>(Tcp6StateEstablished));

// The instance's TCP child of its family and that family's calls; a null child when the
// instance has none.
struct InstanceTcp {
  VOID *Tcp;
  const TcpFamilyTable *Calls;
};

inline InstanceTcp TcpOf(const HttpInstance *Instance) {
  if (Instance->LocalAddressIsIPv6) return {Instance->Tcp6Protocol, &Tcp6Calls::kTable};
  return {Instance->Tcp4Protocol, &Tcp4Calls::kTable};
}

// Each gives EFI_NOT_STARTED when the instance has no TCP child of its family.
inline EFI_STATUS TcpTransmit(HttpInstance *Instance, EFI_TCP4_IO_TOKEN *Token) {
  const InstanceTcp T = TcpOf(Instance);
  return T.Tcp == nullptr ? EFI_NOT_STARTED : T.Calls->Transmit(T.Tcp, Token);
}

inline EFI_STATUS TcpReceive(HttpInstance *Instance, EFI_TCP4_IO_TOKEN *Token) {
  const InstanceTcp T = TcpOf(Instance);
  return T.Tcp == nullptr ? EFI_NOT_STARTED : T.Calls->Receive(T.Tcp, Token);
}

inline EFI_STATUS TcpCancel(HttpInstance *Instance, EFI_TCP4_COMPLETION_TOKEN *Token) {
  const InstanceTcp T = TcpOf(Instance);
  return T.Tcp == nullptr ? EFI_NOT_STARTED : T.Calls->Cancel(T.Tcp, Token);
}

inline EFI_STATUS TcpPoll(HttpInstance *Instance) {
  const InstanceTcp T = TcpOf(Instance);
  return T.Tcp == nullptr ? EFI_NOT_STARTED : T.Calls->Poll(T.Tcp);
}

// Closes a token's event if it has one, and forgets it.
inline VOID CloseTokenEventIfSet(EFI_TCP4_COMPLETION_TOKEN *Token) {
  // The null left behind makes a second call harmless.
  if (Token->Event != nullptr) {
    gBS->CloseEvent(Token->Event);
    Token->Event = nullptr;
  }
}
