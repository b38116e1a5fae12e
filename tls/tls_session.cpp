// The TLS session over an HTTPS connection: the client handshake, the closing output, and the
// encrypted data path. Every TLS decision is the TLS protocol's; this file feeds it one record
// at a time, sends whatever it produces and follows its session state.
#include "tls/tls_session.h"

#include "common/globals.h"
#include "common/http_instance.h"
#include "common/memory.h"
#include "common/scope_exit.h"
#include "tls/tls_config.h"

namespace {

constexpr UINTN kFirstOutputSize = 2048;
constexpr UINT32 kRecordHeaderSize = 5;

// BuildResponsePacket into a pool buffer of the first size, retried once with the size it asks
// for. On success *Output (possibly with *OutputSize 0) is the caller's to free.
EFI_STATUS BuildTlsOutput(HttpInstance *Instance, UINT8 *Input, UINTN InputSize, UINT8 **Output,
                          UINTN *OutputSize) {
  *Output = nullptr;
  *OutputSize = 0;
  UINTN Size = kFirstOutputSize;
  UINT8 *Buffer = static_cast<UINT8 *>(AllocatePool(Size));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_TLS_PROTOCOL *Tls = Instance->TlsProtocol;
  EFI_STATUS Status = Tls->BuildResponsePacket(Tls, Input, InputSize, Buffer, &Size);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    FreePool(Buffer);
    Buffer = Size == 0 ? nullptr : static_cast<UINT8 *>(AllocatePool(Size));
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    // The same input again: the TLS protocol hands over what it kept, not a second pass.
    Status = Tls->BuildResponsePacket(Tls, Input, InputSize, Buffer, &Size);
  }
  if (EFI_ERROR(Status)) {
    FreePool(Buffer);
    return Status;
  }
  *Output = Buffer;
  *OutputSize = Size;
  return EFI_SUCCESS;
}

// Reads the session state into TlsState, with the same first size and single retry.
EFI_STATUS QueryTlsState(HttpInstance *Instance) {
  UINTN Size = kFirstOutputSize;
  UINT8 *Buffer = static_cast<UINT8 *>(AllocateZeroPool(Size));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_TLS_PROTOCOL *Tls = Instance->TlsProtocol;
  EFI_STATUS Status = Tls->GetSessionData(Tls, EfiTlsSessionState, Buffer, &Size);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    FreePool(Buffer);
    const UINTN Larger = Size < sizeof(UINT32) ? sizeof(UINT32) : Size;
    Buffer = static_cast<UINT8 *>(AllocateZeroPool(Larger));
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    Status = Tls->GetSessionData(Tls, EfiTlsSessionState, Buffer, &Size);
  }
  if (!EFI_ERROR(Status)) {
    UINT32 State;
    CopyMem(&State, Buffer, sizeof(State));
    Instance->TlsState = static_cast<EFI_TLS_SESSION_STATE>(State);
  }
  FreePool(Buffer);
  return Status;
}

EFI_STATUS SetTlsState(HttpInstance *Instance, EFI_TLS_SESSION_STATE State) {
  Instance->TlsState = State;
  return Instance->TlsProtocol->SetSessionData(Instance->TlsProtocol, EfiTlsSessionState,
                                               &Instance->TlsState, sizeof(Instance->TlsState));
}

// Sends TLS output over TCP. Nothing to send is no send at all.
EFI_STATUS SendTlsBytes(HttpInstance *Instance, const UINT8 *Bytes, UINTN Size) {
  if (Size == 0) return EFI_SUCCESS;
  if (Size > 0xFFFFFFFFu) return EFI_BAD_BUFFER_SIZE;
  const UINT32 Length = static_cast<UINT32>(Size);
  NetBuffer *Buffer = NetBufferAllocate(Length);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT8 *Data = NetBufferReserveTail(Buffer, Length);
  if (Data == nullptr) {
    NetBufferRelease(Buffer);
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Data, Bytes, Length);
  EFI_STATUS Status = TlsTcpSend(Instance, Buffer);
  NetBufferRelease(Buffer);
  return Status;
}

