// Configure and GetModeData of an HTTP child: argument checks in their order, what is stored
// and reported, reset in any state, and a failed set-up leaving nothing behind.
#include <gtest/gtest.h>

#include <cstring>

#include "common/http_instance.h"
#include "common/token_envelope.h"
#include "driver/driver.h"
#include "tests/support/driver_fixture.h"

namespace quilvane::test {
namespace {

// Drives one HTTP child through its protocol table, then looks into the instance record behind it,
// so that both the returned status and the stored state are checked. SetUp loads the driver,
// connects the network and creates the child in that order, as each step needs the one before.
// Http points into Instance, so neither may be used after the child is destroyed. At rest two TCP
// children are live, one per IP version for the service; a configured instance adds one of its
// own.
class InstanceConfigTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
    ASSERT_EQ(ConnectNetwork(), EFI_SUCCESS);
    Instance = CreateHttpChild();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use Instance and
    // Http without a null check.
    ASSERT_NE(Instance, nullptr);
    Http = &Instance->Http;
  }

  HttpInstance *Instance = nullptr;
  EFI_HTTP_PROTOCOL *Http = nullptr;
};

TEST_F(InstanceConfigTest, GetModeDataChecksArgumentsBeforeState) {
  EFI_HTTPv4_ACCESS_POINT Node{};
  EFI_HTTP_CONFIG_DATA Data{};
  EXPECT_EQ(Http->GetModeData(nullptr, &Data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Http->GetModeData(Http, nullptr), EFI_INVALID_PARAMETER);
  // The instance is unconfigured here too, yet the missing storage is what gets reported:
  // EFI_NOT_STARTED appears only once every argument is valid.
  EXPECT_EQ(Http->GetModeData(Http, &Data), EFI_INVALID_PARAMETER) << "no access point storage";
  Data.AccessPoint.IPv4Node = &Node;
  EXPECT_EQ(Http->GetModeData(Http, &Data), EFI_NOT_STARTED);
}

TEST_F(InstanceConfigTest, ConfigureChecksInOrder) {
  EFI_HTTPv4_ACCESS_POINT Node{};
  Node.UseDefaultAddress = TRUE;
  EFI_HTTP_CONFIG_DATA Data{};
  // Data now has two faults, a bad version and no access point, so the status tells which check
  // runs first.
  Data.HttpVersion = HttpVersionUnsupported;
  EXPECT_EQ(Http->Configure(nullptr, &Data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Http->Configure(Http, &Data), EFI_INVALID_PARAMETER) << "access point before version";
  Data.AccessPoint.IPv4Node = &Node;
  EXPECT_EQ(Http->Configure(Http, &Data), EFI_UNSUPPORTED);
  EXPECT_EQ(Instance->State, HttpStateUnconfigured);

  Data.HttpVersion = HttpVersion11;
  ASSERT_EQ(Http->Configure(Http, &Data), EFI_SUCCESS);
  EXPECT_EQ(Instance->State, HttpStateConfigured);
  EXPECT_NE(Instance->Tcp4Child, nullptr);
  EXPECT_NE(Instance->Tcp4Protocol, nullptr);
  EXPECT_NE(Instance->UrlBuffer, nullptr);

  // A second configuration is refused and changes nothing.
  Data.HttpVersion = HttpVersion10;
  // Version and time-out both differ from the stored 1.1 and 0, so a refused call that had copied
  // either one would show below.
  Data.TimeOutMillisec = 77;
  EXPECT_EQ(Http->Configure(Http, &Data), EFI_ALREADY_STARTED);
  EXPECT_EQ(Instance->HttpVersion, HttpVersion11);
  EXPECT_EQ(Instance->TimeOutMillisec, 0u);
}

TEST_F(InstanceConfigTest, ModeDataReportsWhatWasConfiguredForEachFamily) {
  EFI_HTTPv4_ACCESS_POINT V4{};
  V4.UseDefaultAddress = FALSE;
  V4.LocalAddress = {{127, 0, 0, 1}};
  V4.LocalSubnet = {{255, 0, 0, 0}};
  V4.LocalPort = 4321;
  EFI_HTTP_CONFIG_DATA Data{HttpVersion10, 1234, FALSE, {&V4}};
  ASSERT_EQ(Http->Configure(Http, &Data), EFI_SUCCESS);

  unsigned char Out[32];
  // The filler marks bytes GetModeData did not write. An IPv4 access point takes 1 + 4 + 4 bytes,
  // one of padding and a 2-byte port, 12 in all, so Out[12] must keep it; for IPv6 it is 16 + 2 =
  // 18.
  std::memset(Out, 0xAB, sizeof(Out));
  EFI_HTTP_CONFIG_DATA Got{};
  Got.AccessPoint.IPv4Node = reinterpret_cast<EFI_HTTPv4_ACCESS_POINT *>(Out);
  ASSERT_EQ(Http->GetModeData(Http, &Got), EFI_SUCCESS);
  EXPECT_EQ(Got.HttpVersion, HttpVersion10);
  EXPECT_EQ(Got.TimeOutMillisec, 1234u);
  EXPECT_FALSE(Got.LocalAddressIsIPv6);
  EXPECT_EQ(std::memcmp(Out, &V4, 12), 0);
  EXPECT_EQ(Out[12], 0xAB) << "only 12 bytes for IPv4";

  // Reset, then the other family.
  ASSERT_EQ(Http->Configure(Http, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Instance->State, HttpStateUnconfigured);
  EXPECT_EQ(Instance->Tcp4Child, nullptr);
  // Got still has valid storage, so this status can only come from the reset state.
  EXPECT_EQ(Http->GetModeData(Http, &Got), EFI_NOT_STARTED);

  EFI_HTTPv6_ACCESS_POINT V6{};
  V6.LocalAddress.Addr[15] = 1;
  V6.LocalPort = 8765;
  EFI_HTTP_CONFIG_DATA Data6{HttpVersion11, 5, TRUE, {nullptr}};
  // Brace initialisation reaches only the first member of the union, so the IPv6 pointer is
  // assigned separately.
  Data6.AccessPoint.IPv6Node = &V6;
  ASSERT_EQ(Http->Configure(Http, &Data6), EFI_SUCCESS);
  EXPECT_NE(Instance->Tcp6Child, nullptr);
  EXPECT_EQ(Instance->Tcp4Child, nullptr);
  std::memset(Out, 0xAB, sizeof(Out));
  // Got still holds the address of Out: the two access-point pointers share storage, so it now
  // serves for IPv6.
  ASSERT_EQ(Http->GetModeData(Http, &Got), EFI_SUCCESS);
  EXPECT_TRUE(Got.LocalAddressIsIPv6);
  EXPECT_EQ(std::memcmp(Out, &V6, 18), 0);
  EXPECT_EQ(Out[18], 0xAB) << "only 18 bytes for IPv6";
}

TEST_F(InstanceConfigTest, ResetOfAnUnconfiguredInstanceSucceeds) {
  EXPECT_EQ(Http->Configure(Http, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Instance->State, HttpStateUnconfigured);
  EXPECT_EQ(Http->Configure(Http, nullptr), EFI_SUCCESS);
  ASSERT_EQ(ConfigureLoopback(Instance, true), EFI_SUCCESS);
  // Reset, then destruction: the second clean-up finds nothing to release twice.
  EXPECT_EQ(Http->Configure(Http, nullptr), EFI_SUCCESS);
  EXPECT_EQ(DestroyHttpChild(Instance), EFI_SUCCESS);
  EXPECT_EQ(Net->LiveChildren(), 2u);
}

TEST_F(InstanceConfigTest, FamilyWhoseSideIsNotStartedIsUnsupported) {
  ASSERT_EQ(gBS->DisconnectController(Instance->Service->Tcp6ServiceChild,
                                      gHttpIp6DriverBinding.DriverBindingHandle, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(ConfigureLoopback(Instance, true), EFI_UNSUPPORTED);
  EXPECT_EQ(Instance->State, HttpStateUnconfigured);
  // Works on the same instance only because the refused IPv6 attempt left it unconfigured.
  EXPECT_EQ(ConfigureLoopback(Instance, false), EFI_SUCCESS);
}

TEST_F(InstanceConfigTest, EveryFailedAllocationOfTheSetUpLeavesNoTcpChild) {
  uint64_t Failures = 0;
  // Each round fails one allocation further on, until N is past the last one and the set-up
  // succeeds. With three allocations, rounds 1 to 3 would fail and round 4 would end the loop. The
  // cap stops a set-up that never succeeds.
  for (uint64_t N = 1;; N++) {
    ASSERT_LT(N, 100u);
    HostPool().FailNthAllocation(N);
    EFI_STATUS Status = ConfigureLoopback(Instance, false);
    // Switched off before the checks, so that no later allocation is made to fail.
    HostPool().FailNthAllocation(0);
    if (!EFI_ERROR(Status)) break;
    Failures++;
    EXPECT_EQ(Status, EFI_UNSUPPORTED) << "allocation " << N;
    EXPECT_EQ(Instance->State, HttpStateUnconfigured);
    EXPECT_EQ(Instance->Tcp4Child, nullptr);
    EXPECT_EQ(Instance->UrlBuffer, nullptr);
    EXPECT_EQ(Net->LiveChildren(), 2u) << "allocation " << N;
  }
  // Without this the test would pass even if no allocation had ever been failed.
  EXPECT_GT(Failures, 0u);
  EXPECT_EQ(Instance->State, HttpStateConfigured);
}

}  // namespace
}  // namespace quilvane::test
