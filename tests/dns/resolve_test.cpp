// Host name resolution against a scripted DNS service on the HTTP service's controller, for
// both families: what the DNS child is given, what is taken from its answer, and that nothing of
// a resolution is left behind on any path.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/http_instance.h"
#include "host/net/sim_network.h"
#include "tests/dns/scripted_dns.h"
#include "tests/support/driver_fixture.h"

namespace quilvane::test {
namespace {

// A settings protocol that records the order of its reads; Get has no This, so it is global.
struct RecordingSettings {
  // Static state outlives a test, so SetUp clears it before the driver loads; whatever is read
  // from then on is in the list.
  static inline std::vector<UINTN> Reads;
  static inline std::map<UINTN, UINT32> Values;
  // The number is recorded before the lookup, so a read of an unknown setting is seen too; such a
  // setting reads as 0.
  static UINT32 EFIAPI Get(UINTN Number) {
    Reads.push_back(Number);
    auto It = Values.find(Number);
    return It == Values.end() ? 0 : It->second;
  }
  static EFI_STATUS EFIAPI Set(UINTN, UINT32) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI Reset(UINTN) { return EFI_UNSUPPORTED; }
  PLATFORM_SETTINGS_PROTOCOL Protocol{0, &Set, &Reset, &Get};
};

// Each test runs once per family F. SetUp leaves a loaded driver, a configured HTTP child and a
// ScriptedDns that is not yet on the controller; a test calls InstallDns with its script, then
// Resolve, then reads Seen and Out.
template <typename F>
class ResolveTest : public DriverFixture {
 protected:
  using Address = typename F::Address;
  using Script = typename ScriptedDns<F>::Script;

  host::services::Options ServiceOptions() override {
    host::services::Options O;
    O.Settings = false;  // ours below, which records the reads
    return O;
  }
  std::unique_ptr<host::net::TcpNetwork> MakeNetwork() override {
    return std::make_unique<host::net::SimNetwork>();
  }

  // The settings protocol goes in before LoadDriver, and the HTTP child is made only after
  // ConnectNetwork. A fatal failure in the base returns only from the base, hence the check before
  // going on.
  void SetUp() override {
    DriverFixture::SetUp();
    if (HasFatalFailure()) return;
    RecordingSettings::Reads.clear();
    // Two different values, so that a count and an interval swapped on the way to the child would
    // show.
    RecordingSettings::Values = {{DnsRetryCountSetting, 4}, {DnsRetryIntervalSetting, 2}};
    ASSERT_EQ(gBS->InstallProtocolInterface(&SettingsHandle_, &gPlatformSettingsProtocolGuid,
                                            EFI_NATIVE_INTERFACE, &Settings_.Protocol),
              EFI_SUCCESS);
    ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
    ASSERT_EQ(ConnectNetwork(), EFI_SUCCESS);
    Instance = CreateHttpChild();
    ASSERT_NE(Instance, nullptr);
    ASSERT_EQ(ConfigureLoopback(Instance, F::kIpv6), EFI_SUCCESS);
    Dns = std::make_unique<ScriptedDns<F>>(Host());
  }

  // googletest runs this even when SetUp stopped half way, so the members are tested for null
  // before use.
  void TearDown() override {
    if (Dns) {
      // Counted before the reset, because the destructor of ScriptedDns destroys children still
      // alive and a leak would no longer show.
      EXPECT_EQ(Dns->ChildrenAlive(), 0u) << "a DNS child was left behind";
      Dns.reset();
    }
    if (Instance != nullptr) {
      EXPECT_EQ(Instance->Http.Configure(&Instance->Http, nullptr), EFI_SUCCESS);
      EXPECT_EQ(DestroyHttpChild(Instance), EFI_SUCCESS);
    }
    if (SettingsHandle_ != nullptr) {
      gBS->UninstallProtocolInterface(SettingsHandle_, &gPlatformSettingsProtocolGuid,
                                      &Settings_.Protocol);
    }
    DriverFixture::TearDown();
  }

