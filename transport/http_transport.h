// Moving HTTP messages over the instance's TCP connection, and the completion work of the
// envelopes' transmit and receive tokens.
#pragma once

#include "common/token_map.h"
#include "platform/uefi.h"

struct HttpInstance;
struct TokenEnvelope;

// Hands Message (pool memory) to TCP with the envelope's transmit token (its event must exist).
// On success the token owns Message, and TransmitCompleteWork frees it; on failure the caller
// keeps it.
EFI_STATUS TransmitMessage(HttpInstance *Instance, TokenEnvelope *Envelope, VOID *Message,
                           UINTN MessageLength);

// A header block that reaches this without its blank line is refused (EFI_PROTOCOL_ERROR).
constexpr UINTN kMaxHeaderBlockSize = 256 * 1024;
constexpr UINT32 kHeaderPieceSize = 2048;

// One piece of at most kHeaderPieceSize bytes into the header receive buffer (made if missing),
// waited for by polling until it comes or Timeout is signalled (EFI_TIMEOUT). On success
// *Piece and *Length describe the bytes at the start of that buffer.
EFI_STATUS ReceiveHeaderPiece(HttpInstance *Instance, EFI_EVENT Timeout, CHAR8 **Piece,
                              UINT32 *Length);
// Whether a connection that no request is waiting on has delivered bytes since: one receive is
// posted, the platform is polled once, and the receive is cancelled if nothing came. Such a
// connection must not carry the next request: the bytes answer nothing, and would be taken for
// that request's response. A close or a reset is left to the readying of the connection.
BOOLEAN IdleConnectionHasBytes(HttpInstance *Instance);
// Frees the header receive buffer, if any. ReleaseHeaderReceiveToken also closes the header
// receive token's event, once no header block is being read.
VOID ReleaseHeaderReceiveBuffer(HttpInstance *Instance);
VOID ReleaseHeaderReceiveToken(HttpInstance *Instance);

// Posts one TCP receive straight into the message's body buffer.
EFI_STATUS ReceiveBodyPiece(TokenEnvelope *Envelope, EFI_HTTP_MESSAGE *Message);
