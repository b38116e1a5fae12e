// A scripted stand-in for the platform's TLS service, for tests of the driver's TLS record path
// and handshake loop: deterministic records, a "cipher" that only reframes, every call logged.
//
// The handshake: BuildResponsePacket with no input on a new session answers the client's first
// flight (one handshake record of FirstFlightSize bytes); every received handshake record counts
// one server record, and the one that completes ServerRecords answers the client's finishing
// record (ClientFinishSize bytes) and moves the session to data transfer. An alert record
// whose level byte is 2 ends the session in error; a close_notify from the server moves it to
// closing. Closing answers one close_notify alert.
// Encryption turns a plaintext record (length least significant byte first) into a wire record
// of the same payload (length in network order); decryption does the reverse, and a payload that
// begins with "!alert" is refused with EFI_ABORTED, the session in error. Records as TLS 1.3
// carries them inside application_data: "!close_notify" decrypts into an alert record holding
// a close_notify and moves the session to closing; "!closing" does the same, but is refused
// with EFI_ABORTED, as a TLS protocol that reports the close by its state alone does;
// "!ticket" decrypts into a handshake record (a session ticket).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/globals.h"
#include "platform/guids.h"
#include "platform/uefi.h"

namespace quilvane::test {

inline std::string TlsRecord(uint8_t Type, const std::string &Payload, uint8_t Minor = 3) {
  std::string R;
  R += static_cast<char>(Type);
  R += '\x03';
  R += static_cast<char>(Minor);
  R += static_cast<char>((Payload.size() >> 8) & 0xFF);
  R += static_cast<char>(Payload.size() & 0xFF);
  return R + Payload;
}
inline std::string HandshakeRecord(const std::string &Payload) {
  return TlsRecord(TLS_CONTENT_TYPE_HANDSHAKE, Payload);
}
inline std::string DataRecord(const std::string &Payload) {
  return TlsRecord(TLS_CONTENT_TYPE_APPLICATION_DATA, Payload);
}
inline std::string AlertRecord(uint8_t Level, uint8_t Description) {
  return TlsRecord(TLS_CONTENT_TYPE_ALERT,
                   std::string{static_cast<char>(Level), static_cast<char>(Description)});
}
// The server's close_notify as TLS 1.3 sends it, inside an application_data record.
inline std::string Tls13CloseNotify() { return DataRecord("!close_notify"); }
inline std::string ServerFlight(size_t Records) {
  std::string Out;
  for (size_t I = 0; I < Records; I++) Out += HandshakeRecord("server" + std::to_string(I));
  return Out;
}

struct FakeTlsScript {
  size_t FirstFlightSize = 64;   // bytes of the client's first flight (one record)
  size_t ServerRecords = 4;      // server handshake records before the session is up
  size_t ClientFinishSize = 32;  // bytes the client answers the last of them with
  EFI_TLS_SESSION_DATA_TYPE FailSetType = EfiTlsSessionDataTypeMaximum;  // refuse this item
  EFI_STATUS FailSetStatus = EFI_ACCESS_DENIED;
  EFI_STATUS FailSetDataStatus = EFI_SUCCESS;  // SetData of certificates answers this, if set
  size_t FailSetDataAfter = 0;                 // ... after so many succeeded
  size_t EncryptionGrowth = 0;                 // bytes of padding each encrypted record gains ('g')
  bool SplitEncryption = false;  // encryption answers two fragments (all but 37 bytes, then 37)
  // Called with the count of server handshake records seen, as each is taken in.
  std::function<void(size_t)> OnServerRecord;
};

// What one child saw.
struct FakeTlsLog {
  struct SetItem {
    EFI_TLS_SESSION_DATA_TYPE Type;
    std::string Data;
    const void *Address;
  };
  std::vector<SetItem> SessionItems;
  std::vector<std::string> Certificates;
  std::vector<UINTN> BuildBufferSizes;  // the size of each BuildResponsePacket buffer given
  std::vector<std::string> BuildInputs;
  std::vector<std::string> Encrypted;  // plaintext records handed for encryption
  std::vector<std::string> Decrypted;  // wire records handed for decryption
  size_t StateQueries = 0;
  bool Destroyed = false;
};

class FakeTlsService {
 public:
  FakeTlsService() {
    Binding_.Self = this;
    Binding_.Protocol.CreateChild = &FakeTlsService::CreateChildEntry;
    Binding_.Protocol.DestroyChild = &FakeTlsService::DestroyChildEntry;
  }
  FakeTlsService(const FakeTlsService &) = delete;
  FakeTlsService &operator=(const FakeTlsService &) = delete;
  ~FakeTlsService() { Uninstall(); }

