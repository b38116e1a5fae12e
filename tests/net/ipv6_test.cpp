// QuilvaneNet over IPv6: a manual address under the manual policy, TCP6 to a peer found by
// neighbour discovery, DNS6 answers, and the configuration as IP6 config reports it.
#include <cstring>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "tests/net/net_fixture.h"

namespace quilvane::test {
namespace {

// Checks the IPv6 side of the network against the simulated peer: a TCP6 exchange, a DNS6 lookup,
// and the settings as the IP6 config protocol stores and reports them. Ipv6Test starts under the
// automatic policy without a usable address, and UseManualAddress sets fd00:9::2/64 where a test
// needs one. Ipv6AutomaticTest lets router advertisements supply the address instead. The
// asynchronous calls share one pattern: put a Signal's event in a token, start the call, and poll
// until Done, after which the token holds the result.
constexpr uint8_t kOwn6[16] = {0xfd, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

class Ipv6Test : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    Ip6Config = Protocol<EFI_IP6_CONFIG_PROTOCOL>(Controller, &gEfiIp6ConfigProtocolGuid);
    ASSERT_NE(Ip6Config, nullptr);
  }

  void UseManualAddress() {
    // Under the automatic policy the address below would be refused with EFI_WRITE_PROTECTED, so
    // the policy has to change first.
    EFI_IP6_CONFIG_POLICY Policy = Ip6ConfigPolicyManual;
    ASSERT_EQ(Ip6Config->SetData(Ip6Config, Ip6ConfigDataTypePolicy, sizeof(Policy), &Policy),
              EFI_SUCCESS);
    EFI_IP6_CONFIG_MANUAL_ADDRESS Manual = {};
    std::memcpy(Manual.Address.Addr, kOwn6, 16);
    Manual.PrefixLength = 64;
    ASSERT_EQ(
        Ip6Config->SetData(Ip6Config, Ip6ConfigDataTypeManualAddress, sizeof(Manual), &Manual),
        EFI_SUCCESS);
  }

  // A child of the TCP6 service, configured for port 80 of the peer's IPv6 address.
  EFI_STATUS OpenTcp6(EFI_TCP6_PROTOCOL **Tcp) {
    auto *Binding =
        Protocol<EFI_SERVICE_BINDING_PROTOCOL>(Controller, &gEfiTcp6ServiceBindingProtocolGuid);
    if (Binding == nullptr) return EFI_NOT_FOUND;
    // The handle is kept in the fixture from the moment the child exists, so TearDown destroys it
    // even when Configure fails further down.
    EFI_STATUS Status = Binding->CreateChild(Binding, &Tcp6Child);
    if (EFI_ERROR(Status)) return Status;
    *Tcp = Protocol<EFI_TCP6_PROTOCOL>(Tcp6Child, &gEfiTcp6ProtocolGuid);
    // The station address and port stay zero, which leaves the choice to the stack; with no usable
    // address to choose, Configure returns EFI_NO_MAPPING.
    EFI_TCP6_CONFIG_DATA Config = {};
    Config.HopLimit = 64;
    std::memcpy(Config.AccessPoint.RemoteAddress.Addr, LinkPeer::kAddress6, 16);
    Config.AccessPoint.RemotePort = 80;
    Config.AccessPoint.ActiveFlag = TRUE;
    return (*Tcp)->Configure(*Tcp, &Config);
  }

  void TearDown() override {
    if (Tcp6Child != nullptr) {
      auto *Binding =
          Protocol<EFI_SERVICE_BINDING_PROTOCOL>(Controller, &gEfiTcp6ServiceBindingProtocolGuid);
      // Done before NetTest::TearDown, while the service that made the child is still installed.
      EXPECT_EQ(Binding->DestroyChild(Binding, Tcp6Child), EFI_SUCCESS);
    }
    NetTest::TearDown();
  }