  void InstallDns(Script S = {}) { ASSERT_EQ(Dns->Install(Net->Controller(), S), EFI_SUCCESS); }

  // Reconfigures the instance with a local address of its own choosing.
  void ConfigureStation(bool UseDefault) {
    // A configured HTTP instance has to be reset with a null configuration before it can take a
    // new one.
    ASSERT_EQ(Instance->Http.Configure(&Instance->Http, nullptr), EFI_SUCCESS);
    EFI_HTTPv4_ACCESS_POINT V4{};
    V4.UseDefaultAddress = UseDefault ? TRUE : FALSE;
    V4.LocalAddress = {{192, 168, 1, 20}};
    V4.LocalSubnet = {{255, 255, 255, 0}};
    EFI_HTTPv6_ACCESS_POINT V6{};
    V6.LocalAddress = Dns6Types::Nth(0x20);
    EFI_HTTP_CONFIG_DATA Config{};
    Config.HttpVersion = HttpVersion11;
    Config.LocalAddressIsIPv6 = F::kIpv6 ? TRUE : FALSE;
    if (F::kIpv6) {
      Config.AccessPoint.IPv6Node = &V6;
    } else {
      Config.AccessPoint.IPv4Node = &V4;
    }
    ASSERT_EQ(Instance->Http.Configure(&Instance->Http, &Config), EFI_SUCCESS);
  }

  EFI_STATUS Resolve(std::u16string Name = u"server.test") {
    Dns->Begin();
    Out = F::Nth(0xEE);
    return F::Resolve(Instance, Name.data(), &Out);
  }

  // The reference points into a vector that the next Begin may reallocate, so it is fetched again
  // after each further Resolve.
  typename ScriptedDns<F>::Seen &Seen() { return Dns->Last(); }

  HttpInstance *Instance = nullptr;
  std::unique_ptr<ScriptedDns<F>> Dns;
  Address Out{};

