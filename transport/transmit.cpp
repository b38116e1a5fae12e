// Handing a message to TCP with an envelope's transmit token.
#include "common/http_instance.h"
#include "common/memory.h"
#include "common/token_envelope.h"
#include "transport/http_transport.h"
#include "transport/tcp_family.h"

EFI_STATUS TransmitMessage(HttpInstance *Instance, TokenEnvelope *Envelope, VOID *Message,
                           UINTN MessageLength) {
  if (MessageLength > 0xFFFFFFFFu) return EFI_BAD_BUFFER_SIZE;  // one fragment counts 32 bits
  Tcp4TransmitIo *Io = EnvelopeTransmitIo(Envelope);
  Io->Data.DataLength = static_cast<UINT32>(MessageLength);
  Io->Data.FragmentTable[0].FragmentLength = static_cast<UINT32>(MessageLength);
  Io->Data.FragmentTable[0].FragmentBuffer = Message;
  Io->Token.CompletionToken.Status = EFI_NOT_READY;
  Envelope->TransmitDone = FALSE;

  EFI_STATUS Status = TcpTransmit(Instance, &Io->Token);
  if (EFI_ERROR(Status)) {
    Io->Data.FragmentTable[0].FragmentBuffer = nullptr;  // the caller keeps its message
    return Status;
  }
  Envelope->TransmitStarted = TRUE;
  return EFI_SUCCESS;
}