  EFI_STATUS Install() {
    return gBS->InstallProtocolInterface(&Handle_, &gEfiTlsServiceBindingProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &Binding_.Protocol);
  }
  void Uninstall() {
    for (auto &C : Children_) {
      if (!C->Log.Destroyed) DestroyChild(C->Handle);
    }
    if (Handle_ != nullptr && gBS != nullptr) {
      gBS->UninstallProtocolInterface(Handle_, &gEfiTlsServiceBindingProtocolGuid,
                                      &Binding_.Protocol);
    }
    Handle_ = nullptr;
  }

  FakeTlsScript Script;  // applies to children made from now on
  size_t ChildrenMade() const { return Children_.size(); }
  size_t ChildrenAlive() const {
    size_t N = 0;
    for (auto &C : Children_) N += C->Log.Destroyed ? 0 : 1;
    return N;
  }
  FakeTlsLog &Log(size_t Child) { return Children_.at(Child)->Log; }
  EFI_TLS_SESSION_STATE State(size_t Child) { return Children_.at(Child)->State; }
  // Moves a child's session, as a TLS protocol does on its own (a key update, an alert).
  void SetState(size_t Child, EFI_TLS_SESSION_STATE S) { Children_.at(Child)->State = S; }

 private:
  struct Child;
  // Each interface first in a record that leads back to its child.
  struct TlsRecordOf {
    EFI_TLS_PROTOCOL Protocol;
    Child *Owner;
  };
  struct ConfigRecordOf {
    EFI_TLS_CONFIGURATION_PROTOCOL Protocol;
    Child *Owner;
  };
  struct Child {
    TlsRecordOf Tls;
    ConfigRecordOf Config;
    FakeTlsScript Script;
    FakeTlsLog Log;
    EFI_HANDLE Handle = nullptr;
    EFI_TLS_SESSION_STATE State = EfiTlsSessionNotStarted;
    size_t ServerRecordsSeen = 0;
    std::string Kept;  // output that did not fit, for the repeated call
    bool HasKept = false;
  };
  struct BindingRecord {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    FakeTlsService *Self;
  };

  static Child *FromTls(EFI_TLS_PROTOCOL *This) {
    return reinterpret_cast<TlsRecordOf *>(This)->Owner;
  }
  static Child *FromConfig(EFI_TLS_CONFIGURATION_PROTOCOL *This) {
    return reinterpret_cast<ConfigRecordOf *>(This)->Owner;
  }

  static EFI_STATUS EFIAPI CreateChildEntry(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *H) {
    return reinterpret_cast<BindingRecord *>(This)->Self->CreateChild(H);
  }
  static EFI_STATUS EFIAPI DestroyChildEntry(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE H) {
    return reinterpret_cast<BindingRecord *>(This)->Self->DestroyChild(H);
  }

