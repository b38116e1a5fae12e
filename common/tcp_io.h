// A TCP I/O token together with the one-fragment data record that its packet pointer addresses.
// Keeping both in one record lets a token live inside the instance or an envelope.
#pragma once

#include "platform/uefi.h"

typedef struct {
  EFI_TCP4_IO_TOKEN Token;      // Token.Packet.TxData points to Data once the token is made
  EFI_TCP4_TRANSMIT_DATA Data;  // one fragment
} Tcp4TransmitIo;

typedef struct {
  EFI_TCP4_IO_TOKEN Token;     // Token.Packet.RxData points to Data once the token is made
  EFI_TCP4_RECEIVE_DATA Data;  // one fragment
} Tcp4ReceiveIo;

// The TCP6 token and data records are those of TCP4, so one record type serves both families.
static_assert(sizeof(EFI_TCP6_IO_TOKEN) == sizeof(EFI_TCP4_IO_TOKEN));
typedef Tcp4TransmitIo Tcp6TransmitIo;
typedef Tcp4ReceiveIo Tcp6ReceiveIo;

static_assert(sizeof(Tcp4TransmitIo) == 56 && sizeof(Tcp4ReceiveIo) == 56);
static_assert(offsetof(Tcp4TransmitIo, Data) == sizeof(EFI_TCP4_IO_TOKEN));
