// The instance's TCP session over the socket network on loopback: the configuration handed to
// the TCP child (read back from it), connect, close, and a connection re-made after the peer
// closed it.
#include "transport/tcp_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "common/http_instance.h"
#include "common/memory.h"
#include "common/token_envelope.h"
#include "host/services/settings.h"
#include "http/connection.h"
#include "http/http_operations.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/loopback_listener.h"
#include "transport/tcp_events.h"

namespace quilvane::test {
namespace {

// Gives each test a loaded driver, a connected network and one HTTP child, plus helpers that pick
// the Tcp4 or Tcp6 side by the instance's LocalAddressIsIPv6. A test configures the HTTP instance
// first, then calls ConfigureFor with a listener, then ConnectServer.
class TcpSessionTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
    ASSERT_EQ(ConnectNetwork(), EFI_SUCCESS);
    Instance = CreateHttpChild();
    ASSERT_NE(Instance, nullptr);
  }
  // The envelope is a member of the fixture, so its events are closed here. A test fills the token
  // of one family, hence a null check for each. Instance can be null too, because TearDown also
  // runs after an assertion in SetUp has failed.
  void TearDown() override {
    if (Envelope.TransmitToken4.Token.CompletionToken.Event != nullptr) {
      gBS->CloseEvent(Envelope.TransmitToken4.Token.CompletionToken.Event);
    }
    if (Envelope.TransmitToken6.Token.CompletionToken.Event != nullptr) {
      gBS->CloseEvent(Envelope.TransmitToken6.Token.CompletionToken.Event);
    }
    if (Instance != nullptr) EXPECT_EQ(DestroyHttpChild(Instance), EFI_SUCCESS);
    DriverFixture::TearDown();
  }

  // Configures the instance's family for the listener; the envelope's transmit event is made.
  EFI_STATUS ConfigureFor(const LoopbackListener &Listener) {
    // CreateTransmitToken receives nothing but the envelope, so the instance is entered before
    // that call.
    Envelope.Instance = Instance;
    Instance->ServerPort = Listener.Port();
    if (Instance->LocalAddressIsIPv6) {
      ZeroMem(&Instance->ServerAddress6, sizeof(Instance->ServerAddress6));
      // With the other fifteen bytes zero, a last byte of 1 makes the address ::1, the IPv6
      // loopback.
      Instance->ServerAddress6.Addr[15] = 1;
      const EFI_STATUS Status = ConfigureTcp6(Instance);
      // A failed configuration returns its own status and makes no event, so there is nothing to
      // release after it.
      return EFI_ERROR(Status) ? Status : CreateTransmitToken(&Envelope);
    }
    Instance->ServerAddress4 = {{127, 0, 0, 1}};
    const EFI_STATUS Status = ConfigureTcp4(Instance);
    return EFI_ERROR(Status) ? Status : CreateTransmitToken(&Envelope);
  }

  // Needed before a second ConfigureFor, which makes the event anew in the same envelope. Event is
  // a reference into the envelope, so setting it to null clears the field itself and TearDown does
  // not close the event twice.
  void ReleaseTransmitEvent() {
    EFI_EVENT &Event = Instance->LocalAddressIsIPv6
                           ? Envelope.TransmitToken6.Token.CompletionToken.Event
                           : Envelope.TransmitToken4.Token.CompletionToken.Event;
    if (Event != nullptr) gBS->CloseEvent(Event);
    Event = nullptr;
  }

  // Returns the state of either family as a plain number. Both enumerations count the same states
  // in the same order, so callers compare with the Tcp4State names for IPv6 as well. The status of
  // GetModeData is not looked at; State starts at zero, which is the closed state.
  UINT32 TcpState() {
    if (Instance->LocalAddressIsIPv6) {
      EFI_TCP6_CONNECTION_STATE State{};
      Instance->Tcp6Protocol->GetModeData(Instance->Tcp6Protocol, &State, nullptr, nullptr, nullptr,
                                          nullptr);
      return State;
    }
    EFI_TCP4_CONNECTION_STATE State{};
    Instance->Tcp4Protocol->GetModeData(Instance->Tcp4Protocol, &State, nullptr, nullptr, nullptr,
                                        nullptr);
    return State;
  }