 private:
  RecordingSettings Settings_;
  EFI_HANDLE SettingsHandle_ = nullptr;
};

using Families = ::testing::Types<Dns4Types, Dns6Types>;
TYPED_TEST_SUITE(ResolveTest, Families);

using Calls = std::vector<std::string>;

TYPED_TEST(ResolveTest, AnswerWithThreeAddressesGivesTheFirst) {
  using F = TypeParam;
  typename TestFixture::Script S;
  S.Addresses = {F::Nth(1), F::Nth(2), F::Nth(3)};
  this->InstallDns(S);
  ASSERT_EQ(this->Resolve(u"Server.Test"), EFI_SUCCESS);
  EXPECT_TRUE(SameAddress(this->Out, F::Nth(1)));
  auto &Seen = this->Seen();
  EXPECT_EQ(Seen.HostName, u"Server.Test");
  // With the default of three polls before the answer the child is polled at least four times,
  // which is recorded as a single poll entry.
  EXPECT_EQ(Seen.Calls, (Calls{"create", "configure", "lookup", "poll", "unconfigure", "destroy"}));
  // The record starts with EFI_SUCCESS and 1 for these fields, so the expected values can only
  // have come from the token.
  EXPECT_EQ(Seen.TokenStatusAtLookup, EFI_NOT_READY);
  EXPECT_EQ(Seen.TokenRetryCount, 0u);
  EXPECT_EQ(Seen.TokenRetryInterval, 0u);
  EXPECT_EQ(this->Dns->ChildrenMade(), 1u);
}

// Clean-up order: the token's event is closed and the answer freed before the child is
// unconfigured; the protocol is closed before the child is destroyed.
TYPED_TEST(ResolveTest, TearsDownInOrder) {
  this->InstallDns();
  ASSERT_EQ(this->Resolve(), EFI_SUCCESS);
  auto &Seen = this->Seen();
  EXPECT_FALSE(Seen.EventOpenAtUnconfigure);
  // The two blocks are the answer record and its address list; the number is the drop in
  // outstanding pool allocations between the answer and the unconfigure call.
  EXPECT_EQ(Seen.AnswerBlocksFreedBeforeUnconfigure, 2);
  EXPECT_FALSE(Seen.OpenedByDriverAtDestroy);
}

TYPED_TEST(ResolveTest, AnswerWithoutAddressesIsADeviceErrorAndIsFreed) {
  using F = TypeParam;
  struct Case {
    const char *Name;
    bool WithAnswer;
    bool WithIpList;
    std::optional<UINT32> IpCount;
  };
  // The first case has a list pointer but a count of 0, the second a count of 2 with a null list,
  // the third a null answer under a successful token. None of them holds an address to return.
  const Case Cases[] = {
      {"IpCount 0 with a list", true, true, 0u},
      {"no IpList", true, false, 2u},
      {"no H2AData", false, false, {}},
  };
  typename TestFixture::Script S;
  S.Addresses = {F::Nth(1), F::Nth(2)};
  this->InstallDns(S);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    auto &Next = this->Dns->Next();
    Next.WithAnswer = C.WithAnswer;
    Next.WithIpList = C.WithIpList;
    Next.IpCount = C.IpCount;
    const uint64_t Before = this->HostPool().OutstandingCount();
    EXPECT_EQ(this->Resolve(), EFI_DEVICE_ERROR);
    EXPECT_TRUE(SameAddress(this->Out, F::Nth(0xEE))) << "the out address is untouched";
    EXPECT_EQ(this->HostPool().OutstandingCount(), Before);
    EXPECT_EQ(this->Dns->ChildrenAlive(), 0u);
  }
}

// Every failure the DNS side can give is the result, after a clean-up that leaves no child,
// no event and no memory behind.
TYPED_TEST(ResolveTest, FailuresOfTheDnsSideAreReturnedAfterTheCleanUp) {
  using F = TypeParam;
  struct Case {
    const char *Name;
    void (*Apply)(typename TestFixture::Script &);
    EFI_STATUS Want;
    Calls WantCalls;
  };
  // The cases move forward through the resolution and the clean-up grows with them: a failed
  // create leaves nothing to destroy, a child without the protocol is destroyed but not
  // unconfigured, and from Configure on, even when it fails, both calls are made.
  const Case Cases[] = {
      {"CreateChild fails",
       [](auto &S) { S.CreateChildStatus = EFI_OUT_OF_RESOURCES; },
       EFI_OUT_OF_RESOURCES,
       {"create"}},
      {"the child has no DNS protocol",
       [](auto &S) { S.ChildHasProtocol = false; },
       EFI_UNSUPPORTED,
       {"create", "destroy"}},
      {"Configure fails",
       [](auto &S) { S.ConfigureStatus = EFI_NO_MAPPING; },
       EFI_NO_MAPPING,
       {"create", "configure", "unconfigure", "destroy"}},
      {"HostNameToIp fails",
       [](auto &S) { S.HostNameToIpStatus = EFI_INVALID_PARAMETER; },
       EFI_INVALID_PARAMETER,
       {"create", "configure", "lookup", "unconfigure", "destroy"}},
      {"the token ends with NOT_FOUND",
       [](auto &S) { S.Completion = EFI_NOT_FOUND; },
       EFI_NOT_FOUND,
       {"create", "configure", "lookup", "poll", "unconfigure", "destroy"}},
      {"the token ends with TIMEOUT, no answer",
       [](auto &S) {
         S.Completion = EFI_TIMEOUT;
         // Here H2AData is null, whereas the NOT_FOUND case above still carries an answer that has
         // to be freed in spite of the error.
         S.WithAnswer = false;
       },
       EFI_TIMEOUT,
       {"create", "configure", "lookup", "poll", "unconfigure", "destroy"}},
  };
  this->InstallDns();
  const size_t EventsBefore = this->Host().Events().Count();
  const uint64_t Before = this->HostPool().OutstandingCount();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The whole script goes back to its defaults, so that no case inherits the failure of the one
    // before.
    this->Dns->Next() = {};
    C.Apply(this->Dns->Next());
    EXPECT_EQ(this->Resolve(), C.Want);
    EXPECT_EQ(this->Seen().Calls, C.WantCalls);
    EXPECT_TRUE(SameAddress(this->Out, F::Nth(0xEE)));
    EXPECT_EQ(this->Dns->ChildrenAlive(), 0u);
    EXPECT_EQ(this->Host().Events().Count(), EventsBefore);
    EXPECT_EQ(this->HostPool().OutstandingCount(), Before) << this->HostPool().Report();
  }
  EXPECT_EQ(this->CountHandles(F::ProtocolGuid()), 0u);
}