// BuildResponsePacket on Input, and the output sent.
EFI_STATUS RespondAndSend(HttpInstance *Instance, UINT8 *Input, UINTN InputSize) {
  UINT8 *Output = nullptr;
  UINTN OutputSize = 0;
  EFI_STATUS Status = BuildTlsOutput(Instance, Input, InputSize, &Output, &OutputSize);
  if (EFI_ERROR(Status)) return Status;
  Status = SendTlsBytes(Instance, Output, OutputSize);
  FreePool(Output);
  return Status;
}

// One whole record from the server in a pool buffer.
EFI_STATUS ReadRecordCopy(HttpInstance *Instance, EFI_EVENT Timeout, UINT8 **Copy, UINT32 *Length) {
  return ReadTlsRecordFlat(Instance, Copy, Length, Timeout);
}

// The payload of a decrypted plaintext record (length least significant byte first) in a pool
// buffer of its own, and the record's content type; an empty payload gives (0, NULL).
EFI_STATUS TakePlaintext(const EFI_TLS_FRAGMENT_DATA &Decrypted, EFI_TLS_FRAGMENT_DATA *Result,
                         UINT8 *ContentType) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Decrypted.FragmentBuffer);
  if (Decrypted.FragmentLength < kRecordHeaderSize) return EFI_PROTOCOL_ERROR;
  const UINT32 Length = Bytes[3] | (static_cast<UINT32>(Bytes[4]) << 8);
  // The length must lie within what the TLS protocol handed back.
  if (Length > Decrypted.FragmentLength - kRecordHeaderSize) return EFI_PROTOCOL_ERROR;
  *ContentType = Bytes[0];
  if (Length == 0) return EFI_SUCCESS;
  UINT8 *Plain = static_cast<UINT8 *>(AllocatePool(Length));
  if (Plain == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(Plain, Bytes + kRecordHeaderSize, Length);
  Result->FragmentLength = Length;
  Result->FragmentBuffer = Plain;
  return EFI_SUCCESS;
}

