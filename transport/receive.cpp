// Reading from the instance's TCP connection: header pieces, waited for by polling; body
// pieces straight into the caller's buffer, completed by deferred work.
#include "common/globals.h"
#include "common/http_instance.h"
#include "common/memory.h"
#include "common/raised_tpl.h"
#include "common/scope_exit.h"
#include "common/token_envelope.h"
#include "transport/http_transport.h"
#include "transport/tcp_events.h"
#include "transport/tcp_family.h"

VOID ReleaseHeaderReceiveBuffer(HttpInstance *Instance) {
  Tcp4ReceiveIo *Io = HeaderReceiveIo(Instance);
  FreePool(Io->Data.FragmentTable[0].FragmentBuffer);
  // The null makes the next ReceiveHeaderPiece allocate a new buffer instead of receiving into
  // freed memory.
  Io->Data.FragmentTable[0].FragmentBuffer = nullptr;
}

VOID ReleaseHeaderReceiveToken(HttpInstance *Instance) {
  CloseTokenEventIfSet(&HeaderReceiveIo(Instance)->Token.CompletionToken);
  ReleaseHeaderReceiveBuffer(Instance);
}

EFI_STATUS ReceiveHeaderPiece(HttpInstance *Instance, EFI_EVENT Timeout, CHAR8 **Piece,
                              UINT32 *Length) {
  EFI_STATUS Status = CreateHeaderReceiveToken(Instance);
  if (EFI_ERROR(Status)) return Status;
  Tcp4ReceiveIo *Io = HeaderReceiveIo(Instance);
  if (Io->Data.FragmentTable[0].FragmentBuffer == nullptr) {
    Io->Data.FragmentTable[0].FragmentBuffer = AllocatePool(kHeaderPieceSize);
    if (Io->Data.FragmentTable[0].FragmentBuffer == nullptr) return EFI_OUT_OF_RESOURCES;
  }

  Instance->HeaderReceiveDone = FALSE;
  Io->Data.DataLength = kHeaderPieceSize;
  Io->Data.FragmentTable[0].FragmentLength = kHeaderPieceSize;
  Io->Token.CompletionToken.Status = EFI_NOT_READY;
  Status = TcpReceive(Instance, &Io->Token);
  if (EFI_ERROR(Status)) return Status;

  while (!Instance->HeaderReceiveDone) {
    if (Timeout != nullptr && gBS->CheckEvent(Timeout) == EFI_SUCCESS) break;
    TcpPoll(Instance);
  }
  if (!Instance->HeaderReceiveDone) {
    TcpCancel(Instance, &Io->Token.CompletionToken);
    CloseTokenEventIfSet(&Io->Token.CompletionToken);
    Io->Token.CompletionToken.Status = EFI_TIMEOUT;
    return EFI_TIMEOUT;
  }
  if (EFI_ERROR(Io->Token.CompletionToken.Status)) return Io->Token.CompletionToken.Status;

  *Piece = static_cast<CHAR8 *>(Io->Data.FragmentTable[0].FragmentBuffer);
  *Length = Io->Data.FragmentTable[0].FragmentLength;
  return EFI_SUCCESS;
}

BOOLEAN IdleConnectionHasBytes(HttpInstance *Instance) {
  EFI_STATUS Status = CreateHeaderReceiveToken(Instance);
  if (EFI_ERROR(Status)) return TRUE;  // cannot tell: safer on a new connection
  Tcp4ReceiveIo *Io = HeaderReceiveIo(Instance);
  if (Io->Data.FragmentTable[0].FragmentBuffer == nullptr) {
    Io->Data.FragmentTable[0].FragmentBuffer = AllocatePool(kHeaderPieceSize);
    if (Io->Data.FragmentTable[0].FragmentBuffer == nullptr) return TRUE;
  }
  Instance->HeaderReceiveDone = FALSE;
  Io->Data.DataLength = kHeaderPieceSize;
  Io->Data.FragmentTable[0].FragmentLength = kHeaderPieceSize;
  Io->Token.CompletionToken.Status = EFI_NOT_READY;
  if (EFI_ERROR(TcpReceive(Instance, &Io->Token))) return FALSE;  // closed or reset already
  TcpPoll(Instance);
  if (!Instance->HeaderReceiveDone) TcpCancel(Instance, &Io->Token.CompletionToken);
  // A cancelled receive completes with EFI_ABORTED, a close or a reset with their own status.
  return Instance->HeaderReceiveDone && Io->Token.CompletionToken.Status == EFI_SUCCESS;
}

// Returns once the receive is posted; ReceiveCompleteWork finishes the token later, so
// Message->Body must stay valid until then. The envelope's event must already exist, made by
// CreateReceiveToken.
EFI_STATUS ReceiveBodyPiece(TokenEnvelope *Envelope, EFI_HTTP_MESSAGE *Message) {
  Tcp4ReceiveIo *Io = EnvelopeReceiveIo(Envelope);
  // TCP's lengths are 32 bits wide. A larger buffer is offered up to 0xFFFFFFFF bytes, where a
  // plain cast would turn exactly 4 GiB into 0.
  const UINT32 Length =
      Message->BodyLength > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UINT32>(Message->BodyLength);
  Io->Data.DataLength = Length;
  Io->Data.FragmentTable[0].FragmentLength = Length;
  Io->Data.FragmentTable[0].FragmentBuffer = Message->Body;
  Io->Token.CompletionToken.Status = EFI_NOT_READY;
  // Lets ReceiveCompleteWork recognise a completion that belongs to a connection since replaced.
  Envelope->Connection = Envelope->Instance->ConnectionNumber;
  return TcpReceive(Envelope->Instance, &Io->Token);
}
