// TLS records over the instance's TCP connection: sending what the TLS protocol produced, and
// reading exactly one record, however TCP cuts it.
#include "common/globals.h"
#include "common/http_instance.h"
#include "common/list.h"
#include "common/memory.h"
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

// A buffer of Length bytes of room, all reserved as data to be overwritten.
NetBuffer *AllocateFilledBuffer(UINT32 Length) {
  NetBuffer *Buffer = NetBufferAllocate(Length);
  if (Buffer == nullptr) return nullptr;
  // Without the reservation the buffer would hold room but no data, and TlsTcpReceive, which fills
  // data segments only, would have nothing to read into.
  if (NetBufferReserveTail(Buffer, Length) == nullptr) {
    NetBufferRelease(Buffer);
    return nullptr;
  }
  return Buffer;
}

}  // namespace

// The fragments point into Buffer's own storage, so Buffer must stay alive until TCP is done;
// waiting here for completion guarantees that to the caller.
EFI_STATUS TlsTcpSend(HttpInstance *Instance, NetBuffer *Buffer) {
  if (Instance == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 Count = Buffer->SegmentCount;
  const UINTN Size =
      offsetof(EFI_TCP4_TRANSMIT_DATA, FragmentTable) + sizeof(EFI_TCP4_FRAGMENT_DATA) * Count;
  // The structure already includes room for a fragment, so the computed size falls below it when
  // Count is 0; the allocation never goes under the full structure.
  EFI_TCP4_TRANSMIT_DATA *Data = static_cast<EFI_TCP4_TRANSMIT_DATA *>(AllocateZeroPool(
      Size < sizeof(EFI_TCP4_TRANSMIT_DATA) ? sizeof(EFI_TCP4_TRANSMIT_DATA) : Size));
  if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
  Data->Push = TRUE;
  Data->Urgent = FALSE;
  Data->DataLength = Buffer->TotalLength;
  Data->FragmentCount = Count;
  // FragmentCount goes in as the table's capacity and comes back as the entries used: three
  // segments of which one is empty give 2.
  EFI_STATUS Status = NetBufferToFragments(
      Buffer, reinterpret_cast<NetFragment *>(Data->FragmentTable), &Data->FragmentCount);
  if (EFI_ERROR(Status)) {
    FreePool(Data);
    return Status;
  }

  Tcp4TransmitIo *Io = TlsSendIo(Instance);
  Io->Token.Packet.TxData = Data;
  Io->Token.CompletionToken.Status = EFI_NOT_READY;
  // Cleared before the token is handed over, because its event may signal before TcpTransmit
  // returns.
  Instance->TlsSendDone = FALSE;
  Status = TcpTransmit(Instance, &Io->Token);
  if (EFI_ERROR(Status)) {
    // The token outlives this call, so it must be pointed away from Data before Data is freed.
    Io->Token.Packet.TxData = &Io->Data;
    FreePool(Data);
    return Status;
  }
  while (!Instance->TlsSendDone) TcpPoll(Instance);  // TCP's retries bound the send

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
  // Each pass asks for the rest. If 1000 bytes are missing and TCP delivers 400, the next pass
  // asks for 600 at Position + 400. With Missing 0 on entry nothing is requested and the result is
  // success.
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
      TcpPoll(Instance);
    }
    // The flag is tested again rather than assuming a timeout: a receive that completed in the
    // meantime is taken as data.
    if (!Instance->TlsReceiveDone) {
      // TCP must let go of the token before returning, since Position may be the caller's stack or
      // a buffer about to be freed.
      TcpCancel(Instance, &Io->Token.CompletionToken);
      // The cancelled token may have signalled: the flag must be clear for the next receive.
      Instance->TlsReceiveDone = FALSE;
      Status = EFI_TIMEOUT;
      break;
    }
    Instance->TlsReceiveDone = FALSE;
    Status = Io->Token.CompletionToken.Status;
    if (EFI_ERROR(Status)) break;

    // On completion TCP has replaced the requested length with the number of bytes delivered.
    UINT32 Received = Io->Data.FragmentTable[0].FragmentLength;
    if (Received > Missing) Received = Missing;  // never trust a count beyond the request
    Missing -= Received;
    Position += Received;
  }
  // Every way out of the loop passes here, so the token keeps no pointer to the caller's memory.
  Io->Data.FragmentTable[0].FragmentBuffer = nullptr;
  return Status;
}

}  // namespace

EFI_STATUS TlsTcpReceive(HttpInstance *Instance, NetBuffer *Buffer, EFI_EVENT Timeout) {
  if (Instance == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 Count = Buffer->SegmentCount;
  NetFragment *Table = static_cast<NetFragment *>(AllocatePool(sizeof(NetFragment) * Count));
  if (Table == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = NetBufferToFragments(Buffer, Table, &Count);
  // Segments are filled one after another and the first failure stops the rest. Bytes already
  // received stay in Buffer and are gone from TCP.
  for (UINT32 Index = 0; Index < Count && !EFI_ERROR(Status); Index++) {
    Status = TlsTcpReceiveInto(Instance, Table[Index].Data, Table[Index].Length, Timeout);
  }
  FreePool(Table);
  return Status;
}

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

EFI_STATUS ReadTlsRecord(HttpInstance *Instance, NetBuffer **Record, EFI_EVENT Timeout) {
  if (Instance == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  *Record = nullptr;
  // The list head comes from pool because the joined buffer keeps it as its release context and
  // frees it long after this call has returned.
  LIST_ENTRY *List = static_cast<LIST_ENTRY *>(AllocatePool(sizeof(LIST_ENTRY)));
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  InitializeListHead(List);

  NetBuffer *Header = AllocateFilledBuffer(kRecordHeaderSize);
  if (Header == nullptr) {
    NetBufferListDestroy(List);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = TlsTcpReceive(Instance, Header, Timeout);
  UINT8 Bytes[kRecordHeaderSize];
  if (!EFI_ERROR(Status)) {
    NetBufferCopyOut(Header, kRecordHeaderSize, Bytes);
    if (!IsRecordHeader(Bytes)) Status = EFI_PROTOCOL_ERROR;
  }
  if (EFI_ERROR(Status)) {
    // The header is not on the list yet, so destroying the list would not release it.
    NetBufferRelease(Header);
    NetBufferListDestroy(List);
    return Status;
  }
  // From here the list owns the header, and the later failure paths release it through
  // NetBufferListDestroy.
  InsertTailList(List, &Header->Link);

  const UINT32 Length = (static_cast<UINT32>(Bytes[3]) << 8) | Bytes[4];  // network order
  if (Length != 0) {
    NetBuffer *Payload = AllocateFilledBuffer(Length);
    if (Payload == nullptr) {
      NetBufferListDestroy(List);
      return EFI_OUT_OF_RESOURCES;
    }
    Status = TlsTcpReceive(Instance, Payload, Timeout);
    if (EFI_ERROR(Status)) {
      NetBufferRelease(Payload);
      NetBufferListDestroy(List);
      return Status;
    }
    InsertTailList(List, &Payload->Link);
  }

  // On success the list and both buffers belong to Joined, and releasing it frees them all. The
  // header was linked first, so the data reads as one record in wire order.
  NetBuffer *Joined = NetBufferJoinList(List, List);
  // The list holds at least the 5 header bytes, so a null result means that the pool refused. The
  // list is still owned here in that case.
  if (Joined == nullptr) {
    NetBufferListDestroy(List);
    return EFI_OUT_OF_RESOURCES;
  }
  *Record = Joined;
  return EFI_SUCCESS;
}