// The fragments a TLS protocol returned, as one pool buffer in Result: a single fragment is
// handed over as it is, several are joined. Every returned buffer is taken over (kept or freed);
// the table is not.
EFI_STATUS TakeFragments(EFI_TLS_FRAGMENT_DATA *Table, UINT32 Count,
                         EFI_TLS_FRAGMENT_DATA *Result) {
  if (Count == 1) {
    // One fragment, as a TLS protocol usually returns: handed over as it is, not copied.
    Result->FragmentLength = Table[0].FragmentLength;
    Result->FragmentBuffer = Table[0].FragmentBuffer;
    if (Result->FragmentLength == 0) {
      FreePool(Result->FragmentBuffer);
      Result->FragmentBuffer = nullptr;
    }
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  UINT64 Total = 0;
  for (UINT32 I = 0; I < Count; I++) Total += Table[I].FragmentLength;
  UINT8 *Joined = nullptr;
  if (Total > 0xFFFFFFFFu) {
    Status = EFI_BAD_BUFFER_SIZE;
  } else if (Total != 0) {
    Joined = static_cast<UINT8 *>(AllocatePool(static_cast<UINTN>(Total)));
    if (Joined == nullptr) Status = EFI_OUT_OF_RESOURCES;
  }
  UINT64 Offset = 0;
  for (UINT32 I = 0; I < Count; I++) {
    // Every returned fragment is ours to free, whether it could be joined or not.
    if (Joined != nullptr && Table[I].FragmentLength != 0) {
      CopyMem(Joined + Offset, Table[I].FragmentBuffer, Table[I].FragmentLength);
      Offset += Table[I].FragmentLength;
    }
    FreePool(Table[I].FragmentBuffer);
  }
  if (!EFI_ERROR(Status)) {
    Result->FragmentLength = static_cast<UINT32>(Total);
    Result->FragmentBuffer = Joined;
  }
  return Status;
}

// A plaintext record that a TLS protocol returned as its header alone in the first fragment and
// exactly its payload in the second: the payload's buffer can be handed on as it is.
BOOLEAN HasPayloadOfItsOwn(const EFI_TLS_FRAGMENT_DATA *Table, UINT32 Count) {
  if (Count != 2 || Table[0].FragmentLength != kRecordHeaderSize ||
      Table[0].FragmentBuffer == nullptr || Table[1].FragmentBuffer == nullptr) {
    return FALSE;
  }
  const UINT8 *Header = static_cast<const UINT8 *>(Table[0].FragmentBuffer);
  return (Header[3] | (static_cast<UINT32>(Header[4]) << 8)) == Table[1].FragmentLength &&
         Table[1].FragmentLength != 0;
}

// Decrypts one application_data record into its plaintext payload (Result may be empty) and the
// content type the plaintext record carries: under TLS 1.3 alerts and handshake messages travel
// inside application_data records, and only the decrypted header tells them apart. The
// record's table is ours on the stack: the TLS protocol hands back a table of its own.
EFI_STATUS DecryptRecord(HttpInstance *Instance, UINT8 *Record, UINT32 Length,
                         EFI_TLS_FRAGMENT_DATA *Result, UINT8 *ContentType) {
  EFI_TLS_FRAGMENT_DATA Given = {Length, Record};
  EFI_TLS_FRAGMENT_DATA *Table = &Given;
  UINT32 Count = 1;
  EFI_STATUS Status =
      Instance->TlsProtocol->ProcessPacket(Instance->TlsProtocol, &Table, &Count, EfiTlsDecrypt);
  if (EFI_ERROR(Status)) return Status;
  if (Table == &Given && Given.FragmentBuffer == Record) return EFI_PROTOCOL_ERROR;
  if (HasPayloadOfItsOwn(Table, Count)) {
    *Result = Table[1];
    *ContentType = static_cast<const UINT8 *>(Table[0].FragmentBuffer)[0];
    FreePool(Table[0].FragmentBuffer);
  } else {
    EFI_TLS_FRAGMENT_DATA Decrypted = {0, nullptr};
    Status = TakeFragments(Table, Count, &Decrypted);
    if (!EFI_ERROR(Status)) {
      Status = TakePlaintext(Decrypted, Result, ContentType);
      FreePool(Decrypted.FragmentBuffer);
    }
  }
  if (Table != &Given) FreePool(Table);
  return Status;
}

// The session state after the TLS protocol took in an alert or a handshake message. A
// close_notify (the state closing, or one seen decrypted) closes the session as a FIN closes a
// connection: the state stays closing, which tells it from a bare TCP close.
EFI_STATUS FollowSessionState(HttpInstance *Instance, BOOLEAN CloseNotify) {
  EFI_STATUS Status = QueryTlsState(Instance);
  if (EFI_ERROR(Status)) return Status;
  if (Instance->TlsState == EfiTlsSessionError) return EFI_ABORTED;
  if (Instance->TlsState != EfiTlsSessionClosing && !CloseNotify) return EFI_SUCCESS;
  Instance->TlsState = EfiTlsSessionClosing;
  return EFI_CONNECTION_FIN;
}

}  // namespace

