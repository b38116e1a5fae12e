/*
 * Sets up the network driver over a FakeSnp and LinkPeer for each test and checks afterwards that
 * it has cleaned up. SetUp installs the network protocol and a loaded image, starts the driver and
 * connects it; TearDown undoes this in reverse. In between, Poll gives the stack a turn and
 * PollUntil repeats it until a condition holds, often one set through a Signal.
 */
#include "tests/net/net_fixture.h"

#include "platform/guids.h"
#include "platform/snp.h"

namespace net {
EFI_STATUS StartDriver(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}

namespace quilvane::test {

namespace {

VOID EFIAPI SetDone(EFI_EVENT, VOID *Context) { static_cast<Signal *>(Context)->Done = true; }

}  // namespace

void NetTest::SetUp() {
  HostTest::SetUp();
  gBS = Host().BootServices();
  Snp = std::make_unique<FakeSnp>(Peer);
  ASSERT_EQ(gBS->InstallProtocolInterface(&Controller, &gEfiSimpleNetworkProtocolGuid,
                                          EFI_NATIVE_INTERFACE, Snp->Protocol()),
            EFI_SUCCESS);
  // Must be installed before the driver starts. Loaded belongs to the fixture, so an Unload entry
  // set through the protocol is what TearDown calls.
  Loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Loaded.SystemTable = Host().SystemTable();
  ASSERT_EQ(gBS->InstallProtocolInterface(&Image, &gEfiLoadedImageProtocolGuid,
                                          EFI_NATIVE_INTERFACE, &Loaded),
            EFI_SUCCESS);
  ASSERT_EQ(net::StartDriver(Image, Host().SystemTable()), EFI_SUCCESS);
  // TRUE connects recursively, so drivers are also bound to the child handles that appear.
  ASSERT_EQ(gBS->ConnectController(Controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  Ip4Config = Protocol<EFI_IP4_CONFIG2_PROTOCOL>(Controller, &gEfiIp4Config2ProtocolGuid);
  ASSERT_NE(Ip4Config, nullptr);
  // Any member that runs the stack will do: GetData enters it, and the timer runs it.
  Poll = [this] {
    UINTN Size = 0;
    Ip4Config->GetData(Ip4Config, Ip4Config2DataTypeDnsServer, &Size, nullptr);
    gBS->Stall(100);
  };
}

void NetTest::TearDown() {
  // Unloading comes first, while the protocols the driver uses are still installed.
  if (Loaded.Unload != nullptr) EXPECT_EQ(Loaded.Unload(Image), EFI_SUCCESS);
  // Events are closed before their Signals are freed, because SetDone writes through that pointer.
  for (auto &S : Signals_) gBS->CloseEvent(S->Event);
  Signals_.clear();
  EXPECT_EQ(Snp->Mode.State, EfiSimpleNetworkStopped) << "the network is left as it was found";
  gBS->UninstallProtocolInterface(Image, &gEfiLoadedImageProtocolGuid, &Loaded);
  gBS->UninstallProtocolInterface(Controller, &gEfiSimpleNetworkProtocolGuid, Snp->Protocol());
  EXPECT_EQ(Host().ProtocolCount(), 0u) << "protocols left installed";
  HostTest::TearDown();
}

void NetTest::UseStaticAddress() {
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  ASSERT_EQ(Ip4Config->SetData(Ip4Config, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy),
            EFI_SUCCESS);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {{{10, 9, 0, 2}}, {{255, 255, 255, 0}}};
  ASSERT_EQ(Ip4Config->SetData(Ip4Config, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual),
            EFI_SUCCESS);
}

// Checks before each poll and once after the last: a Limit of 3 allows 3 polls and 4 checks, and 0
// just tests the condition.
bool NetTest::PollUntil(const std::function<bool()> &Done, int Limit) {
  for (int I = 0; I < Limit; I++) {
    if (Done()) return true;
    Poll();
  }
  return Done();
}

// The event keeps the Signal's address, so each one is allocated separately and does not move when
// the list grows. The pointer is valid until TearDown.
Signal *NetTest::NewSignal() {
  auto S = std::make_unique<Signal>();
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SetDone, S.get(), &S->Event),
            EFI_SUCCESS);
  Signals_.push_back(std::move(S));
  return Signals_.back().get();
}

}  // namespace quilvane::test
