// What ProcessPacket hands back and who frees it, and plaintext that the TLS protocol frames
// wrongly: a ProcessPacket of the test's own replaces the scripted one on an established session.
#include <vector>

#include "tests/integration/tls_sim_fixture.h"

namespace quilvane::test {
namespace {

// How the ProcessPacket below answers.
struct CryptScript {
  enum Shape { NewTable, SameTableNewBuffer, Untouched, Refused } How = NewTable;
  std::vector<std::string> Fragments;  // what it hands back, one pool buffer each
  EFI_STATUS Status = EFI_SUCCESS;
};
CryptScript gCrypt;

VOID *PoolCopy(const std::string &Bytes) {
  VOID *Data = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Bytes.size(), &Data))) return nullptr;
  if (!Bytes.empty()) CopyMem(Data, Bytes.data(), Bytes.size());
  return Data;
}

EFI_STATUS EFIAPI ScriptedProcessPacket(EFI_TLS_PROTOCOL *, EFI_TLS_FRAGMENT_DATA **Table,
                                        UINT32 *Count, EFI_TLS_CRYPT_MODE) {
  switch (gCrypt.How) {
    case CryptScript::Untouched:
      return EFI_SUCCESS;
    case CryptScript::Refused:
      return gCrypt.Status;
    case CryptScript::SameTableNewBuffer:
      (*Table)[0].FragmentLength = static_cast<UINT32>(gCrypt.Fragments.at(0).size());
      (*Table)[0].FragmentBuffer = PoolCopy(gCrypt.Fragments.at(0));
      return EFI_SUCCESS;
    case CryptScript::NewTable: {
      VOID *New = nullptr;
      gBS->AllocatePool(EfiBootServicesData,
                        sizeof(EFI_TLS_FRAGMENT_DATA) * (gCrypt.Fragments.size() + 1), &New);
      auto *Fragments = static_cast<EFI_TLS_FRAGMENT_DATA *>(New);
      for (size_t I = 0; I < gCrypt.Fragments.size(); I++) {
        Fragments[I] = {static_cast<UINT32>(gCrypt.Fragments[I].size()),
                        PoolCopy(gCrypt.Fragments[I])};
      }
      *Table = Fragments;
      *Count = static_cast<UINT32>(gCrypt.Fragments.size());
      return EFI_SUCCESS;
    }
  }
  return EFI_DEVICE_ERROR;
}

class TlsProcessPacket : public TlsSimFixture {
 protected:
  void Establish() {
    Peer = &Sim().Accept();
    ConnectEstablished(*Peer);
    Instance->TlsProtocol->ProcessPacket = ScriptedProcessPacket;
    gCrypt = {};
  }
  // A plaintext record, its length least significant byte first, as the TLS protocol answers.
  static std::string Plaintext(const std::string &Payload, size_t Claimed) {
    std::string R("\x17\x03\x03", 3);
    R += static_cast<char>(Claimed & 0xFF);
    R += static_cast<char>(Claimed >> 8);
    return R + Payload;
  }
  host::net::SimPeer *Peer = nullptr;
};

TEST_F(TlsProcessPacket, WhatProcessPacketHandsBackIsJoinedAndFreedAndTheRecordStaysTheCallers) {
  struct Case {
    const char *Name;
    CryptScript Script;
    EFI_STATUS Status;
    std::string Joined;
  };
  const Case kCases[] = {
      {"a new table of three fragments, one empty",
       {CryptScript::NewTable, {"abc", "", "defg"}},
       EFI_SUCCESS,
       "abcdefg"},
      {"a new table without fragments", {CryptScript::NewTable, {}}, EFI_SUCCESS, ""},
      {"the same table with a new buffer",
       {CryptScript::SameTableNewBuffer, {"xyz"}},
       EFI_SUCCESS,
       "xyz"},
      {"nothing produced: the caller's record came back",
       {CryptScript::Untouched},
       EFI_PROTOCOL_ERROR,
       ""},
      {"refused", {CryptScript::Refused, {}, EFI_ABORTED}, EFI_ABORTED, ""},
  };
  Establish();
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    gCrypt = C.Script;
    UINT8 *Record = static_cast<UINT8 *>(PoolCopy(Plaintext("data", 4)));
    ASSERT_NE(Record, nullptr);
    const uint64_t Before = HostPool().OutstandingCount();
    EFI_TLS_FRAGMENT_DATA Result = {7, Record};
    EXPECT_EQ(TlsCryptMessage(Instance, Record, 9, EfiTlsEncrypt, &Result), C.Status);
    EXPECT_EQ(std::string(static_cast<char *>(Result.FragmentBuffer), Result.FragmentLength),
              C.Joined);
    if (C.Joined.empty()) EXPECT_EQ(Result.FragmentBuffer, nullptr);
    // Only the joined result is left over: every table and fragment handed back is freed, and
    // the caller's record is not.
    EXPECT_EQ(HostPool().OutstandingCount(), Before + (Result.FragmentBuffer != nullptr ? 1 : 0));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(Record), 9), Plaintext("data", 4));
    FreePool(Result.FragmentBuffer);
    FreePool(Record);
  }
}

// The plaintext length is read from the TLS protocol's answer; it must lie within that answer.
TEST_F(TlsProcessPacket, PlaintextFramedBeyondWhatTheTlsProtocolReturnedIsRefused) {
  struct Case {
    const char *Name;
    std::string Decrypted;
    EFI_STATUS Status;
    std::string Plain;
  };
  const Case kCases[] = {
      {"length within the answer", Plaintext("hello!", 5), EFI_SUCCESS, "hello"},
      {"length one beyond the answer", Plaintext("hello", 6), EFI_PROTOCOL_ERROR, ""},
      {"length 0xFFFF over five bytes", Plaintext("hello", 0xFFFF), EFI_PROTOCOL_ERROR, ""},
      {"an answer shorter than a header", std::string("\x17\x03\x03\x00", 4), EFI_PROTOCOL_ERROR,
       ""},
      {"an empty answer", "", EFI_PROTOCOL_ERROR, ""},
      {"no plaintext", Plaintext("", 0), EFI_SUCCESS, ""},
  };
  Establish();
  for (const Case &C : kCases) Peer->Respond(DataRecord("ciphertext"));
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    gCrypt = {CryptScript::NewTable, {C.Decrypted}};
    std::string Got;
    EXPECT_EQ(ReadHttps(&Got), C.Status);
    EXPECT_EQ(Got, C.Plain);
  }
}

}  // namespace
}  // namespace quilvane::test
