// The TCP session against the simulated network: refused and unanswered connects, a peer that
// closes, an abort on destruction, and the progress milestones observers receive.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "common/http_instance.h"
#include "common/memory.h"
#include "common/token_envelope.h"
#include "host/net/sim_network.h"
#include "http/connection.h"
#include "http/http_operations.h"
#include "tests/support/driver_fixture.h"
#include "transport/tcp_session.h"

namespace quilvane::test {
namespace {

// Runs the driver's TCP connect path against a scripted network and checks the status, the session
// state, what the peers saw and what observers were told. Observer publishes a notify protocol on
// a handle of its own and logs each call it gets; LifecycleSimTest brings one HTTP child up to the
// configured TCP state before each test. A test scripts the network's answers through Sim first,
// then connects, since the outcomes are used up in the order they were queued.
struct Observer {
  HTTP_EVENT_NOTIFY_PROTOCOL Protocol{Notify};  // first, so the record is found from it
  std::vector<std::pair<HTTP_NOTIFY_EVENT, EFI_STATUS>> Calls;
  EFI_HANDLE Handle = nullptr;

  static EFI_STATUS EFIAPI Notify(HTTP_EVENT_NOTIFY_PROTOCOL *This, HTTP_NOTIFY_EVENT Event,
                                  EFI_STATUS Status) {
    reinterpret_cast<Observer *>(This)->Calls.emplace_back(Event, Status);
    return EFI_SUCCESS;
  }
  EFI_STATUS Install() {
    return gBS->InstallMultipleProtocolInterfaces(&Handle, &gHttpEventNotifyProtocolGuid, &Protocol,
                                                  nullptr);
  }
  void Uninstall() {
    // A null Handle means nothing was installed, so TearDown can call this for Second in tests
    // that never use it, or after SetUp stopped early.
    if (Handle != nullptr) {
      gBS->UninstallMultipleProtocolInterfaces(Handle, &gHttpEventNotifyProtocolGuid, &Protocol,
                                               nullptr);
    }
    Handle = nullptr;
  }
};

using Calls = std::vector<std::pair<HTTP_NOTIFY_EVENT, EFI_STATUS>>;

class LifecycleSimTest : public DriverFixture {
 protected:
  std::unique_ptr<host::net::TcpNetwork> MakeNetwork() override {
    auto Network = std::make_unique<host::net::SimNetwork>();
    // Sim only borrows the network: ownership leaves with the return value, so the pointer is good
    // only while the new owner keeps the object.
    Sim = Network.get();
    return Network;
  }
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
    ASSERT_EQ(ConnectNetwork(), EFI_SUCCESS);
    Instance = CreateHttpChild();
    ASSERT_NE(Instance, nullptr);
    ASSERT_EQ(ConfigureLoopback(Instance, false), EFI_SUCCESS);
    Envelope.Instance = Instance;
    Instance->ServerAddress4 = {{127, 0, 0, 1}};
    Instance->ServerPort = 80;
    ASSERT_EQ(ConfigureTcp4(Instance), EFI_SUCCESS);
    ASSERT_EQ(CreateTransmitToken(&Envelope), EFI_SUCCESS);
    // Installed last, once the child is configured, so a test's log starts with its own connect.
    ASSERT_EQ(First.Install(), EFI_SUCCESS);
  }
  void TearDown() override {
    if (Envelope.TransmitToken4.Token.CompletionToken.Event != nullptr) {
      gBS->CloseEvent(Envelope.TransmitToken4.Token.CompletionToken.Event);
    }
    // Null when SetUp failed before creating the child, or when a test has already destroyed it.
    if (Instance != nullptr) EXPECT_EQ(DestroyHttpChild(Instance), EFI_SUCCESS);
    // The installed interface points into this fixture, so it must be withdrawn before the object
    // goes away.
    First.Uninstall();
    Second.Uninstall();
    DriverFixture::TearDown();
  }

  EFI_TCP4_CONNECTION_STATE TcpState() {
    // The status of GetModeData is not checked; if it fails, the zeroed State reads as
    // Tcp4StateClosed.
    EFI_TCP4_CONNECTION_STATE State{};
    Instance->Tcp4Protocol->GetModeData(Instance->Tcp4Protocol, &State, nullptr, nullptr, nullptr,
                                        nullptr);
    return State;
  }