  // Polls the TCP child until it reports the peer's FIN.
  bool AwaitCloseWait() {
    // The number of polls is bounded so that a FIN that never arrives fails the test instead of
    // hanging it.
    for (int I = 0; I < 5000; I++) {
      if (TcpState() == Tcp4StateCloseWait) return true;
      if (Instance->LocalAddressIsIPv6) {
        Instance->Tcp6Protocol->Poll(Instance->Tcp6Protocol);
      } else {
        Instance->Tcp4Protocol->Poll(Instance->Tcp4Protocol);
      }
    }
    return false;
  }

  EFI_STATUS ConnectServer() {
    return Instance->LocalAddressIsIPv6 ? ConnectServer6(Instance) : ConnectServer4(Instance);
  }

  // The values expected of both families; the buffer size alone differs between callers, 2097152
  // by default and 65536 where the setting is changed. One size is expected for both directions.
  static void ExpectOptions(const EFI_TCP4_OPTION &O, UINT32 BufferSize) {
    EXPECT_EQ(O.ReceiveBufferSize, BufferSize);
    EXPECT_EQ(O.SendBufferSize, BufferSize);
    EXPECT_EQ(O.MaxSynBackLog, 5u);
    EXPECT_EQ(O.ConnectionTimeout, 60u);
    EXPECT_EQ(O.DataRetries, 12u);
    EXPECT_EQ(O.FinTimeout, 2u);
    EXPECT_EQ(O.TimeWaitTimeout, 0u);
    EXPECT_EQ(O.KeepAliveProbes, 6u);
    EXPECT_EQ(O.KeepAliveTime, 7200u);
    EXPECT_EQ(O.KeepAliveInterval, 30u);
    EXPECT_TRUE(O.EnableNagle);
    EXPECT_FALSE(O.EnableTimeStamp);
    EXPECT_TRUE(O.EnableWindowScaling);
    EXPECT_FALSE(O.EnableSelectiveAck);
    EXPECT_FALSE(O.EnablePathMtuDiscovery);
  }

  HttpInstance *Instance = nullptr;
  // Zeroed at the start, so the event fields are null until ConfigureFor fills one; TearDown
  // depends on this.
  TokenEnvelope Envelope{};
};