TYPED_TEST(ResolveTest, TheControllersServersAndTheRetrySettingsReachTheChild) {
  using F = TypeParam;
  typename TestFixture::Script S;
  S.Servers = {F::Nth(7), F::Nth(8)};
  this->InstallDns(S);
  ASSERT_EQ(this->Resolve(), EFI_SUCCESS);
  auto &Seen = this->Seen();
  // One request asks for the size and the second fetches the data: two servers are 8 bytes for
  // IPv4 and 32 for IPv6.
  EXPECT_EQ(Seen.DataTypesAsked, (std::vector{F::kDnsServerType, F::kDnsServerType}));
  ASSERT_TRUE(Seen.Config.has_value());
  const auto &C = *Seen.Config;
  EXPECT_EQ(F::ServerCount(C), 2u);
  ASSERT_EQ(Seen.ConfiguredServers.size(), 2u);
  EXPECT_TRUE(SameAddress(Seen.ConfiguredServers[0], F::Nth(7)));
  EXPECT_TRUE(SameAddress(Seen.ConfiguredServers[1], F::Nth(8)));
  EXPECT_EQ(C.RetryCount, 4u);
  EXPECT_EQ(C.RetryInterval, 2u);
  EXPECT_EQ(RecordingSettings::Reads,
            (std::vector<UINTN>{DnsRetryIntervalSetting, DnsRetryCountSetting}));
  EXPECT_TRUE(C.EnableDnsCache);
  EXPECT_EQ(C.Protocol, 17);
  EXPECT_EQ(C.LocalPort, 0);
  // Opened by the HTTP service's agent for this family, on behalf of the controller.
  HttpService *Service = this->Instance->Service;
  EXPECT_EQ(Seen.OpenAgent, F::kIpv6 ? Service->Ipv6AgentHandle : Service->Ipv4AgentHandle);
  EXPECT_EQ(Seen.OpenController, Service->ControllerHandle);

  // Settings are read afresh at every resolution.
  RecordingSettings::Values[DnsRetryCountSetting] = 9;
  ASSERT_EQ(this->Resolve(), EFI_SUCCESS);
  EXPECT_EQ(this->Seen().Config->RetryCount, 9u);
  // The list is not cleared between the two resolutions, so two reads each make four.
  EXPECT_EQ(RecordingSettings::Reads.size(), 4u);
}

// Without a readable list the child gets none, and resolution goes on.
TYPED_TEST(ResolveTest, NoServerListGivesCountZeroAndNull) {
  using F = TypeParam;
  struct Case {
    const char *Name;
    bool HasIpConfig;
    std::vector<typename F::Address> Servers;
    EFI_STATUS SizeQuery;
    EFI_STATUS SecondGet;
  };
  // The first case lists a server but installs no protocol to ask for it; the second reports a
  // size of 0; the third fails before a size is known; the last fails once the buffer is there,
  // and the pool count then checks that it was freed.
  const Case Cases[] = {
      {"no IP configuration protocol", false, {F::Nth(7)}, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS},
      {"no servers configured", true, {}, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS},
      {"the size query fails otherwise", true, {F::Nth(7)}, EFI_NOT_FOUND, EFI_SUCCESS},
      {"the second GetData fails", true, {F::Nth(7)}, EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR},
  };
  const uint64_t Before = this->HostPool().OutstandingCount();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    typename TestFixture::Script S;
    S.HasIpConfig = C.HasIpConfig;
    S.Servers = C.Servers;
    S.SizeQueryStatus = C.SizeQuery;
    S.SecondGetStatus = C.SecondGet;
    // HasIpConfig is read only by Install, so each case needs a new object. The assignment
    // destroys the old one, which uninstalls its protocols before InstallDns puts new ones on the
    // same controller.
    this->Dns = std::make_unique<ScriptedDns<F>>(this->Host());
    this->InstallDns(S);
    ASSERT_EQ(this->Resolve(), EFI_SUCCESS);
    ASSERT_TRUE(this->Seen().Config.has_value());
    EXPECT_EQ(F::ServerCount(*this->Seen().Config), 0u);
    EXPECT_EQ(F::ServerList(*this->Seen().Config), nullptr);
    EXPECT_EQ(this->HostPool().OutstandingCount(), Before);
  }
}

