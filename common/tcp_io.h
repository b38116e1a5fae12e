// A TCP I/O token together with the one-fragment data record that its packet pointer addresses.
// Keeping both in one record lets a token live inside the instance or an envelope.
#pragma once

#include "platform/uefi.h"

typedef struct {
  EFI_TCP4_IO_TOKEN Token;      // Token.Packet.TxData points to Data once the token is made
  EFI_TCP4_TRANSMIT_DATA Data;  // one fragment
} Tcp4TransmitIo;

typedef struct {
  EFI_TCP6_IO_TOKEN Token;
  EFI_TCP6_TRANSMIT_DATA Data;
} Tcp6TransmitIo;

typedef struct {
  EFI_TCP4_IO_TOKEN Token;     // Token.Packet.RxData points to Data once the token is made
  EFI_TCP4_RECEIVE_DATA Data;  // one fragment
} Tcp4ReceiveIo;

typedef struct {
  EFI_TCP6_IO_TOKEN Token;
  EFI_TCP6_RECEIVE_DATA Data;
} Tcp6ReceiveIo;

static_assert(sizeof(Tcp4TransmitIo) == 56 && sizeof(Tcp4ReceiveIo) == 56);
static_assert(offsetof(Tcp4TransmitIo, Data) == sizeof(EFI_TCP4_IO_TOKEN));
