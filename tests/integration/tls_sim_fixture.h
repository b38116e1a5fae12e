// An HTTP instance connected over the simulated network, with a TLS child of the scripted TLS
// service and its I/O events: the ground on which the record layer, the handshake loop and the
// HTTPS data path are driven directly.
#pragma once

#include <string>

#include "common/memory.h"
#include "common/token_envelope.h"
#include "http/http_operations.h"
#include "tests/integration/http_driver.h"
#include "tests/integration/tls_fake_service.h"
#include "tls/tls_config.h"
#include "tls/tls_session.h"
#include "transport/tcp_events.h"
#include "transport/tcp_family.h"
#include "transport/tcp_session.h"

namespace quilvane::test {

class TlsSimFixture : public HttpSimFixture {
 protected:
  void SetUp() override {
    HttpSimFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Fake.Install(), EFI_SUCCESS);
  }
  void TearDown() override {
    CloseTimers();
    if (Envelope != nullptr) {
      CloseTokenEventIfSet(&Envelope->TransmitToken4.Token.CompletionToken);
      FreePool(Envelope);
      Envelope = nullptr;
    }
    HttpSimFixture::TearDown();  // the instance's reset destroys the TLS child
    Fake.Uninstall();
  }

  // Connects TCP to the peer scripted beforehand, and gives the instance its TLS child.
  void Connect() {
    Envelope = static_cast<TokenEnvelope *>(AllocateZeroPool(sizeof(TokenEnvelope)));
    ASSERT_NE(Envelope, nullptr);
    Envelope->Instance = Instance;
    Instance->ServerAddress4 = {{127, 0, 0, 1}};
    Instance->ServerPort = 443;
    ASSERT_EQ(ConfigureTcp4(Instance), EFI_SUCCESS);
    ASSERT_EQ(CreateTransmitToken(Envelope), EFI_SUCCESS);
    ASSERT_EQ(ConnectTcp(Instance), EFI_SUCCESS);
    Instance->TlsChild =
        CreateTlsSessionChild(Service()->Ipv4AgentHandle, &Instance->TlsServiceBinding,
                              &Instance->TlsProtocol, &Instance->TlsConfigProtocol);
    ASSERT_NE(Instance->TlsChild, nullptr);
    ASSERT_EQ(CreateTlsIoEvents(Instance), EFI_SUCCESS);
  }

  // Undoes Connect: the TLS child and the TCP connection go, so that the next Connect starts
  // afresh with the next scripted peer.
  void TearDownConnection() {
    CloseTlsIoEvents(Instance);
    DestroyTlsSessionChild(Instance);
    CloseTcp(Instance);
    CloseConnectionEvents(Instance);
    if (Envelope != nullptr) {
      CloseTokenEventIfSet(&Envelope->TransmitToken4.Token.CompletionToken);
      FreePool(Envelope);
      Envelope = nullptr;
    }
  }
  // The log of the latest TLS child.
  FakeTlsLog &Log() { return Fake.Log(Fake.ChildrenMade() - 1); }
  const std::string &Sent() { return Sim().Peer(Sim().ConnectionsMade() - 1).Sent(); }

  // Connects and runs the handshake against a peer that answers it in the usual way.
  void ConnectEstablished(host::net::SimPeer &Peer) {
    Peer.AwaitBytes(Fake.Script.FirstFlightSize)
        .Respond(ServerFlight(Fake.Script.ServerRecords))
        .AwaitBytes(Fake.Script.ClientFinishSize);
    Connect();
    ASSERT_EQ(RunTlsHandshake(Instance, nullptr), EFI_SUCCESS);
  }

  // ReadTlsRecordFlat, as text.
  EFI_STATUS ReadRecord(std::string *Out, EFI_EVENT Timeout = nullptr) {
    UINT8 *Record = nullptr;
    UINT32 Length = 0;
    EFI_STATUS Status = ReadTlsRecordFlat(Instance, &Record, &Length, Timeout);
    if (EFI_ERROR(Status)) {
      EXPECT_EQ(Record, nullptr);
      return Status;
    }
    Out->assign(reinterpret_cast<const char *>(Record), Length);
    FreePool(Record);
    return EFI_SUCCESS;
  }

  // ReadHttpsRecord, as text (empty for a result without bytes).
  EFI_STATUS ReadHttps(std::string *Out, EFI_EVENT Timeout = nullptr) {
    EFI_TLS_FRAGMENT_DATA Result = {0, nullptr};
    EFI_STATUS Status = ReadHttpsRecord(Instance, &Result, Timeout);
    Out->assign(static_cast<const char *>(Result.FragmentBuffer), Result.FragmentLength);
    if (Result.FragmentLength == 0) EXPECT_EQ(Result.FragmentBuffer, nullptr);
    FreePool(Result.FragmentBuffer);
    return Status;
  }

  // A timer of the kind the driver's operations are bounded by; closed at the end of the test.
  EFI_EVENT NewTimer() {
    EFI_EVENT Timer = nullptr;
    EXPECT_EQ(gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer), EFI_SUCCESS);
    Timers.push_back(Timer);
    return Timer;
  }
  void CloseTimers() {
    for (EFI_EVENT T : Timers) gBS->CloseEvent(T);
    Timers.clear();
  }

  FakeTlsService Fake;
  TokenEnvelope *Envelope = nullptr;
  std::vector<EFI_EVENT> Timers;
};

}  // namespace quilvane::test
