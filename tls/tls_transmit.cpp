// The HTTPS send path: a serialised request becomes TLS records, which TCP carries.
#include "common/http_instance.h"
#include "common/memory.h"
#include "common/token_envelope.h"
#include "tls/tls_session.h"
#include "transport/http_transport.h"

namespace {

constexpr UINTN kTlsPieceSize = 16384;
constexpr UINTN kTlsRecordHeaderSize = 5;
// The largest record a 16384-byte piece can become: header plus 16384 + 2048 payload bytes.
constexpr UINTN kTlsMaxRecordSize = 18437;
constexpr UINT8 kTlsApplicationData = 23;

// Writes the plaintext record of one piece into Work: the header, then the piece.
VOID BuildPlaintextRecord(HttpInstance *Instance, UINT8 *Work, const CHAR8 *Piece, UINTN Length) {
  Work[0] = kTlsApplicationData;
  Work[1] = Instance->TlsSettings.Version.Major;
  Work[2] = Instance->TlsSettings.Version.Minor;
  Work[3] = static_cast<UINT8>(Length & 0xFF);  // least significant byte first
  Work[4] = static_cast<UINT8>(Length >> 8);
  CopyMem(Work + kTlsRecordHeaderSize, Piece, Length);
}

// The records of one message, gathered in one pool buffer.
struct RecordBuffer {
  UINT8 *Bytes;
  UINTN Used;
  UINTN Capacity;
};

// Appends a record, growing the buffer (first to Expected bytes) when it would not fit.
EFI_STATUS AppendRecord(RecordBuffer *Out, const EFI_TLS_FRAGMENT_DATA &Record, UINTN Expected) {
  if (Out->Used + Record.FragmentLength > Out->Capacity) {
    UINTN Capacity = Out->Bytes == nullptr ? Expected : 0;
    if (Capacity < Out->Used + Record.FragmentLength) {
      Capacity = Out->Used + Record.FragmentLength + kTlsMaxRecordSize;  // past a record's bound
    }
    UINT8 *Larger = static_cast<UINT8 *>(AllocateZeroPool(Capacity));
    if (Larger == nullptr) return EFI_OUT_OF_RESOURCES;
    if (Out->Used != 0) CopyMem(Larger, Out->Bytes, Out->Used);
    FreePool(Out->Bytes);
    Out->Bytes = Larger;
    Out->Capacity = Capacity;
  }
  CopyMem(Out->Bytes + Out->Used, Record.FragmentBuffer, Record.FragmentLength);
  Out->Used += Record.FragmentLength;
  return EFI_SUCCESS;
}

// Encrypts Message into TLS records in one pool buffer (*Output, *OutputLength). The work
// buffer holds the largest piece, the first; it is wiped after each. A message of one record,
// as most requests are, goes out in the TLS protocol's own output buffer: a buffer sized for
// the bound of every record would hold some 18 KiB per request in flight, and a copy of each.
EFI_STATUS EncryptMessage(HttpInstance *Instance, const CHAR8 *Message, UINTN MessageLength,
                          UINT8 **Output, UINTN *OutputLength) {
  const UINTN WorkSize =
      kTlsRecordHeaderSize + (MessageLength < kTlsPieceSize ? MessageLength : kTlsPieceSize);
  const UINTN Expected = kTlsMaxRecordSize * (1 + MessageLength / kTlsPieceSize);
  UINT8 *Work = static_cast<UINT8 *>(AllocateZeroPool(WorkSize));
  if (Work == nullptr) return EFI_OUT_OF_RESOURCES;
  RecordBuffer Out = {nullptr, 0, 0};
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Offset = 0; Offset < MessageLength && !EFI_ERROR(Status); Offset += kTlsPieceSize) {
    const UINTN Piece =
        MessageLength - Offset < kTlsPieceSize ? MessageLength - Offset : kTlsPieceSize;
    BuildPlaintextRecord(Instance, Work, Message + Offset, Piece);
    EFI_TLS_FRAGMENT_DATA Record = {0, nullptr};
    Status = TlsCryptMessage(Instance, Work, Piece + kTlsRecordHeaderSize, EfiTlsEncrypt, &Record);
    ZeroMem(Work, WorkSize);
    if (EFI_ERROR(Status)) break;
    if (Offset == 0 && Piece == MessageLength) {
      Out = {static_cast<UINT8 *>(Record.FragmentBuffer), Record.FragmentLength,
             Record.FragmentLength};
      break;
    }
    Status = AppendRecord(&Out, Record, Expected);
    FreePool(Record.FragmentBuffer);
  }
  if (!EFI_ERROR(Status) && Out.Bytes == nullptr) {
    Out.Bytes = static_cast<UINT8 *>(AllocateZeroPool(1));  // no bytes, no record
    if (Out.Bytes == nullptr) Status = EFI_OUT_OF_RESOURCES;
  }
  FreePool(Work);
  if (EFI_ERROR(Status)) {
    FreePool(Out.Bytes);
    return Status;
  }
  *Output = Out.Bytes;
  *OutputLength = Out.Used;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS TransmitTlsMessage(HttpInstance *Instance, TokenEnvelope *Envelope, VOID *Message,
                              UINTN MessageLength) {
  UINT8 *Encrypted = nullptr;
  UINTN EncryptedLength = 0;
  EFI_STATUS Status = EncryptMessage(Instance, static_cast<const CHAR8 *>(Message), MessageLength,
                                     &Encrypted, &EncryptedLength);
  if (EFI_ERROR(Status)) return Status;
  Status = TransmitMessage(Instance, Envelope, Encrypted, EncryptedLength);
  if (EFI_ERROR(Status)) {
    FreePool(Encrypted);
    return Status;
  }
  FreePool(Message);  // TCP carries the records; the plaintext is done with
  return EFI_SUCCESS;
}