  EFI_STATUS CreateChild(EFI_HANDLE *Handle) {
    auto C = std::make_unique<Child>();
    C->Tls = {{&SetSessionData, &GetSessionData, &BuildResponsePacket, &ProcessPacket}, C.get()};
    C->Config = {{&SetData, &GetData}, C.get()};
    C->Script = Script;
    EFI_STATUS Status = gBS->InstallProtocolInterface(&C->Handle, &gEfiTlsProtocolGuid,
                                                      EFI_NATIVE_INTERFACE, &C->Tls.Protocol);
    if (EFI_ERROR(Status)) return Status;
    Status = gBS->InstallProtocolInterface(&C->Handle, &gEfiTlsConfigurationProtocolGuid,
                                           EFI_NATIVE_INTERFACE, &C->Config.Protocol);
    if (EFI_ERROR(Status)) return Status;
    *Handle = C->Handle;
    Children_.push_back(std::move(C));
    return EFI_SUCCESS;
  }

  EFI_STATUS DestroyChild(EFI_HANDLE Handle) {
    for (auto &C : Children_) {
      if (C->Handle != Handle || C->Log.Destroyed) continue;
      gBS->UninstallProtocolInterface(C->Handle, &gEfiTlsConfigurationProtocolGuid,
                                      &C->Config.Protocol);
      gBS->UninstallProtocolInterface(C->Handle, &gEfiTlsProtocolGuid, &C->Tls.Protocol);
      C->Log.Destroyed = true;
      return EFI_SUCCESS;
    }
    return EFI_INVALID_PARAMETER;
  }

  static EFI_STATUS EFIAPI SetSessionData(EFI_TLS_PROTOCOL *This, EFI_TLS_SESSION_DATA_TYPE Type,
                                          VOID *Data, UINTN Size) {
    Child *C = FromTls(This);
    if (Type == C->Script.FailSetType) return C->Script.FailSetStatus;
    C->Log.SessionItems.push_back({Type, std::string(static_cast<const char *>(Data), Size), Data});
    if (Type == EfiTlsSessionState) {
      if (Size != 4) return EFI_INVALID_PARAMETER;
      C->State = *static_cast<EFI_TLS_SESSION_STATE *>(Data);
      if (C->State == EfiTlsSessionNotStarted) C->ServerRecordsSeen = 0;
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetSessionData(EFI_TLS_PROTOCOL *This, EFI_TLS_SESSION_DATA_TYPE Type,
                                          VOID *Data, UINTN *Size) {
    Child *C = FromTls(This);
    if (Type != EfiTlsSessionState) return EFI_UNSUPPORTED;
    C->Log.StateQueries++;
    if (*Size < 4) {
      *Size = 4;
      return EFI_BUFFER_TOO_SMALL;
    }
    *static_cast<EFI_TLS_SESSION_STATE *>(Data) = C->State;
    *Size = 4;
    return EFI_SUCCESS;
  }

  // What the session answers to Input (which may be empty).
  static std::string Answer(Child *C, const std::string &Input) {
    if (Input.empty()) {
      if (C->State == EfiTlsSessionNotStarted) {
        C->State = EfiTlsSessionHandShaking;
        return HandshakeRecord(std::string(C->Script.FirstFlightSize - 5, 'h'));
      }
      if (C->State == EfiTlsSessionClosing) return AlertRecord(1, 0);
      return "";
    }
    const uint8_t Type = static_cast<uint8_t>(Input[0]);
    if (Type == TLS_CONTENT_TYPE_ALERT) {
      if (Input.size() > 5 && Input[5] == 2) C->State = EfiTlsSessionError;
      if (Input.size() > 6 && Input[5] == 1 && Input[6] == 0) C->State = EfiTlsSessionClosing;
      return "";
    }
    if (Type != TLS_CONTENT_TYPE_HANDSHAKE || C->State != EfiTlsSessionHandShaking) return "";
    ++C->ServerRecordsSeen;
    if (C->Script.OnServerRecord) C->Script.OnServerRecord(C->ServerRecordsSeen);
    if (C->ServerRecordsSeen == C->Script.ServerRecords) {
      C->State = EfiTlsSessionDataTransferring;
      return HandshakeRecord(std::string(C->Script.ClientFinishSize - 5, 'f'));
    }
    return "";
  }

  static EFI_STATUS EFIAPI BuildResponsePacket(EFI_TLS_PROTOCOL *This, UINT8 *Request,
                                               UINTN RequestSize, UINT8 *Buffer, UINTN *Size) {
    Child *C = FromTls(This);
    C->Log.BuildBufferSizes.push_back(*Size);
    std::string Input(reinterpret_cast<const char *>(Request), Request ? RequestSize : 0);
    std::string Out;
    if (C->HasKept) {
      Out = C->Kept;  // the repeated call after a too-small buffer
      C->HasKept = false;
    } else {
      C->Log.BuildInputs.push_back(Input);
      Out = Answer(C, Input);
    }
    if (Out.size() > *Size) {
      C->Kept = Out;
      C->HasKept = true;
      *Size = Out.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!Out.empty()) memcpy(Buffer, Out.data(), Out.size());
    *Size = Out.size();
    return EFI_SUCCESS;
  }

  static VOID *PoolCopy(const std::string &Bytes) {
    VOID *Data = nullptr;
    if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Bytes.size(), &Data))) return nullptr;
    if (!Bytes.empty()) memcpy(Data, Bytes.data(), Bytes.size());
    return Data;
  }

