/*
 * Acts out a TLS service with canned handshake records and no cryptography, noting in each child's
 * log what the driver set and asked. A child's session and configuration interfaces lead back to
 * one TlsChild. BuildResponsePacket carries the handshake: an empty request gives the client
 * hello, then the server's records are counted until the last one gives the client's finish. Only
 * then does ProcessPacket accept data, which it reframes between plaintext and wire headers. A
 * destroyed child keeps its slot, so its log can be read until ForgetTlsChildren.
 */
#include "firmware/check/scripted_tls.h"

namespace check {

namespace {

constexpr UINT32 kTlsMagic = 0x534c5443;  // "CTLS"
constexpr UINTN kMaxChildren = 4;
constexpr UINTN kRecordHeader = 5;

struct TlsChild;
// Each interface first in a record that leads back to its child.
struct TlsFace {
  // The address of Protocol is also the address of its record, which is how a member gets from
  // This to Owner. Each interface needs its own Owner because the two sit at different offsets in
  // the child.
  EFI_TLS_PROTOCOL Protocol;
  TlsChild *Owner;
};
struct ConfigFace {
  EFI_TLS_CONFIGURATION_PROTOCOL Protocol;
  TlsChild *Owner;
};

struct TlsChild {
  TlsFace Tls;
  ConfigFace Config;
  UINT32 Magic;
  BOOLEAN InUse;
  EFI_HANDLE Handle;
  UINTN ServerRecordsSeen;
  Bytes Kept;  // output that did not fit, for the repeated call
  BOOLEAN HasKept;
  TlsLog Log;
};

TlsChild gChildren[kMaxChildren];
// Also the index of the next slot. Destroying a child does not lower it, so at most kMaxChildren
// can be made between two calls of ForgetTlsChildren.
UINTN gMade = 0;
EFI_HANDLE gHandle = nullptr;

TlsChild *FromTls(EFI_TLS_PROTOCOL *This) {
  TlsChild *Child = This == nullptr ? nullptr : reinterpret_cast<TlsFace *>(This)->Owner;
  return Child != nullptr && Child->Magic == kTlsMagic && Child->InUse ? Child : nullptr;
}

TlsChild *FromConfig(EFI_TLS_CONFIGURATION_PROTOCOL *This) {
  TlsChild *Child = This == nullptr ? nullptr : reinterpret_cast<ConfigFace *>(This)->Owner;
  return Child != nullptr && Child->Magic == kTlsMagic && Child->InUse ? Child : nullptr;
}

EFI_STATUS EFIAPI SetSessionData(EFI_TLS_PROTOCOL *This, EFI_TLS_SESSION_DATA_TYPE DataType,
                                 VOID *Data, UINTN DataSize) {
  TlsChild *Child = FromTls(This);
  if (Child == nullptr || Data == nullptr || DataSize == 0) return EFI_INVALID_PARAMETER;
  TlsLog &Log = Child->Log;
  // Counted before the item is checked, so refused and unsupported ones are included.
  Log.SessionItems++;
  switch (DataType) {
    case EfiTlsConnectionEnd:
      if (DataSize != sizeof(UINT32)) return EFI_INVALID_PARAMETER;
      Log.HasConnectionEnd = TRUE;
      CopyBytes(&Log.ConnectionEnd, Data, sizeof(UINT32));
      return EFI_SUCCESS;
    case EfiTlsVerifyMethod:
      if (DataSize != sizeof(UINT32)) return EFI_INVALID_PARAMETER;
      Log.HasVerifyMethod = TRUE;
      CopyBytes(&Log.VerifyMethod, Data, sizeof(UINT32));
      return EFI_SUCCESS;
    case EfiTlsVerifyHost: {
      // Noted before the size check, so the log shows a wrong size too.
      Log.VerifyHostSize = DataSize;
      if (DataSize != sizeof(EFI_TLS_VERIFY_HOST)) return EFI_INVALID_PARAMETER;
      EFI_TLS_VERIFY_HOST Host;
      CopyBytes(&Host, Data, sizeof(Host));
      Log.VerifyHostFlags = Host.Flags;
      if (Host.HostName != nullptr) {
        UINTN Length = TextLength(Host.HostName);
        if (Length >= sizeof(Log.VerifyHostName)) return EFI_INVALID_PARAMETER;
        CopyBytes(Log.VerifyHostName, Host.HostName, Length + 1);
      }
      return EFI_SUCCESS;
    }
    case EfiTlsCipherList:
      // A cipher takes two bytes, so three make 6 and an odd size cannot be a whole list.
      if (DataSize > sizeof(Log.CipherList) || DataSize % 2 != 0) return EFI_INVALID_PARAMETER;
      Log.CipherListSize = DataSize;
      CopyBytes(Log.CipherList, Data, DataSize);
      return EFI_SUCCESS;
    case EfiTlsSessionState: {
      if (DataSize != sizeof(UINT32)) return EFI_INVALID_PARAMETER;
      UINT32 State;
      CopyBytes(&State, Data, sizeof(State));
      if (State >= EfiTlsSessionStateMaximum) return EFI_INVALID_PARAMETER;
      Log.State = static_cast<EFI_TLS_SESSION_STATE>(State);
      // A restarted session has to count the server's flight from zero, or the count would run
      // past kServerFlightRecords and the next handshake would never finish.
      if (Log.State == EfiTlsSessionNotStarted) Child->ServerRecordsSeen = 0;
      return EFI_SUCCESS;
    }
    default:
      return EFI_UNSUPPORTED;
  }
}

EFI_STATUS EFIAPI GetSessionData(EFI_TLS_PROTOCOL *This, EFI_TLS_SESSION_DATA_TYPE DataType,
                                 VOID *Data, UINTN *DataSize) {
  TlsChild *Child = FromTls(This);
  if (Child == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (DataType != EfiTlsSessionState) return EFI_UNSUPPORTED;
  // Checked before Data, so a call with size 0 and Data NULL learns the size it needs.
  if (*DataSize < sizeof(UINT32)) {
    *DataSize = sizeof(UINT32);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 State = Child->Log.State;
  CopyBytes(Data, &State, sizeof(State));
  *DataSize = sizeof(State);
  return EFI_SUCCESS;
}

// What the session answers to Input (which may be empty), into Out.
BOOLEAN Answer(TlsChild *Child, const UINT8 *Input, UINTN InputSize, Bytes *Out) {
  TlsLog &Log = Child->Log;
  // Empty input asks the session to speak first: a hello if it has not started, a close notify if
  // it is closing, nothing in other states.
  if (InputSize == 0) {
    if (Log.State == EfiTlsSessionNotStarted) {
      Log.State = EfiTlsSessionHandShaking;
      return Append(Out, kClientHello, sizeof(kClientHello) - 1);
    }
    if (Log.State == EfiTlsSessionClosing) {
      return Append(Out, kCloseNotify, sizeof(kCloseNotify) - 1);
    }
    return TRUE;
  }
  if (InputSize < kRecordHeader) return TRUE;
  if (Input[0] == TLS_CONTENT_TYPE_ALERT) {
    // The byte after the header is the alert level, where 2 means fatal; a warning leaves the
    // state alone, and so does an alert that ends at its header.
    if (InputSize > kRecordHeader && Input[kRecordHeader] == 2) Log.State = EfiTlsSessionError;
    return TRUE;
  }
  if (Input[0] != TLS_CONTENT_TYPE_HANDSHAKE || Log.State != EfiTlsSessionHandShaking) return TRUE;
  // Each call with a handshake record adds one, whatever follows the header. Earlier records of
  // the flight give no output, and leaving HandShaking after the last one stops the count.
  if (++Child->ServerRecordsSeen != kServerFlightRecords) return TRUE;
  Log.State = EfiTlsSessionDataTransferring;
  return Append(Out, kClientFinish, sizeof(kClientFinish) - 1);
}

EFI_STATUS EFIAPI BuildResponsePacket(EFI_TLS_PROTOCOL *This, UINT8 *RequestBuffer,
                                      UINTN RequestSize, UINT8 *Buffer, UINTN *BufferSize) {
  TlsChild *Child = FromTls(This);
  if (Child == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (RequestBuffer == nullptr) RequestSize = 0;
  Bytes Out = {nullptr, 0, 0};
  // Kept output is handed over without calling Answer, because the call that made it already moved
  // the session on: a second empty request while HandShaking gives nothing, and the hello would be
  // lost. The request that comes with the repeat is ignored.
  if (Child->HasKept) {
    Out = Child->Kept;  // the repeated call after a buffer too small
    Child->Kept = {nullptr, 0, 0};
    Child->HasKept = FALSE;
  } else if (!Answer(Child, RequestBuffer, RequestSize, &Out)) {
    Release(&Out);
    return EFI_OUT_OF_RESOURCES;
  }
  // With *BufferSize 0 the driver learns the size, then repeats the call with room for it. Kept
  // now owns the bytes, and a repeat that is still too small puts them back.
  if (Out.Length > *BufferSize) {
    Child->Kept = Out;
    Child->HasKept = TRUE;
    *BufferSize = Out.Length;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Out.Length != 0) {
    if (Buffer == nullptr) {
      Release(&Out);
      return EFI_INVALID_PARAMETER;
    }
    CopyBytes(Buffer, Out.Data, Out.Length);
  }
  *BufferSize = Out.Length;
  Release(&Out);
  return EFI_SUCCESS;
}

// Joins the fragments into one record and changes only the header; the payload is copied as it is.
// On success *FragmentTable and *FragmentCount are overwritten with a new one-entry table, and
// that table and its buffer pass to the caller. The fragments given are neither changed nor freed.
EFI_STATUS EFIAPI ProcessPacket(EFI_TLS_PROTOCOL *This, EFI_TLS_FRAGMENT_DATA **FragmentTable,
                                UINT32 *FragmentCount, EFI_TLS_CRYPT_MODE CryptMode) {
  TlsChild *Child = FromTls(This);
  if (Child == nullptr || FragmentTable == nullptr || *FragmentTable == nullptr ||
      FragmentCount == nullptr || *FragmentCount == 0) {
    return EFI_INVALID_PARAMETER;
  }
  Bytes In = {nullptr, 0, 0};
  for (UINT32 I = 0; I < *FragmentCount; I++) {
    const EFI_TLS_FRAGMENT_DATA &F = (*FragmentTable)[I];
    if (!Append(&In, F.FragmentBuffer, F.FragmentLength)) {
      Release(&In);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  if (In.Length < kRecordHeader || Child->Log.State != EfiTlsSessionDataTransferring) {
    Release(&In);
    return EFI_ABORTED;
  }
  const UINTN Payload = In.Length - kRecordHeader;
  UINT8 *Record = static_cast<UINT8 *>(AllocateForDriver(In.Length));
  EFI_TLS_FRAGMENT_DATA *Table =
      static_cast<EFI_TLS_FRAGMENT_DATA *>(AllocateForDriver(sizeof(EFI_TLS_FRAGMENT_DATA)));
  EFI_STATUS Status = Record == nullptr || Table == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  if (!EFI_ERROR(Status) && CryptMode == EfiTlsEncrypt) {
    // The driver's plaintext header counts its length least significant byte first.
    const UINTN Announced = In.Data[3] | (static_cast<UINTN>(In.Data[4]) << 8);
    // Two bytes announce at most 65535, so a longer payload is refused here as well.
    if (Announced != Payload) Status = EFI_ABORTED;
    Record[0] = TLS_CONTENT_TYPE_APPLICATION_DATA;
    Record[1] = 3;
    Record[2] = 3;
    // The wire header has the most significant byte first: a payload of 300, which is 0x012C,
    // comes in as 2C 01 and goes out as 01 2C.
    Record[3] = static_cast<UINT8>(Payload >> 8);
    Record[4] = static_cast<UINT8>(Payload);
    Child->Log.Encryptions++;
  } else if (!EFI_ERROR(Status)) {
    if (In.Data[0] != TLS_CONTENT_TYPE_APPLICATION_DATA) Status = EFI_ABORTED;
    CopyBytes(Record, In.Data, 3);
    // Back to the driver's order, so 300 is written as 2C 01. The length is taken from the bytes
    // joined, not from the header received.
    Record[3] = static_cast<UINT8>(Payload);
    Record[4] = static_cast<UINT8>(Payload >> 8);
    Child->Log.Decryptions++;
  }
  if (EFI_ERROR(Status)) {
    FreeFromDriver(Record);
    FreeFromDriver(Table);
    Release(&In);
    return Status;
  }
  CopyBytes(Record + kRecordHeader, In.Data + kRecordHeader, Payload);
  Release(&In);
  Table->FragmentLength = static_cast<UINT32>(kRecordHeader + Payload);
  Table->FragmentBuffer = Record;
  *FragmentTable = Table;
  *FragmentCount = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetData(EFI_TLS_CONFIGURATION_PROTOCOL *This, EFI_TLS_CONFIG_DATA_TYPE DataType,
                          VOID *Data, UINTN DataSize) {
  TlsChild *Child = FromConfig(This);
  if (Child == nullptr || Data == nullptr || DataSize == 0) return EFI_INVALID_PARAMETER;
  if (DataType != EfiTlsConfigDataTypeCACertificate) return EFI_UNSUPPORTED;
  // Counts calls, not bytes; successive certificates follow one another in CertificateBytes with
  // no mark between them.
  Child->Log.Certificates++;
  return Append(&Child->Log.CertificateBytes, Data, DataSize) ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI GetData(EFI_TLS_CONFIGURATION_PROTOCOL *This, EFI_TLS_CONFIG_DATA_TYPE DataType,
                          VOID *Data, UINTN *DataSize) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  if (gMade == kMaxChildren) return EFI_OUT_OF_RESOURCES;
  TlsChild *Child = &gChildren[gMade];
  ZeroBytes(Child, sizeof(*Child));
  Child->Tls = {{SetSessionData, GetSessionData, BuildResponsePacket, ProcessPacket}, Child};
  Child->Config = {{SetData, GetData}, Child};
  Child->Magic = kTlsMagic;
  Child->InUse = TRUE;
  EFI_HANDLE Handle = *ChildHandle;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &gEfiTlsProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &Child->Tls.Protocol);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->InstallProtocolInterface(&Handle, &gEfiTlsConfigurationProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &Child->Config.Protocol);
  if (EFI_ERROR(Status)) {
    // A child has both protocols on its handle or is not made at all. gMade has not moved yet, so
    // the next call uses this slot again.
    gBS->UninstallProtocolInterface(Handle, &gEfiTlsProtocolGuid, &Child->Tls.Protocol);
    return Status;
  }
  gMade++;
  Child->Handle = Handle;
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN I = 0; I < gMade; I++) {
    TlsChild &Child = gChildren[I];
    if (!Child.InUse || Child.Handle != ChildHandle) continue;
    EFI_STATUS Status = gBS->UninstallProtocolInterface(
        ChildHandle, &gEfiTlsConfigurationProtocolGuid, &Child.Config.Protocol);
    if (EFI_ERROR(Status)) return Status;
    Status =
        gBS->UninstallProtocolInterface(ChildHandle, &gEfiTlsProtocolGuid, &Child.Tls.Protocol);
    if (EFI_ERROR(Status)) return Status;
    Release(&Child.Kept);
    Child.InUse = FALSE;
    // The log and its certificate bytes stay for the case to read; ForgetTlsChildren frees them.
    Child.Log.Destroyed = TRUE;
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_SERVICE_BINDING_PROTOCOL gBinding = {CreateChild, DestroyChild};

}  // namespace

EFI_STATUS InstallTls() {
  return gBS->InstallProtocolInterface(&gHandle, &gEfiTlsServiceBindingProtocolGuid,
                                       EFI_NATIVE_INTERFACE, &gBinding);
}

EFI_STATUS UninstallTls() {
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(gHandle, &gEfiTlsServiceBindingProtocolGuid, &gBinding);
  // Cleared so that the next InstallTls gets a new handle.
  if (!EFI_ERROR(Status)) gHandle = nullptr;
  return Status;
}

VOID ForgetTlsChildren() {
  for (UINTN I = 0; I < gMade; I++) {
    if (gChildren[I].InUse) DestroyChild(&gBinding, gChildren[I].Handle);
    // Has to come before the slot is used again, since CreateChild zeroes it and would lose the
    // pointer to these bytes.
    Release(&gChildren[I].Log.CertificateBytes);
  }
  gMade = 0;
}

UINTN TlsChildrenMade() { return gMade; }

UINTN LiveTlsChildren() {
  UINTN Count = 0;
  for (UINTN I = 0; I < gMade; I++) Count += gChildren[I].InUse ? 1 : 0;
  return Count;
}

// Index must be below TlsChildrenMade; the log of a destroyed child counts too.
const TlsLog &TlsChildLog(UINTN Index) { return gChildren[Index].Log; }

}  // namespace check
