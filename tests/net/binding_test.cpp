// QuilvaneNet as a driver: a start that runs out of pool at any of its allocations gives back
// all it took and leaves the network as it found it; a child that cannot be made leaves nothing.
#include "platform/guids.h"
#include "tests/net/net_fixture.h"

namespace quilvane::test {
namespace {

class BindingTest : public NetTest {};

TEST_F(BindingTest, EveryFailedAllocationOfTheStartLeavesTheNetworkAsFound) {
  ASSERT_EQ(gBS->DisconnectController(Controller, Image, nullptr), EFI_SUCCESS);
  const uint64_t Blocks = HostPool().OutstandingCount();
  const size_t Protocols = Host().ProtocolCount();
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  uint64_t N = 1;
  for (; N < 50 && EFI_ERROR(Status); N++) {
    HostPool().FailNthAllocation(N);
    Status = gBS->ConnectController(Controller, nullptr, nullptr, TRUE);
    HostPool().FailNthAllocation(0);
    if (EFI_ERROR(Status)) {
      EXPECT_EQ(HostPool().OutstandingCount(), Blocks) << "allocation " << N;
      EXPECT_EQ(Host().ProtocolCount(), Protocols) << "allocation " << N;
      EXPECT_EQ(Snp->Mode.State, EfiSimpleNetworkStopped) << "allocation " << N;
    }
  }
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_GT(N, 3u) << "the start makes a few allocations, each of which was failed";
  EXPECT_EQ(Snp->Mode.State, EfiSimpleNetworkInitialized);
}

TEST_F(BindingTest, AChildThatCannotBeMadeLeavesNothing) {
  EFI_GUID *Bindings[] = {&gEfiTcp4ServiceBindingProtocolGuid, &gEfiDns4ServiceBindingProtocolGuid};
  for (EFI_GUID *Guid : Bindings) {
    auto *Binding = Protocol<EFI_SERVICE_BINDING_PROTOCOL>(Controller, Guid);
    ASSERT_NE(Binding, nullptr);
    const uint64_t Blocks = HostPool().OutstandingCount();
    EFI_HANDLE Child = nullptr;
    HostPool().FailNthAllocation(1);
    EXPECT_EQ(Binding->CreateChild(Binding, &Child), EFI_OUT_OF_RESOURCES);
    HostPool().FailNthAllocation(0);
    EXPECT_EQ(Child, nullptr);
    EXPECT_EQ(HostPool().OutstandingCount(), Blocks);
    EXPECT_EQ(Binding->DestroyChild(Binding, Controller), EFI_UNSUPPORTED) << "not a child";
  }
}

}  // namespace
}  // namespace quilvane::test