TYPED_TEST(ResolveTest, StationAddressComesFromTheInstance) {
  using F = TypeParam;
  this->InstallDns();
  for (bool UseDefault : {false, true}) {
    SCOPED_TRACE(UseDefault ? "UseDefaultAddress TRUE" : "UseDefaultAddress FALSE");
    this->ConfigureStation(UseDefault);
    ASSERT_EQ(this->Resolve(), EFI_SUCCESS);
    const auto &C = *this->Seen().Config;
    // The choice is made at compile time because the IPv6 configuration has no UseDefaultSetting
    // or SubnetMask, and the discarded branch is not instantiated.
    if constexpr (F::kIpv6) {
      // Always the instance's local address.
      EXPECT_TRUE(SameAddress(C.StationIp, Dns6Types::Nth(0x20)));
    } else {
      EXPECT_EQ(C.UseDefaultSetting, UseDefault ? TRUE : FALSE);
      const EFI_IPv4_ADDRESS Zero{};
      const EFI_IPv4_ADDRESS Station{{192, 168, 1, 20}}, Mask{{255, 255, 255, 0}};
      EXPECT_TRUE(SameAddress(C.StationIp, UseDefault ? Zero : Station));
      EXPECT_TRUE(SameAddress(C.SubnetMask, UseDefault ? Zero : Mask));
    }
  }
}

// The pool refusing any one allocation (the driver's or the DNS side's) ends the resolution
// with a status and leaves nothing behind; a refused server list ends it before any child.
TYPED_TEST(ResolveTest, AllocationFailureAnywhereLeavesNothingBehind) {
  using F = TypeParam;
  typename TestFixture::Script S;
  S.Servers = {F::Nth(7)};
  S.Addresses = {F::Nth(1), F::Nth(2), F::Nth(3)};
  this->InstallDns(S);
  const uint64_t Before = this->HostPool().OutstandingCount();
  bool Succeeded = false;
  // Refuses the first allocation, then the second, and so on. Once N is beyond the allocations a
  // resolution makes, nothing is refused, the resolution succeeds and the loop ends; 64 only
  // bounds it, and the last check fails if success never came.
  for (uint64_t N = 1; N < 64 && !Succeeded; N++) {
    SCOPED_TRACE("allocation " + std::to_string(N));
    const size_t Made = this->Dns->ChildrenMade();
    this->HostPool().FailNthAllocation(N);
    const EFI_STATUS Status = this->Resolve();
    // Set back to 0 right after the resolution, so that the refusal does not carry over into the
    // checks.
    this->HostPool().FailNthAllocation(0);
    Succeeded = Status == EFI_SUCCESS;
    if (N == 1) {
      EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(this->Dns->ChildrenMade(), Made) << "the server list comes before the child";
    }
    if (Succeeded) EXPECT_TRUE(SameAddress(this->Out, F::Nth(1)));
    EXPECT_EQ(this->Dns->ChildrenAlive(), 0u);
    EXPECT_EQ(this->HostPool().OutstandingCount(), Before) << this->HostPool().Report();
  }
  EXPECT_TRUE(Succeeded);
}

}  // namespace
}  // namespace quilvane::test
