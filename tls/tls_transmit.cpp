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

// Encrypts Message into TLS records in one pool buffer (*Output, *OutputLength). The work
// buffer holds the largest piece, the first; it is wiped after each.
EFI_STATUS EncryptMessage(HttpInstance *Instance, const CHAR8 *Message, UINTN MessageLength,
                          UINT8 **Output, UINTN *OutputLength) {
  const UINTN WorkSize =
      kTlsRecordHeaderSize + (MessageLength < kTlsPieceSize ? MessageLength : kTlsPieceSize);
  if (MessageLength != 0 && MessageLength <= kTlsPieceSize) {
    // One record, as most requests are: the TLS protocol's output buffer is what TCP carries.
    // An output buffer sized for the bound of every record would hold some 18 KiB per request
    // in flight, and a copy of each.
    UINT8 *Work = static_cast<UINT8 *>(AllocateZeroPool(WorkSize));
    if (Work == nullptr) return EFI_OUT_OF_RESOURCES;
    BuildPlaintextRecord(Instance, Work, Message, MessageLength);
    EFI_TLS_FRAGMENT_DATA Result = {0, nullptr};
    EFI_STATUS Status = TlsCryptMessage(Instance, Work, WorkSize, EfiTlsEncrypt, &Result);
    ZeroMem(Work, WorkSize);
    FreePool(Work);
    if (EFI_ERROR(Status)) return Status;
    *Output = static_cast<UINT8 *>(Result.FragmentBuffer);
    *OutputLength = Result.FragmentLength;
    return EFI_SUCCESS;
  }

  UINTN Capacity = kTlsMaxRecordSize * (1 + MessageLength / kTlsPieceSize);
  UINT8 *Work = static_cast<UINT8 *>(AllocateZeroPool(WorkSize));
  UINT8 *Buffer = static_cast<UINT8 *>(AllocateZeroPool(Capacity));
  if (Work == nullptr || Buffer == nullptr) {
    FreePool(Work);
    FreePool(Buffer);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Used = 0;
  for (UINTN Offset = 0; Offset < MessageLength; Offset += kTlsPieceSize) {
    const UINTN Piece =
        MessageLength - Offset < kTlsPieceSize ? MessageLength - Offset : kTlsPieceSize;
    BuildPlaintextRecord(Instance, Work, Message + Offset, Piece);

    EFI_TLS_FRAGMENT_DATA Result = {0, nullptr};
    EFI_STATUS Status =
        TlsCryptMessage(Instance, Work, Piece + kTlsRecordHeaderSize, EfiTlsEncrypt, &Result);
    if (EFI_ERROR(Status)) {
      ZeroMem(Work, WorkSize);
      FreePool(Work);
      FreePool(Buffer);
      return Status;
    }
    if (Used + Result.FragmentLength > Capacity) {
      // More than a record's bound: grow rather than write past the buffer.
      UINTN NewCapacity = Used + Result.FragmentLength + kTlsMaxRecordSize;
      UINT8 *Larger = static_cast<UINT8 *>(AllocateZeroPool(NewCapacity));
      if (Larger == nullptr) {
        FreePool(Result.FragmentBuffer);
        ZeroMem(Work, WorkSize);
        FreePool(Work);
        FreePool(Buffer);
        return EFI_OUT_OF_RESOURCES;
      }
      CopyMem(Larger, Buffer, Used);
      FreePool(Buffer);
      Buffer = Larger;
      Capacity = NewCapacity;
    }
    CopyMem(Buffer + Used, Result.FragmentBuffer, Result.FragmentLength);
    Used += Result.FragmentLength;
    FreePool(Result.FragmentBuffer);
    ZeroMem(Work, WorkSize);
  }
  FreePool(Work);
  *Output = Buffer;
  *OutputLength = Used;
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