EFI_STATUS RunTlsHandshake(HttpInstance *Instance, EFI_EVENT Timer) {
  if (Instance == nullptr) return EFI_INVALID_PARAMETER;
  if (Instance->TlsProtocol == nullptr) return EFI_NOT_STARTED;
  EFI_STATUS Status = SetTlsState(Instance, EfiTlsSessionNotStarted);
  if (EFI_ERROR(Status)) return Status;
  Status = RespondAndSend(Instance, nullptr, 0);  // the client's first flight
  if (EFI_ERROR(Status)) return Status;

  // One received record per pass, whatever its type; only the timer or the state ends it.
  for (;;) {
    if (Timer != nullptr && gBS->CheckEvent(Timer) == EFI_SUCCESS) return EFI_ABORTED;
    UINT8 *Record = nullptr;
    UINT32 Length = 0;
    Status = ReadRecordCopy(Instance, Timer, &Record, &Length);
    if (EFI_ERROR(Status)) return Status;
    Status = RespondAndSend(Instance, Record, Length);
    FreePool(Record);
    if (EFI_ERROR(Status)) return Status;
    Status = QueryTlsState(Instance);
    if (EFI_ERROR(Status)) return Status;
    if (Instance->TlsState == EfiTlsSessionError) return EFI_ABORTED;
    if (Instance->TlsState == EfiTlsSessionDataTransferring) return EFI_SUCCESS;
  }
}

EFI_STATUS ShutdownTlsSession(HttpInstance *Instance) {
  if (Instance == nullptr) return EFI_INVALID_PARAMETER;
  if (Instance->TlsProtocol == nullptr) return EFI_NOT_STARTED;
  EFI_STATUS Status = SetTlsState(Instance, EfiTlsSessionClosing);
  if (EFI_ERROR(Status)) return Status;
  return RespondAndSend(Instance, nullptr, 0);  // the closing output; nothing is read back
}

EFI_STATUS TlsCryptMessage(HttpInstance *Instance, UINT8 *Record, UINTN RecordSize,
                           EFI_TLS_CRYPT_MODE CryptMode, EFI_TLS_FRAGMENT_DATA *Result) {
  if (Instance == nullptr || Record == nullptr || Result == nullptr) return EFI_INVALID_PARAMETER;
  if (Instance->TlsProtocol == nullptr) return EFI_NOT_STARTED;
  if (RecordSize > 0xFFFFFFFFu) return EFI_BAD_BUFFER_SIZE;
  Result->FragmentLength = 0;
  Result->FragmentBuffer = nullptr;

  EFI_TLS_FRAGMENT_DATA *Original =
      static_cast<EFI_TLS_FRAGMENT_DATA *>(AllocatePool(sizeof(EFI_TLS_FRAGMENT_DATA)));
  if (Original == nullptr) return EFI_OUT_OF_RESOURCES;
  Original->FragmentLength = static_cast<UINT32>(RecordSize);
  Original->FragmentBuffer = Record;
  EFI_TLS_FRAGMENT_DATA *Table = Original;
  UINT32 Count = 1;
  EFI_STATUS Status =
      Instance->TlsProtocol->ProcessPacket(Instance->TlsProtocol, &Table, &Count, CryptMode);

  if (!EFI_ERROR(Status) && Table == Original && Original->FragmentBuffer == Record) {
    Status = EFI_PROTOCOL_ERROR;  // nothing was produced: the caller's record came back
  } else if (!EFI_ERROR(Status)) {
    Status = TakeFragments(Table, Count, Result);
    if (Table != Original) FreePool(Table);
  }
  FreePool(Original);
  return Status;
}