  EFI_IP6_CONFIG_PROTOCOL *Ip6Config = nullptr;
  EFI_HANDLE Tcp6Child = nullptr;
};

TEST_F(Ipv6Test, Tcp6ReachesAPeerFoundByNeighbourDiscovery) {
  EFI_TCP6_PROTOCOL *Tcp = nullptr;
  // Only a tentative link-local address so far: nothing to connect from.
  ASSERT_EQ(OpenTcp6(&Tcp), EFI_NO_MAPPING);
  // The manual address can be used as soon as it is set, without a wait for duplicate detection,
  // so Configure follows at once.
  UseManualAddress();
  EFI_TCP6_CONFIG_DATA Config = {};
  Config.HopLimit = 64;
  std::memcpy(Config.AccessPoint.RemoteAddress.Addr, LinkPeer::kAddress6, 16);
  Config.AccessPoint.RemotePort = 80;
  Config.AccessPoint.ActiveFlag = TRUE;
  // The earlier failure left the child alive and unconfigured, so the same instance is simply
  // configured again.
  ASSERT_EQ(Tcp->Configure(Tcp, &Config), EFI_SUCCESS);
  Poll = [&] {
    Tcp->Poll(Tcp);
    gBS->Stall(100);
  };
  // The receive loop has to join the two pieces, 3 + 6 bytes, into the nine it expects.
  Peer.Reply = {"six", " bytes"};

  EFI_TCP6_CONNECTION_TOKEN Connect = {};
  Signal *Connected = NewSignal();
  Connect.CompletionToken.Event = Connected->Event;
  ASSERT_EQ(Tcp->Connect(Tcp, &Connect), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil([&] { return Connected->Done; }));
  ASSERT_EQ(Connect.CompletionToken.Status, EFI_SUCCESS);

  char Ask[] = "ask";
  // Push is set and urgent is not. The total of 3 equals the single fragment's length, which
  // leaves out the terminating zero of Ask.
  EFI_TCP6_TRANSMIT_DATA Tx = {TRUE, FALSE, 3, 1, {{3, Ask}}};
  EFI_TCP6_IO_TOKEN Send = {};
  Signal *Sent = NewSignal();
  Send.CompletionToken.Event = Sent->Event;
  Send.Packet.TxData = &Tx;
  ASSERT_EQ(Tcp->Transmit(Tcp, &Send), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil([&] { return Sent->Done; }));

  std::string Got;
  EFI_STATUS Status = EFI_SUCCESS;
  while (Status == EFI_SUCCESS) {
    char Buffer[32];
    EFI_TCP6_RECEIVE_DATA Rx = {FALSE, sizeof(Buffer), 1, {{sizeof(Buffer), Buffer}}};
    EFI_TCP6_IO_TOKEN Receive = {};
    Signal *Received = NewSignal();
    Receive.CompletionToken.Event = Received->Event;
    Receive.Packet.RxData = &Rx;
    Status = Tcp->Receive(Tcp, &Receive);
    // The end of the stream may be returned by Receive itself or arrive as the token's status;
    // either way the loop ends with it in Status.
    if (EFI_ERROR(Status)) break;
    ASSERT_TRUE(PollUntil([&] { return Received->Done; }));
    Status = Receive.CompletionToken.Status;
    // DataLength went in as the 32 bytes of room and came back as the count received, so only that
    // much of Buffer is valid.
    if (Status == EFI_SUCCESS) Got.append(Buffer, Rx.DataLength);
  }
  EXPECT_EQ(Status, EFI_CONNECTION_FIN);
  EXPECT_EQ(Got, "six bytes");
  EXPECT_EQ(Peer.Received, "ask");

  EFI_TCP6_CONNECTION_STATE State = Tcp6StateClosed;
  EFI_TCP6_CONFIG_DATA Mode = {};
  ASSERT_EQ(Tcp->GetModeData(Tcp, &State, &Mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  // The peer has closed its direction and this side has not, which TCP calls CloseWait.
  EXPECT_EQ(State, Tcp6StateCloseWait);
  // Config left the station address zero; the mode data shows the address the stack picked for it.
  EXPECT_EQ(std::memcmp(Mode.AccessPoint.StationAddress.Addr, kOwn6, 16), 0);
}

TEST_F(Ipv6Test, Dns6AnswersWithTheAddressOfTheName) {
  UseStaticAddress();  // the server is reached over IPv4; the question is for IPv6
  EFI_IPv4_ADDRESS Server = {{10, 9, 0, 1}};
  ASSERT_EQ(Ip4Config->SetData(Ip4Config, Ip4Config2DataTypeDnsServer, sizeof(Server), &Server),
            EFI_SUCCESS);
  const std::vector<uint8_t> Want = {0xfd, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  Peer.Names6["six.test"] = Want;
  auto *Binding =
      Protocol<EFI_SERVICE_BINDING_PROTOCOL>(Controller, &gEfiDns6ServiceBindingProtocolGuid);
  ASSERT_NE(Binding, nullptr);
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
  auto *Dns = Protocol<EFI_DNS6_PROTOCOL>(Child, &gEfiDns6ProtocolGuid);
  // The zeroed configuration lists no servers, so the child falls back on the one set through
  // Ip4Config above.
  EFI_DNS6_CONFIG_DATA Config = {};
  ASSERT_EQ(Dns->Configure(Dns, &Config), EFI_SUCCESS);
  Poll = [&] {
    Dns->Poll(Dns);
    gBS->Stall(100);
  };
  EFI_DNS6_COMPLETION_TOKEN Token = {};
  Signal *Done = NewSignal();
  Token.Event = Done->Event;
  ASSERT_EQ(Dns->HostNameToIp(Dns, const_cast<CHAR16 *>(u"six.test"), &Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil([&] { return Done->Done; }));
  ASSERT_EQ(Token.Status, EFI_SUCCESS);
  ASSERT_EQ(Token.RspData.H2AData->IpCount, 1u);
  EXPECT_EQ(std::memcmp(Token.RspData.H2AData->IpList[0].Addr, Want.data(), 16), 0);
  // The list is a block of its own and goes before the structure that holds its pointer.
  gBS->FreePool(Token.RspData.H2AData->IpList);
  gBS->FreePool(Token.RspData.H2AData);
  // This handle is local to the test and TearDown knows only Tcp6Child, so it is destroyed here.
  EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
}

TEST_F(Ipv6Test, TheConfigurationReportsItsAddressesAndServers) {
  EFI_IP6_CONFIG_MANUAL_ADDRESS Manual = {};
  std::memcpy(Manual.Address.Addr, kOwn6, 16);
  EXPECT_EQ(Ip6Config->SetData(Ip6Config, Ip6ConfigDataTypeManualAddress, sizeof(Manual), &Manual),
            EFI_WRITE_PROTECTED)
      << "the policy is automatic";
  UseManualAddress();
  // Size 0 asks for the length alone; the second call then fills a buffer of exactly that length.
  UINTN Size = 0;
  ASSERT_EQ(Ip6Config->GetData(Ip6Config, Ip6ConfigDataTypeInterfaceInfo, &Size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> Data(Size);
  ASSERT_EQ(Ip6Config->GetData(Ip6Config, Ip6ConfigDataTypeInterfaceInfo, &Size, Data.data()),
            EFI_SUCCESS);
  // AddressInfo points back into Data, right behind the fixed part, so Info can be used only while
  // Data lives.
  auto *Info = reinterpret_cast<EFI_IP6_CONFIG_INTERFACE_INFO *>(Data.data());
  // The link-local address is still tentative (its duplicate detection takes a second).
  ASSERT_EQ(Info->AddressInfoCount, 1u);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(Info->AddressInfo), Data.data() + sizeof(*Info));
  EXPECT_EQ(std::memcmp(Info->AddressInfo[0].Address.Addr, kOwn6, 16), 0);
  EXPECT_EQ(Info->AddressInfo[0].PrefixLength, 64);

  // Size still holds the length of the interface information. No server has been set, so the
  // answer is EFI_NOT_FOUND and not a length.
  Size = 0;
  EXPECT_EQ(Ip6Config->GetData(Ip6Config, Ip6ConfigDataTypeDnsServer, &Size, nullptr),
            EFI_NOT_FOUND);
  EFI_IPv6_ADDRESS Server = {};
  std::memcpy(Server.Addr, LinkPeer::kAddress6, 16);
  ASSERT_EQ(Ip6Config->SetData(Ip6Config, Ip6ConfigDataTypeDnsServer, sizeof(Server), &Server),
            EFI_SUCCESS);
  EFI_IPv6_ADDRESS Got = {};
  Size = sizeof(Got);
  ASSERT_EQ(Ip6Config->GetData(Ip6Config, Ip6ConfigDataTypeDnsServer, &Size, &Got), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Got.Addr, LinkPeer::kAddress6, 16), 0);
  // The data has the size of one address and the policy is manual, so the refusal is for the type
  // itself.
  EXPECT_EQ(Ip6Config->SetData(Ip6Config, Ip6ConfigDataTypeGateway, sizeof(Server), &Server),
            EFI_UNSUPPORTED);
}

// Router advertisements: an address from their prefix once the link-local one is usable, and
// the DNS server their RDNSS option names. Two duplicate detections take about two seconds.
class Ipv6AutomaticTest : public Ipv6Test {
 protected:
  // Set before SetUp connects the network, so that the first router solicitation already finds the
  // peer answering.
  Ipv6AutomaticTest() { Peer.AnswerRouterSolicitations = true; }
};

TEST_F(Ipv6AutomaticTest, RouterAdvertisementsGiveAnAddressAndADnsServer) {
  Signal *Changed = NewSignal();
  ASSERT_EQ(
      Ip6Config->RegisterDataNotify(Ip6Config, Ip6ConfigDataTypeInterfaceInfo, Changed->Event),
      EFI_SUCCESS);
  // Counts the reported addresses whose first 8 bytes, the /64 prefix, equal the peer's; a
  // link-local address has another prefix and is left out. A failed call counts as 0, so the wait
  // below just tries again.
  auto PrefixedAddresses = [&] {
    UINTN Size = 0;
    if (Ip6Config->GetData(Ip6Config, Ip6ConfigDataTypeInterfaceInfo, &Size, nullptr) !=
        EFI_BUFFER_TOO_SMALL) {
      return 0;
    }
    std::vector<uint8_t> Data(Size);
    if (EFI_ERROR(
            Ip6Config->GetData(Ip6Config, Ip6ConfigDataTypeInterfaceInfo, &Size, Data.data()))) {
      return 0;
    }
    auto *Info = reinterpret_cast<EFI_IP6_CONFIG_INTERFACE_INFO *>(Data.data());
    int Count = 0;
    for (UINT32 I = 0; I < Info->AddressInfoCount; I++) {
      Count += std::memcmp(Info->AddressInfo[I].Address.Addr, LinkPeer::kAddress6, 8) == 0;
    }
    return Count;
  };
  ASSERT_TRUE(PollUntil([&] { return PrefixedAddresses() == 1; }, 60000));
  // The event was registered before the address appeared, so it must have fired by now without
  // further polling.
  EXPECT_TRUE(Changed->Done);
  EFI_IPv6_ADDRESS Server = {};
  // There is room for one address, so more than one server would end in EFI_BUFFER_TOO_SMALL.
  UINTN Size = sizeof(Server);
  ASSERT_EQ(Ip6Config->GetData(Ip6Config, Ip6ConfigDataTypeDnsServer, &Size, &Server), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Server.Addr, LinkPeer::kAddress6, 16), 0);
  EXPECT_EQ(
      Ip6Config->UnregisterDataNotify(Ip6Config, Ip6ConfigDataTypeInterfaceInfo, Changed->Event),
      EFI_SUCCESS);
}

}  // namespace
}  // namespace quilvane::test