  static EFI_STATUS EFIAPI ProcessPacket(EFI_TLS_PROTOCOL *This, EFI_TLS_FRAGMENT_DATA **Table,
                                         UINT32 *Count, EFI_TLS_CRYPT_MODE Mode) {
    Child *C = FromTls(This);
    std::string In;
    for (UINT32 I = 0; I < *Count; I++) {
      In.append(static_cast<const char *>((*Table)[I].FragmentBuffer), (*Table)[I].FragmentLength);
    }
    if (In.size() < 5) return EFI_INVALID_PARAMETER;
    const std::string Payload = In.substr(5);
    std::vector<std::string> Out;
    if (Mode == EfiTlsEncrypt) {
      C->Log.Encrypted.push_back(In);
      const size_t Length = static_cast<uint8_t>(In[3]) | (static_cast<uint8_t>(In[4]) << 8);
      if (C->State != EfiTlsSessionDataTransferring || Length != Payload.size()) {
        return EFI_ABORTED;
      }
      std::string Wire = Payload + std::string(C->Script.EncryptionGrowth, 'g');
      Wire = Wire.size() > 0xFFFF ? std::string() : DataRecord(Wire);
      if (Wire.empty()) return EFI_ABORTED;
      if (C->Script.SplitEncryption && Wire.size() > 37) {
        Out = {Wire.substr(0, Wire.size() - 37), Wire.substr(Wire.size() - 37)};
      } else {
        Out = {Wire};
      }
    } else {
      C->Log.Decrypted.push_back(In);
      if (Payload.rfind("!alert", 0) == 0) {
        C->State = EfiTlsSessionError;
        return EFI_ABORTED;
      }
      if (Payload == "!closing") {
        C->State = EfiTlsSessionClosing;
        return EFI_ABORTED;
      }
      std::string Inner = Payload;
      std::string Plain = In.substr(0, 3);
      if (Payload == "!close_notify") {
        C->State = EfiTlsSessionClosing;
        Plain[0] = TLS_CONTENT_TYPE_ALERT;
        Inner = std::string("\x01\x00", 2);
      } else if (Payload == "!ticket") {
        Plain[0] = TLS_CONTENT_TYPE_HANDSHAKE;
        Inner = std::string("\x04\x00\x00\x02tk", 6);
      }
      Plain += static_cast<char>(Inner.size() & 0xFF);
      Plain += static_cast<char>(Inner.size() >> 8);
      Out = {Plain + Inner};
    }
    VOID *NewTable = nullptr;
    if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, sizeof(EFI_TLS_FRAGMENT_DATA) * Out.size(),
                                    &NewTable))) {
      return EFI_OUT_OF_RESOURCES;
    }
    auto *Fragments = static_cast<EFI_TLS_FRAGMENT_DATA *>(NewTable);
    for (size_t I = 0; I < Out.size(); I++) {
      Fragments[I] = {static_cast<UINT32>(Out[I].size()), PoolCopy(Out[I])};
      if (Fragments[I].FragmentBuffer == nullptr) {
        for (size_t J = 0; J < I; J++) gBS->FreePool(Fragments[J].FragmentBuffer);
        gBS->FreePool(NewTable);
        return EFI_OUT_OF_RESOURCES;
      }
    }
    *Table = Fragments;
    *Count = static_cast<UINT32>(Out.size());
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetData(EFI_TLS_CONFIGURATION_PROTOCOL *This,
                                   EFI_TLS_CONFIG_DATA_TYPE Type, VOID *Data, UINTN Size) {
    Child *C = FromConfig(This);
    if (Type != EfiTlsConfigDataTypeCACertificate) return EFI_UNSUPPORTED;
    if (C->Script.FailSetDataStatus != EFI_SUCCESS &&
        C->Log.Certificates.size() >= C->Script.FailSetDataAfter) {
      return C->Script.FailSetDataStatus;
    }
    C->Log.Certificates.emplace_back(static_cast<const char *>(Data), Size);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetData(EFI_TLS_CONFIGURATION_PROTOCOL *, EFI_TLS_CONFIG_DATA_TYPE,
                                   VOID *, UINTN *) {
    return EFI_UNSUPPORTED;
  }

  BindingRecord Binding_{};
  EFI_HANDLE Handle_ = nullptr;
  std::vector<std::unique_ptr<Child>> Children_;
};