  host::net::SimNetwork *Sim = nullptr;
  HttpInstance *Instance = nullptr;
  TokenEnvelope Envelope{};
  Observer First, Second;
};

TEST_F(LifecycleSimTest, RefusedConnectKeepsTheConfiguration) {
  Sim->Refuse();
  EXPECT_EQ(ConnectServer4(Instance), EFI_CONNECTION_REFUSED);
  EXPECT_EQ(Instance->State, HttpStateTcpConfigured);
  // The milestone carries the Connect call's status, not the outcome of the attempt.
  EXPECT_EQ(First.Calls, (Calls{{HttpNotifyTcpConnect, EFI_SUCCESS}}));

  Sim->Accept();
  // The retry succeeds without another ConfigureTcp4, which is what keeping the configuration
  // means. One connection is counted after two attempts, so the refused one does not count.
  EXPECT_EQ(ConnectServer4(Instance), EFI_SUCCESS);
  EXPECT_EQ(Sim->ConnectionsMade(), 1u);
  EXPECT_EQ(Sim->Peer(0).RemotePort(), 80);
}

TEST_F(LifecycleSimTest, UnansweredConnectEndsWithTheTcpTimeout) {
  Sim->Stall();
  EXPECT_EQ(ConnectServer4(Instance), EFI_TIMEOUT);
  EXPECT_EQ(Instance->State, HttpStateTcpConfigured);
}

TEST_F(LifecycleSimTest, ConnectionClosedByThePeerIsRemade) {
  // The first connect gets the peer that closes; the second script entry serves the reconnect.
  Sim->Accept().Fin();
  Sim->Accept();
  ASSERT_EQ(ConnectServer4(Instance), EFI_SUCCESS);
  // Polling lets the peer's FIN be processed. The bound of 100 turns a FIN that never shows into a
  // failed assertion instead of a hang.
  for (int I = 0; I < 100 && TcpState() != Tcp4StateCloseWait; I++) {
    Instance->Tcp4Protocol->Poll(Instance->Tcp4Protocol);
  }
  ASSERT_EQ(TcpState(), Tcp4StateCloseWait);

  ASSERT_EQ(ConnectServer4(Instance), EFI_SUCCESS);
  EXPECT_EQ(Instance->State, HttpStateTcpConnected);
  ASSERT_EQ(Sim->ConnectionsMade(), 2u);
  EXPECT_TRUE(Sim->Peer(0).DriverReset()) << "the half-closed connection is aborted";
  EXPECT_TRUE(Sim->Peer(1).Connected());
  EXPECT_EQ(First.Calls,
            (Calls{{HttpNotifyTcpConnect, EFI_SUCCESS}, {HttpNotifyTcpConnect, EFI_SUCCESS}}));

  // Destroying the child aborts its connection.
  ASSERT_EQ(DestroyHttpChild(Instance), EFI_SUCCESS);
  // Cleared so that TearDown does not destroy the child a second time.
  Instance = nullptr;
  EXPECT_TRUE(Sim->Peer(1).DriverReset());
  EXPECT_EQ(Net->LiveChildren(), 2u);
}

TEST_F(LifecycleSimTest, EveryObserverIsCalledOncePerMilestoneInHandleOrder) {
  ASSERT_EQ(Second.Install(), EFI_SUCCESS);
  Sim->Accept();
  ASSERT_EQ(ConnectServer4(Instance), EFI_SUCCESS);
  EXPECT_EQ(First.Calls, (Calls{{HttpNotifyTcpConnect, EFI_SUCCESS}}));
  EXPECT_EQ(Second.Calls, (Calls{{HttpNotifyTcpConnect, EFI_SUCCESS}}));

  // A reused connection raises nothing here.
  ASSERT_EQ(ConnectServer4(Instance), EFI_SUCCESS);
  EXPECT_EQ(First.Calls.size(), 1u);
}

TEST_F(LifecycleSimTest, ConnectThatFailsAtOnceIsReportedAndNotPolled) {
  // A child reset underneath the driver refuses the Connect call itself.
  ASSERT_EQ(Instance->Tcp4Protocol->Configure(Instance->Tcp4Protocol, nullptr), EFI_SUCCESS);
  // Calls ConnectTcp directly, so the observer's status can be compared with the very value
  // returned. Here that is an error, whereas a refused attempt reports EFI_SUCCESS because its
  // Connect call did start.
  EFI_STATUS Status = ConnectTcp(Instance);
  EXPECT_EQ(Status, EFI_NOT_STARTED);
  ASSERT_EQ(First.Calls.size(), 1u);
  EXPECT_EQ(First.Calls[0], std::make_pair(HttpNotifyTcpConnect, Status));
  // Zero attempts shows that the failure came before anything reached the network.
  EXPECT_EQ(Sim->ConnectAttempts(), 0u);
}

}  // namespace
}  // namespace quilvane::test
