#include "host/tls/tls_protocol.h"

#include <cstring>
#include <limits>
#include <vector>

#include "host/core/interrupts.h"
#include "host/core/platform.h"
#include "host/tls/tls_session.h"

namespace quilvane::host::tls {

namespace {

bool KnownSessionDataType(EFI_TLS_SESSION_DATA_TYPE Type) {
  return static_cast<UINT32>(Type) < EfiTlsSessionDataTypeMaximum;
}

EFI_STATUS EFIAPI TlsSetSessionData(EFI_TLS_PROTOCOL *This, EFI_TLS_SESSION_DATA_TYPE DataType,
                                    VOID *Data, UINTN DataSize) {
  TlsSession *Session = TlsSession::FromProtocol(This);
  if (Session == nullptr || Data == nullptr || DataSize == 0) return EFI_INVALID_PARAMETER;
  if (!KnownSessionDataType(DataType)) return EFI_UNSUPPORTED;
  return Session->SetSessionData(DataType, Data, DataSize);
}

EFI_STATUS EFIAPI TlsGetSessionData(EFI_TLS_PROTOCOL *This, EFI_TLS_SESSION_DATA_TYPE DataType,
                                    VOID *Data, UINTN *DataSize) {
  TlsSession *Session = TlsSession::FromProtocol(This);
  if (Session == nullptr || DataSize == nullptr || (Data == nullptr && *DataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!KnownSessionDataType(DataType)) return EFI_UNSUPPORTED;
  return Session->GetSessionData(DataType, Data, DataSize);
}

EFI_STATUS EFIAPI TlsBuildResponsePacket(EFI_TLS_PROTOCOL *This, UINT8 *RequestBuffer,
                                         UINTN RequestSize, UINT8 *Buffer, UINTN *BufferSize) {
  TlsSession *Session = TlsSession::FromProtocol(This);
  if (Session == nullptr || BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0) ||
      (RequestBuffer == nullptr && RequestSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  std::span<const uint8_t> Input;
  if (RequestBuffer != nullptr) Input = {RequestBuffer, RequestSize};
  return Session->BuildResponsePacket(Input, Buffer, BufferSize);
}

// One wire record in; its plaintext record out as (header, payload), or the header alone when
// the record carried no application data.
EFI_STATUS Decrypt(EFI_BOOT_SERVICES *Bs, TlsSession *Session, std::span<const uint8_t> Input,
                   EFI_TLS_FRAGMENT_DATA **FragmentTable, UINT32 *FragmentCount) {
  constexpr size_t kHeader = TlsSession::kRecordHeader;
  VOID *Table = nullptr;
  VOID *Header = nullptr;
  VOID *Payload = nullptr;
  const size_t Room = Input.size() > kHeader ? Input.size() - kHeader : 1;
  EFI_STATUS Status =
      Bs->AllocatePool(EfiBootServicesData, 2 * sizeof(EFI_TLS_FRAGMENT_DATA), &Table);
  if (!EFI_ERROR(Status)) Status = Bs->AllocatePool(EfiBootServicesData, kHeader, &Header);
  if (!EFI_ERROR(Status)) Status = Bs->AllocatePool(EfiBootServicesData, Room, &Payload);
  size_t Plain = 0;
  if (!EFI_ERROR(Status)) {
    Status = Session->DecryptInto(Input, static_cast<uint8_t *>(Header),
                                  {static_cast<uint8_t *>(Payload), Room}, &Plain);
  }
  if (EFI_ERROR(Status)) {
    for (VOID *Made : {Payload, Header, Table}) {
      if (Made != nullptr) Bs->FreePool(Made);
    }
    return Status;  // the caller's table and count stay as they were
  }
  auto *Result = static_cast<EFI_TLS_FRAGMENT_DATA *>(Table);
  Result[0] = {static_cast<UINT32>(kHeader), Header};
  Result[1] = {static_cast<UINT32>(Plain), Payload};
  *FragmentCount = 2;
  if (Plain == 0) {
    Bs->FreePool(Payload);
    Result[1] = {0, nullptr};
    *FragmentCount = 1;
  }
  *FragmentTable = Result;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TlsProcessPacket(EFI_TLS_PROTOCOL *This, EFI_TLS_FRAGMENT_DATA **FragmentTable,
                                   UINT32 *FragmentCount, EFI_TLS_CRYPT_MODE CryptMode) {
  TlsSession *Session = TlsSession::FromProtocol(This);
  if (Session == nullptr || FragmentTable == nullptr || *FragmentTable == nullptr ||
      FragmentCount == nullptr || *FragmentCount == 0 ||
      (CryptMode != EfiTlsEncrypt && CryptMode != EfiTlsDecrypt)) {
    return EFI_INVALID_PARAMETER;
  }
  // One fragment, the usual case, is read where it lies; several are joined first.
  std::vector<uint8_t> Joined;
  std::span<const uint8_t> Input;
  for (UINT32 I = 0; I < *FragmentCount; I++) {
    const EFI_TLS_FRAGMENT_DATA &Fragment = (*FragmentTable)[I];
    if (Fragment.FragmentLength == 0) continue;
    if (Fragment.FragmentBuffer == nullptr) return EFI_INVALID_PARAMETER;
    const auto *Bytes = static_cast<const uint8_t *>(Fragment.FragmentBuffer);
    if (Input.empty() && Joined.empty()) {
      Input = {Bytes, Fragment.FragmentLength};
      continue;
    }
    if (Joined.empty()) Joined.assign(Input.begin(), Input.end());
    Joined.insert(Joined.end(), Bytes, Bytes + Fragment.FragmentLength);
    Input = Joined;
  }

  // The new table and its buffers are pool memory that the caller frees; its own table and
  // fragments stay its own. A record decrypts into two fragments, the plaintext record's header
  // and its payload, so that the payload can be handed on as it is, without a copy to take the
  // header off; both are taken before the record is consumed.
  EFI_BOOT_SERVICES *Bs = Platform::Current().BootServices();
  if (Input.size() > std::numeric_limits<UINT32>::max()) return EFI_INVALID_PARAMETER;
  if (CryptMode == EfiTlsDecrypt) return Decrypt(Bs, Session, Input, FragmentTable, FragmentCount);

  VOID *Table = nullptr;
  VOID *Data = nullptr;
  if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, sizeof(EFI_TLS_FRAGMENT_DATA), &Table))) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::vector<uint8_t> Output;
  EFI_STATUS Status = Session->Encrypt(Input, Output);
  if (EFI_ERROR(Status)) {
    Bs->FreePool(Table);
    return Status;  // the caller's table and count stay as they were
  }
  if (Output.size() > std::numeric_limits<UINT32>::max() ||
      EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, Output.size(), &Data))) {
    Bs->FreePool(Table);
    // The records are consumed already: without them the session cannot go on.
    Session->Fail();
    return EFI_OUT_OF_RESOURCES;
  }
  if (!Output.empty()) std::memcpy(Data, Output.data(), Output.size());
  auto *Result = static_cast<EFI_TLS_FRAGMENT_DATA *>(Table);
  Result->FragmentLength = static_cast<UINT32>(Output.size());
  Result->FragmentBuffer = Data;
  *FragmentTable = Result;
  *FragmentCount = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TlsConfigurationSetData(EFI_TLS_CONFIGURATION_PROTOCOL *This,
                                          EFI_TLS_CONFIG_DATA_TYPE DataType, VOID *Data,
                                          UINTN DataSize) {
  TlsSession *Session = TlsSession::FromConfiguration(This);
  if (Session == nullptr || Data == nullptr || DataSize == 0) return EFI_INVALID_PARAMETER;
  return Session->SetConfigData(DataType, Data, DataSize);
}

EFI_STATUS EFIAPI TlsConfigurationGetData(EFI_TLS_CONFIGURATION_PROTOCOL *This,
                                          EFI_TLS_CONFIG_DATA_TYPE DataType, VOID *Data,
                                          UINTN *DataSize) {
  TlsSession *Session = TlsSession::FromConfiguration(This);
  if (Session == nullptr || DataSize == nullptr || (Data == nullptr && *DataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // Nothing configured is read back: the driver only hands certificates over.
  return EFI_UNSUPPORTED;
}

}  // namespace

void FillTlsProtocol(EFI_TLS_PROTOCOL &Protocol) {
  Protocol.SetSessionData = Gated<TlsSetSessionData>::Call;
  Protocol.GetSessionData = Gated<TlsGetSessionData>::Call;
  Protocol.BuildResponsePacket = Gated<TlsBuildResponsePacket>::Call;
  Protocol.ProcessPacket = Gated<TlsProcessPacket>::Call;
}

void FillTlsConfiguration(EFI_TLS_CONFIGURATION_PROTOCOL &Protocol) {
  Protocol.SetData = Gated<TlsConfigurationSetData>::Call;
  Protocol.GetData = Gated<TlsConfigurationGetData>::Call;
}

}  // namespace quilvane::host::tls
