// QuilvaneNet's IPv4 configuration: DHCP by default (address, router and DNS servers from the
// server's answer, and a notification when the address comes), static settings by policy.
#include <cstring>
#include <vector>

#include "platform/guids.h"
#include "tests/net/net_fixture.h"

namespace quilvane::test {
namespace {

// Checks how IPv4 settings are read, written and watched through the IP4 config protocol, once
// filled in by DHCP and once by hand. Get fetches a value of unknown size in two calls, and Info
// builds on it. The fixtures differ in whether the peer answers DHCP, which is decided before the
// network starts. The static test depends on its order: first what the DHCP policy refuses, then
// UseStaticAddress, then the values set by hand.
class Ip4ConfigTest : public NetTest {
 protected:
  std::vector<uint8_t> Get(EFI_IP4_CONFIG2_DATA_TYPE Type, EFI_STATUS *Status) {
    // With size 0 an existing value gives EFI_BUFFER_TOO_SMALL and its length. Any other status,
    // such as EFI_NOT_FOUND for a value not set, is itself the answer and comes back with an empty
    // vector.
    UINTN Size = 0;
    *Status = Ip4Config->GetData(Ip4Config, Type, &Size, nullptr);
    if (*Status != EFI_BUFFER_TOO_SMALL) return {};
    std::vector<uint8_t> Data(Size);
    *Status = Ip4Config->GetData(Ip4Config, Type, &Size, Data.data());
    return Data;
  }

  EFI_IP4_CONFIG2_INTERFACE_INFO Info() {
    EFI_STATUS Status;
    std::vector<uint8_t> Data = Get(Ip4Config2DataTypeInterfaceInfo, &Status);
    EFI_IP4_CONFIG2_INTERFACE_INFO I = {};
    EXPECT_EQ(Status, EFI_SUCCESS);
    // Only the fixed part is copied. RouteTable still points into Data, which is gone after the
    // return, so callers may use RouteTableSize but not follow the pointer.
    if (Status == EFI_SUCCESS) std::memcpy(&I, Data.data(), sizeof(I));
    return I;
  }

  static bool Same(const EFI_IPv4_ADDRESS &A, const uint8_t *B) {
    return std::memcmp(A.Addr, B, 4) == 0;
  }
};

// DHCP starts with the connection: the server is on the link before it.
class Ip4DhcpTest : public Ip4ConfigTest {
 protected:
  Ip4DhcpTest() { Peer.AnswerDhcp = true; }
};

TEST_F(Ip4DhcpTest, GivesTheAddressTheRouterAndTheDnsServer) {
  Signal *Changed = NewSignal();
  ASSERT_EQ(
      Ip4Config->RegisterDataNotify(Ip4Config, Ip4Config2DataTypeInterfaceInfo, Changed->Event),
      EFI_SUCCESS);
  // The same event cannot be registered twice for one type; the first registration stays in force,
  // as the wait below relies on it.
  EXPECT_EQ(
      Ip4Config->RegisterDataNotify(Ip4Config, Ip4Config2DataTypeInterfaceInfo, Changed->Event),
      EFI_ACCESS_DENIED);
  ASSERT_TRUE(PollUntil([&] { return Changed->Done; }));
  EFI_IP4_CONFIG2_INTERFACE_INFO I = Info();
  EXPECT_TRUE(Same(I.StationAddress, LinkPeer::kOffer));
  const uint8_t Mask[4] = {255, 255, 255, 0};
  EXPECT_TRUE(Same(I.SubnetMask, Mask));
  EXPECT_EQ(I.HwAddressSize, 6u);
  EXPECT_EQ(std::memcmp(I.HwAddress.Addr, Snp->Mode.CurrentAddress.Addr, 6), 0);
  ASSERT_EQ(I.RouteTableSize, 2u);

  EFI_STATUS Status;
  // Read again into a vector that outlives the checks, because the routes lie in the same buffer,
  // right behind the fixed part.
  std::vector<uint8_t> Info = Get(Ip4Config2DataTypeInterfaceInfo, &Status);
  auto *Routes = reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Info.data())->RouteTable;
  ASSERT_EQ(reinterpret_cast<uint8_t *>(Routes), Info.data() + sizeof(I))
      << "in the caller's buffer";
  EXPECT_TRUE(Same(Routes[1].GatewayAddress, LinkPeer::kAddress));

  std::vector<uint8_t> Servers = Get(Ip4Config2DataTypeDnsServer, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  ASSERT_EQ(Servers.size(), 4u);
  EXPECT_EQ(std::memcmp(Servers.data(), LinkPeer::kAddress, 4), 0);
  std::vector<uint8_t> Gateway = Get(Ip4Config2DataTypeGateway, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Gateway.data(), LinkPeer::kAddress, 4), 0);
  EXPECT_EQ(Peer.DhcpRequests, 1);
  EXPECT_EQ(
      Ip4Config->UnregisterDataNotify(Ip4Config, Ip4Config2DataTypeInterfaceInfo, Changed->Event),
      EFI_SUCCESS);
}

TEST_F(Ip4ConfigTest, StaticSettingsAreTakenOnlyUnderTheStaticPolicy) {
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {{{10, 9, 0, 2}}, {{255, 255, 255, 0}}};
  EXPECT_EQ(Ip4Config->SetData(Ip4Config, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual),
            EFI_WRITE_PROTECTED);
  EFI_STATUS Status;
  std::vector<uint8_t> Policy = Get(Ip4Config2DataTypePolicy, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(*reinterpret_cast<EFI_IP4_CONFIG2_POLICY *>(Policy.data()), Ip4Config2PolicyDhcp);
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer, &Status).size(), 0u);
  EXPECT_EQ(Status, EFI_NOT_FOUND) << "no server before DHCP answered";

  UseStaticAddress();
  const uint8_t Own[4] = {10, 9, 0, 2};
  EXPECT_TRUE(Same(Info().StationAddress, Own));
  EFI_IPv4_ADDRESS Gateway = {{10, 9, 0, 1}};
  ASSERT_EQ(Ip4Config->SetData(Ip4Config, Ip4Config2DataTypeGateway, sizeof(Gateway), &Gateway),
            EFI_SUCCESS);
  EFI_IPv4_ADDRESS Dns = {{10, 9, 0, 3}};
  ASSERT_EQ(Ip4Config->SetData(Ip4Config, Ip4Config2DataTypeDnsServer, sizeof(Dns), &Dns),
            EFI_SUCCESS);
  std::vector<uint8_t> Servers = Get(Ip4Config2DataTypeDnsServer, &Status);
  ASSERT_EQ(Servers.size(), 4u);
  EXPECT_EQ(Servers[3], 3);
  EXPECT_EQ(Info().RouteTableSize, 2u);

  // One byte short of an IPv4 address: the call fails and raises Small from 3 to the 4 it needs.
  UINTN Small = 3;
  UINT8 Buffer[3];
  EXPECT_EQ(Ip4Config->GetData(Ip4Config, Ip4Config2DataTypeDnsServer, &Small, Buffer),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Small, 4u);
  // This call is refused for its type and the next for its size, since 3 bytes are no whole
  // address, so the contents of Buffer play no part.
  EXPECT_EQ(Ip4Config->SetData(Ip4Config, Ip4Config2DataTypeInterfaceInfo, 4, Buffer),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(Ip4Config->SetData(Ip4Config, Ip4Config2DataTypeGateway, 3, Buffer),
            EFI_BAD_BUFFER_SIZE);
}

}  // namespace
}  // namespace quilvane::test