TEST_F(TcpSessionTest, Tcp4ConfigurationReadBackFromTheChild) {
  EFI_HTTPv4_ACCESS_POINT Node{};
  Node.UseDefaultAddress = TRUE;
  Node.LocalAddress = {{10, 1, 2, 3}};  // ignored with the default address
  Node.LocalSubnet = {{255, 255, 0, 0}};
  EFI_HTTP_CONFIG_DATA Data{HttpVersion11, 0, FALSE, {&Node}};
  ASSERT_EQ(Instance->Http.Configure(&Instance->Http, &Data), EFI_SUCCESS);
  LoopbackListener Listener(false);
  ASSERT_TRUE(Listener.Ok());
  // The HTTP configuration above has to come first, since it settles the address family by which
  // ConfigureFor chooses its branch.
  ASSERT_EQ(ConfigureFor(Listener), EFI_SUCCESS);
  EXPECT_EQ(Instance->State, HttpStateTcpConfigured);

  EFI_TCP4_OPTION Option{};
  EFI_TCP4_CONFIG_DATA Got{};
  // The child writes its options through this pointer, so the block must be supplied before
  // GetModeData is called.
  Got.ControlOption = &Option;
  EFI_TCP4_CONNECTION_STATE State{};
  ASSERT_EQ(Instance->Tcp4Protocol->GetModeData(Instance->Tcp4Protocol, &State, &Got, nullptr,
                                                nullptr, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Got.TypeOfService, 8);
  EXPECT_EQ(Got.TimeToLive, 255);
  EXPECT_TRUE(Got.AccessPoint.UseDefaultAddress);
  const UINT8 Zero[4] = {};
  EXPECT_EQ(std::memcmp(&Got.AccessPoint.StationAddress, Zero, 4), 0);
  EXPECT_EQ(std::memcmp(&Got.AccessPoint.SubnetMask, Zero, 4), 0);
  const UINT8 Loopback[4] = {127, 0, 0, 1};
  EXPECT_EQ(std::memcmp(&Got.AccessPoint.RemoteAddress, Loopback, 4), 0);
  EXPECT_EQ(Got.AccessPoint.RemotePort, Listener.Port());
  EXPECT_TRUE(Got.AccessPoint.ActiveFlag);
  ASSERT_NE(Got.ControlOption, nullptr);
  ExpectOptions(*Got.ControlOption, 2097152);
  // The configuration points at the option block inside the instance, which lives as long as the
  // configuration does, not at a local of the configuring function.
  EXPECT_EQ(Instance->Tcp4ConfigData.ControlOption, &Instance->Tcp4Option);
}

TEST_F(TcpSessionTest, Tcp6ConfigurationReadBackFromTheChild) {
  ASSERT_EQ(ConfigureLoopback(Instance, true), EFI_SUCCESS);
  // Set after the HTTP configuration and before the TCP one, so the 65536 expected below shows
  // that the size is read when the TCP child is configured.
  Services->GetSettings().Set(TcpBufferSizeSetting, 65536);
  LoopbackListener Listener(true);
  ASSERT_TRUE(Listener.Ok());
  ASSERT_EQ(ConfigureFor(Listener), EFI_SUCCESS);

  EFI_TCP6_OPTION Option{};
  EFI_TCP6_CONFIG_DATA Got{};
  Got.ControlOption = &Option;
  EFI_TCP6_CONNECTION_STATE State{};
  ASSERT_EQ(Instance->Tcp6Protocol->GetModeData(Instance->Tcp6Protocol, &State, &Got, nullptr,
                                                nullptr, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Got.TrafficClass, 0);
  EXPECT_EQ(Got.HopLimit, 255);
  const UINT8 Zero[16] = {};
  EXPECT_EQ(std::memcmp(&Got.AccessPoint.StationAddress, Zero, 16), 0);
  // ConfigureFor has put ::1 into ServerAddress6, and the child must report the same sixteen
  // bytes.
  EXPECT_EQ(std::memcmp(&Got.AccessPoint.RemoteAddress, &Instance->ServerAddress6, 16), 0);
  EXPECT_EQ(Got.AccessPoint.RemotePort, Listener.Port());
  EXPECT_TRUE(Got.AccessPoint.ActiveFlag);
  ASSERT_NE(Got.ControlOption, nullptr);
  ExpectOptions(*Got.ControlOption, 65536);
}

class TcpSessionFamilyTest : public TcpSessionTest, public ::testing::WithParamInterface<bool> {};

// Takes one instance through its whole life: refused while unconfigured, connected, reused,
// connected again after the peer closed, closed twice, then configured and connected once more.
// Each step starts from the state the one before left, so their order matters.
TEST_P(TcpSessionFamilyTest, ConnectsReusesAndRemakesAClosedConnection) {
  const bool Ipv6 = GetParam();
  ASSERT_EQ(ConfigureLoopback(Instance, Ipv6), EFI_SUCCESS);
  LoopbackListener Listener(Ipv6);
  ASSERT_TRUE(Listener.Ok());
  EXPECT_EQ(ConnectServer(), EFI_NOT_READY) << "not configured for a server yet";
  ASSERT_EQ(ConfigureFor(Listener), EFI_SUCCESS);

  ASSERT_EQ(ConnectServer(), EFI_SUCCESS);
  EXPECT_EQ(Instance->State, HttpStateTcpConnected);
  int First = Listener.Accept();
  ASSERT_GE(First, 0);
  EXPECT_EQ(TcpState(), static_cast<UINT32>(Tcp4StateEstablished));

  // Established: reused as it is.
  ASSERT_EQ(ConnectServer(), EFI_SUCCESS);
  // A negative result means that no connection came in. The short wait keeps this expected miss
  // from holding up the test.
  EXPECT_LT(Listener.Accept(50), 0) << "no second connection for a live one";

  Listener.CloseAccepted(First);
  // The child learns of the peer's close by polling. Without this wait it could still report an
  // established connection, and ConnectServer would reuse the dead one instead of making a new
  // one.
  ASSERT_TRUE(AwaitCloseWait());
  ASSERT_EQ(ConnectServer(), EFI_SUCCESS);
  EXPECT_EQ(Instance->State, HttpStateTcpConnected);
  EXPECT_GE(Listener.Accept(), 0) << "a new connection after the peer closed";
  EXPECT_EQ(TcpState(), static_cast<UINT32>(Tcp4StateEstablished));

  ASSERT_EQ(CloseTcp(Instance), EFI_SUCCESS);
  EXPECT_EQ(Instance->State, HttpStateTcpClosed);
  EXPECT_NE(TcpState(), static_cast<UINT32>(Tcp4StateEstablished));
  // The second close finds no connection and must still succeed and leave the state at closed, so
  // callers need not track whether one was open.
  ASSERT_EQ(CloseTcp(Instance), EFI_SUCCESS) << "closing an unconnected instance";
  EXPECT_EQ(Instance->State, HttpStateTcpClosed);

  // A closed child is reset before it is configured again.
  ReleaseTransmitEvent();
  ASSERT_EQ(ConfigureFor(Listener), EFI_SUCCESS);
  EXPECT_EQ(Instance->State, HttpStateTcpConfigured);
  ASSERT_EQ(ConnectServer(), EFI_SUCCESS);
  EXPECT_GE(Listener.Accept(), 0);
}

// Bool() runs the test with false and with true; true is IPv6. The lambda turns the value into the
// suffix of the test name, Tcp4 or Tcp6.
INSTANTIATE_TEST_SUITE_P(BothFamilies, TcpSessionFamilyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &Info) {
                           return Info.param ? "Tcp6" : "Tcp4";
                         });

TEST_F(TcpSessionTest, ConnectServerOfTheOtherFamilyIsNotReady) {
  ASSERT_EQ(ConfigureLoopback(Instance, false), EFI_SUCCESS);
  LoopbackListener Listener(false);
  ASSERT_EQ(ConfigureFor(Listener), EFI_SUCCESS);
  // ConnectServer6 is called directly, because the fixture's ConnectServer would pick the Tcp4
  // function for this instance.
  EXPECT_EQ(ConnectServer6(Instance), EFI_NOT_READY);
}

TEST_F(TcpSessionTest, ConfiguringAConnectedChildPassesThroughReset) {
  ASSERT_EQ(ConfigureLoopback(Instance, false), EFI_SUCCESS);
  LoopbackListener Listener(false);
  ASSERT_EQ(ConfigureFor(Listener), EFI_SUCCESS);
  ASSERT_EQ(ConnectServer4(Instance), EFI_SUCCESS);
  // There is no CloseTcp before the next ConfigureFor, unlike in the family test, so the
  // configuration itself has to drop the live connection. Just the event is released, as
  // ConfigureFor makes a new one.
  ReleaseTransmitEvent();
  ASSERT_EQ(ConfigureFor(Listener), EFI_SUCCESS);
  EXPECT_EQ(Instance->State, HttpStateTcpConfigured);
  EXPECT_NE(TcpState(), static_cast<UINT32>(Tcp4StateEstablished)) << "the old connection went";
}

// A reset while tokens are queued: each caller token whose completion was not yet reported ends
// as aborted, and every envelope with its events is released.
TEST_F(TcpSessionTest, ResetReleasesQueuedEnvelopesAndAbortsTheirTokens) {
  ASSERT_EQ(ConfigureLoopback(Instance, false), EFI_SUCCESS);
  // The three cases are a request still being sent, a request already sent, and a waiting
  // response. TransmitDone marks a token whose completion the caller has already been told of, so
  // the second must come through the reset untouched.
  struct Queued {
    EFI_HTTP_TOKEN Token{};
    bool Request;
    bool TransmitDone;
  } Cases[] = {{{}, true, false}, {{}, true, true}, {{}, false, false}};
  for (Queued &Q : Cases) {
    ASSERT_EQ(gBS->CreateEvent(0, 0, nullptr, nullptr, &Q.Token.Event), EFI_SUCCESS);
    // Starting from success makes the outcome readable: EFI_ABORTED can come from the reset alone,
    // and the sent request must keep this value.
    Q.Token.Status = EFI_SUCCESS;
    // Allocated from the pool, unlike the fixture's own envelope, because the reset takes over
    // these envelopes and frees them.
    auto *E = static_cast<TokenEnvelope *>(AllocateZeroPool(sizeof(TokenEnvelope)));
    ASSERT_NE(E, nullptr);
    E->Instance = Instance;
    E->HttpToken = &Q.Token;
    E->TransmitDone = Q.TransmitDone;
    // Only the unsent request gets a transmit event, so the reset meets envelopes both with and
    // without one.
    if (Q.Request && !Q.TransmitDone) ASSERT_EQ(CreateTransmitToken(E), EFI_SUCCESS);
    ASSERT_EQ(
        TokenMapInsertTail(Q.Request ? &Instance->PendingRequests : &Instance->PendingResponses,
                           &Q.Token, E),
        EFI_SUCCESS);
  }
  // Configure with null data is the reset; it has to empty both maps.
  ASSERT_EQ(Instance->Http.Configure(&Instance->Http, nullptr), EFI_SUCCESS);
  for (Queued &Q : Cases) {
    // CheckEvent succeeds for a signalled event and clears it, so the result is kept in a
    // variable. The caller's events are not released by the reset and are closed below.
    bool Signalled = gBS->CheckEvent(Q.Token.Event) == EFI_SUCCESS;
    EXPECT_EQ(Signalled, !Q.TransmitDone);
    EXPECT_EQ(Q.Token.Status, Q.TransmitDone ? EFI_SUCCESS : EFI_ABORTED);
    gBS->CloseEvent(Q.Token.Event);
  }
  EXPECT_EQ(Instance->PendingRequests.Count, 0u);
  EXPECT_EQ(Instance->PendingResponses.Count, 0u);
  // The fixture's pool check proves the envelopes were freed.
}

// The same fixture with the settings service left out, so a TCP configuration finds no stored
// buffer size.
class TcpSessionWithoutSettingsTest : public TcpSessionTest {
 protected:
  host::services::Options ServiceOptions() override {
    host::services::Options Options;
    Options.Settings = false;
    return Options;
  }
};

// Without the service the configuration must still succeed, with 2097152 bytes (2 MiB) each way,
// the size the Tcp4 test reads back when no setting was changed.
TEST_F(TcpSessionWithoutSettingsTest, BufferSizesFallBackToTheDefault) {
  ASSERT_EQ(ConfigureLoopback(Instance, false), EFI_SUCCESS);
  LoopbackListener Listener(false);
  ASSERT_EQ(ConfigureFor(Listener), EFI_SUCCESS);
  EXPECT_EQ(Instance->Tcp4Option.ReceiveBufferSize, 2097152u);
  EXPECT_EQ(Instance->Tcp4Option.SendBufferSize, 2097152u);
}

}  // namespace
}  // namespace quilvane::test