namespace {

// An application_data record: its plaintext into *Result when it is HTTP data. *Closed tells
// that it was the server's close_notify (under TLS 1.3, or refused with the session closing).
EFI_STATUS ReadApplicationRecord(HttpInstance *Instance, UINT8 *Record, UINT32 Length,
                                 EFI_TLS_FRAGMENT_DATA *Result, BOOLEAN *Closed) {
  UINT8 ContentType = TLS_CONTENT_TYPE_APPLICATION_DATA;
  EFI_STATUS Status = DecryptRecord(Instance, Record, Length, Result, &ContentType);
  if (Status == EFI_ABORTED) {
    // The TLS protocol refused the record (an alert inside, or a failed check): its answer
    // goes out before the failure is reported.
    Status = RespondAndSend(Instance, nullptr, 0);
    // A session the TLS protocol gave up must not be offered for reuse; one that it moved to
    // closing was ended by the server's close_notify, which this TLS protocol reports so.
    QueryTlsState(Instance);
    if (Instance->TlsState == EfiTlsSessionClosing) Status = EFI_CONNECTION_FIN;
    if (!EFI_ERROR(Status)) Status = EFI_ABORTED;
  } else if (!EFI_ERROR(Status) && ContentType != TLS_CONTENT_TYPE_APPLICATION_DATA) {
    // Decrypted, but no HTTP data: an alert or a handshake message under TLS 1.3. The TLS
    // protocol took it in already; its decrypted close_notify is authentic.
    const UINT8 *Plain = static_cast<const UINT8 *>(Result->FragmentBuffer);
    const BOOLEAN CloseNotify =
        ContentType == TLS_CONTENT_TYPE_ALERT && Result->FragmentLength == 2 && Plain[1] == 0;
    FreePool(Result->FragmentBuffer);
    *Result = {0, nullptr};
    Status = FollowSessionState(Instance, CloseNotify);
  }
  *Closed = Status == EFI_CONNECTION_FIN && Instance->TlsState == EfiTlsSessionClosing;
  return Status;
}

// Alerts, and handshake or change_cipher_spec records after the handshake, are the TLS
// protocol's to judge: their bytes are never HTTP data, or anyone on the path could put
// unauthenticated bytes into a response.
EFI_STATUS ReadControlRecord(HttpInstance *Instance, UINT8 *Record, UINT32 Length,
                             BOOLEAN *Closed) {
  UINT8 *Output = nullptr;
  UINTN OutputSize = 0;
  EFI_STATUS Status = BuildTlsOutput(Instance, Record, Length, &Output, &OutputSize);
  if (EFI_ERROR(Status)) return Status;
  SendTlsBytes(Instance, Output, OutputSize);  // the answer is a courtesy; its fate is not ours
  FreePool(Output);
  Status = FollowSessionState(Instance, FALSE);
  *Closed = Status == EFI_CONNECTION_FIN;
  return Status;
}

}  // namespace

EFI_STATUS ReadHttpsRecord(HttpInstance *Instance, EFI_TLS_FRAGMENT_DATA *Result,
                           EFI_EVENT Timeout) {
  if (Instance == nullptr || Result == nullptr) return EFI_INVALID_PARAMETER;
  if (Instance->TlsProtocol == nullptr) return EFI_NOT_STARTED;
  Result->FragmentLength = 0;
  Result->FragmentBuffer = nullptr;
  // The server's close_notify ended the session: nothing more can be read from it.
  if (Instance->TlsState == EfiTlsSessionClosing) return EFI_CONNECTION_FIN;
  UINT8 *Record = nullptr;
  UINT32 Length = 0;
  EFI_STATUS Status = EFI_TIMEOUT;
  // After a failure part of a record may be gone, or an answer that comes late would be taken
  // for the next request's: the session must not carry another exchange.
  auto GiveUpOnFailure = ScopeExit([&] {
    if (EFI_ERROR(Status)) Instance->TlsState = EfiTlsSessionError;
  });
  // A TCP that completes a receive at once when data is waiting never lets the record read
  // see the timer; callers that read record after record are bounded here.
  if (Timeout != nullptr && gBS->CheckEvent(Timeout) == EFI_SUCCESS) return Status;
  Status = ReadRecordCopy(Instance, Timeout, &Record, &Length);
  if (EFI_ERROR(Status)) return Status;

  BOOLEAN Closed = FALSE;
  Status = Record[0] == TLS_CONTENT_TYPE_APPLICATION_DATA
               ? ReadApplicationRecord(Instance, Record, Length, Result, &Closed)
               : ReadControlRecord(Instance, Record, Length, &Closed);
  FreePool(Record);
  if (Closed) GiveUpOnFailure.Dismiss();  // the server's close: the session ended cleanly
  return Status;
}