// A "TlsCaCertificate" variable of signature lists, built a list at a time.
class CaVariable {
 public:
  // One list of Entries certificates, each SignatureSize - 16 bytes ('a' + list, 'A' + entry).
  CaVariable &List(size_t Entries, uint32_t SignatureSize = 16 + 8,
                   const EFI_GUID &Type = gEfiCertX509Guid, uint32_t HeaderSize = 0) {
    EFI_SIGNATURE_LIST Header{Type, static_cast<uint32_t>(28 + Entries * SignatureSize), HeaderSize,
                              SignatureSize};
    Bytes_.append(reinterpret_cast<const char *>(&Header), sizeof(Header));
    for (size_t E = 0; E < Entries; E++) {
      Bytes_.append(16, 'o');  // owner
      Bytes_.append(SignatureSize - 16, static_cast<char>('A' + Lists_ * 8 + E));
    }
    Lists_++;
    return *this;
  }
  CaVariable &Raw(const std::string &Bytes) {
    Bytes_ += Bytes;
    return *this;
  }
  // A list whose header claims ListSize bytes, followed by Body bytes.
  CaVariable &Header(uint32_t ListSize, uint32_t SignatureSize, size_t Body) {
    EFI_SIGNATURE_LIST H{gEfiCertX509Guid, ListSize, 0, SignatureSize};
    Bytes_.append(reinterpret_cast<const char *>(&H), sizeof(H));
    Bytes_.append(Body, 'x');
    return *this;
  }
  const std::string &Bytes() const { return Bytes_; }
  static std::string Certificate(size_t List, size_t Entry, uint32_t SignatureSize = 24) {
    return std::string(SignatureSize - 16, static_cast<char>('A' + List * 8 + Entry));
  }
  EFI_STATUS Store() const {
    static CHAR16 kName[] = u"TlsCaCertificate";
    return gRT->SetVariable(kName, &gEfiTlsCaCertificateGuid,
                            EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_NON_VOLATILE,
                            Bytes_.size(), const_cast<char *>(Bytes_.data()));
  }

 private:
  std::string Bytes_;
  size_t Lists_ = 0;
};

inline EFI_STATUS StoreCipherList(const std::string &Bytes) {
  static CHAR16 kName[] = u"HttpTlsCipherList";
  return gRT->SetVariable(kName, &gHttpTlsCipherListGuid,
                          EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_NON_VOLATILE, Bytes.size(),
                          const_cast<char *>(Bytes.data()));
}

}  // namespace quilvane::test
