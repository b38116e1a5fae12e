// TLS records over the instance's TCP connection: sending what the TLS protocol produced, and
// reading exactly one record, however TCP cuts it.
#include "common/globals.h"
#include "common/http_instance.h"
#include "common/memory.h"
#include "common/raised_tpl.h"
#include "tls/tls_config.h"
#include "transport/tcp_family.h"

namespace {

// One byte of content type, two of version and two of payload length.
constexpr UINT32 kRecordHeaderSize = 5;

// Must choose the same token as CreateTlsIoEvents, which gave it its completion event.
Tcp4TransmitIo *TlsSendIo(HttpInstance *Instance) {
  return Instance->LocalAddressIsIPv6 ? &Instance->TlsSendToken6 : &Instance->TlsSendToken4;
}

// The record layer's header: a known content type and a TLS 1.0 to 1.2 record version.
BOOLEAN IsRecordHeader(const UINT8 *Header) {
  // The accepted types are 20 to 23. A header of 23, 3, 3 passes, while a plain-text answer
  // starting with "H" (72) fails on its first byte.
  return Header[0] >= TLS_CONTENT_TYPE_CHANGE_CIPHER_SPEC &&
         Header[0] <= TLS_CONTENT_TYPE_APPLICATION_DATA && Header[1] == 3 && Header[2] >= 1 &&
         Header[2] <= 3;
}

}  // namespace

EFI_STATUS TlsTcpSend(HttpInstance *Instance, NetBuffer *Buffer) {
  if (Instance == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 Count = Buffer->SegmentCount;
  const UINTN Size =
      offsetof(EFI_TCP4_TRANSMIT_DATA, FragmentTable) + sizeof(EFI_TCP4_FRAGMENT_DATA) * Count;
  EFI_TCP4_TRANSMIT_DATA *Data = static_cast<EFI_TCP4_TRANSMIT_DATA *>(AllocateZeroPool(
      Size < sizeof(EFI_TCP4_TRANSMIT_DATA) ? sizeof(EFI_TCP4_TRANSMIT_DATA) : Size));
  if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
  Data->Push = TRUE;
  Data->Urgent = FALSE;
  Data->DataLength = Buffer->TotalLength;
  Data->FragmentCount = Count;
  EFI_STATUS Status = NetBufferToFragments(
      Buffer, reinterpret_cast<NetFragment *>(Data->FragmentTable), &Data->FragmentCount);
  if (EFI_ERROR(Status)) {
    FreePool(Data);
    return Status;
  }

  Tcp4TransmitIo *Io = TlsSendIo(Instance);
  Io->Token.Packet.TxData = Data;
  Io->Token.CompletionToken.Status = EFI_NOT_READY;
  Instance->TlsSendDone = FALSE;
  Status = TcpTransmit(Instance, &Io->Token);
  if (EFI_ERROR(Status)) {
    Io->Token.Packet.TxData = &Io->Data;
    FreePool(Data);
    return Status;
  }
  while (!Instance->TlsSendDone) {  // TCP's retries bound the send
    OpenedTpl Open;
    TcpPoll(Instance);
  }

  Status = Io->Token.CompletionToken.Status;
  Instance->TlsSendDone = FALSE;
  Io->Token.Packet.TxData = &Io->Data;
  FreePool(Data);
  return Status;
}

namespace {

// Receives exactly Missing bytes into Position, however TCP cuts them.
EFI_STATUS TlsTcpReceiveInto(HttpInstance *Instance, UINT8 *Position, UINT32 Missing,
                             EFI_EVENT Timeout) {
  Tcp4ReceiveIo *Io = TlsReceiveIo(Instance);
  Io->Token.Packet.RxData = &Io->Data;
  Io->Data.FragmentCount = 1;
  EFI_STATUS Status = EFI_SUCCESS;
  while (Missing != 0) {
    // Ask for exactly what is missing, so that the next record's bytes stay with TCP.
    Io->Data.DataLength = Missing;
    Io->Data.FragmentTable[0].FragmentLength = Missing;
    Io->Data.FragmentTable[0].FragmentBuffer = Position;
    Io->Token.CompletionToken.Status = EFI_NOT_READY;
    Instance->TlsReceiveDone = FALSE;
    Status = TcpReceive(Instance, &Io->Token);
    if (EFI_ERROR(Status)) break;

    while (!Instance->TlsReceiveDone) {
      if (Timeout != nullptr && gBS->CheckEvent(Timeout) == EFI_SUCCESS) break;
      OpenedTpl Open;
      TcpPoll(Instance);
    }
    if (!Instance->TlsReceiveDone) {
      TcpCancel(Instance, &Io->Token.CompletionToken);
      // The cancelled token may have signalled: the flag must be clear for the next receive.
      Instance->TlsReceiveDone = FALSE;
      Status = EFI_TIMEOUT;
      break;
    }
    Instance->TlsReceiveDone = FALSE;
    Status = Io->Token.CompletionToken.Status;
    if (EFI_ERROR(Status)) break;

    UINT32 Received = Io->Data.FragmentTable[0].FragmentLength;
    if (Received > Missing) Received = Missing;  // never trust a count beyond the request
    Missing -= Received;
    Position += Received;
  }
  Io->Data.FragmentTable[0].FragmentBuffer = nullptr;
  return Status;
}

}  // namespace

EFI_STATUS ReadTlsRecordFlat(HttpInstance *Instance, UINT8 **Record, UINT32 *Length,
                             EFI_EVENT Timeout) {
  if (Instance == nullptr || Record == nullptr || Length == nullptr) return EFI_INVALID_PARAMETER;
  *Record = nullptr;
  *Length = 0;
  UINT8 Header[kRecordHeaderSize];
  EFI_STATUS Status = TlsTcpReceiveInto(Instance, Header, kRecordHeaderSize, Timeout);
  if (EFI_ERROR(Status)) return Status;
  if (!IsRecordHeader(Header)) return EFI_PROTOCOL_ERROR;
  // Length bytes 0x01 and 0x2C give a payload of 300 and a Total of 305. The largest possible
  // Total is 65535 + 5 = 65540.
  const UINT32 Total =
      kRecordHeaderSize + ((static_cast<UINT32>(Header[3]) << 8) | Header[4]);  // network order
  UINT8 *Bytes = static_cast<UINT8 *>(AllocatePool(Total));
  if (Bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(Bytes, Header, kRecordHeaderSize);
  // An empty payload asks TCP for nothing and succeeds, leaving a record of the header alone.
  Status =
      TlsTcpReceiveInto(Instance, Bytes + kRecordHeaderSize, Total - kRecordHeaderSize, Timeout);
  if (EFI_ERROR(Status)) {
    FreePool(Bytes);
    return Status;
  }
  *Record = Bytes;
  *Length = Total;
  return EFI_SUCCESS;
}
