// The DNS4 and DNS6 operations one by one: parameter checks, Cancel, resets, mode data, the cache
// operations and the service binding.
#include "tests/host/dns_fixture.h"
#include "tests/support/dnsmasq.h"

namespace quilvane::test {
namespace {

// A DNS4 child kept open across calls, for the tests that look between the operations.
class DnsProtocolTest : public DnsTest {
 protected:
  // Takes the way of a real driver: the service binding from the controller, a child from the
  // binding, the DNS4 protocol from the child. The service must be installed first, and the child
  // is left unconfigured so that a test can look at that state too.
  void OpenChild4() {
    ASSERT_EQ(BS()->HandleProtocol(Controller, &gEfiDns4ServiceBindingProtocolGuid,
                                   reinterpret_cast<VOID **>(&Binding4)),
              EFI_SUCCESS);
    ASSERT_EQ(Binding4->CreateChild(Binding4, &Child), EFI_SUCCESS);
    ASSERT_EQ(BS()->HandleProtocol(Child, &gEfiDns4ProtocolGuid, reinterpret_cast<VOID **>(&Dns)),
              EFI_SUCCESS);
    // SetFlag gets &Done as its context and runs when the token's event is signalled. Nothing here
    // clears the flag again, so a test that uses the token a second time sets Done to false
    // itself.
    ASSERT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetFlag, &Done, &Token.Event),
              EFI_SUCCESS);
  }

  // The child goes while the service from the base fixture still stands. Both checks are needed: a
  // test may stop before OpenChild4 has finished, or destroy the child itself and set Child to
  // null.
  void TearDown() override {
    if (Token.Event != nullptr) BS()->CloseEvent(Token.Event);
    if (Child != nullptr) EXPECT_EQ(Binding4->DestroyChild(Binding4, Child), EFI_SUCCESS);
    DnsTest::TearDown();
  }

  // Lookups move forward only while Poll is called. The bound turns an answer that never comes
  // into a failed check instead of a hang, so callers look at Token.Status afterwards.
  void PollUntilDone() {
    for (int I = 0; I < 100000 && !Done; ++I) Dns->Poll(Dns);
  }

  // The caller owns both the record and its address list. The list goes first because its pointer
  // lies in the record, and the null makes a second call harmless.
  void FreeAnswer() {
    if (auto *Answer = Token.RspData.H2AData) {
      BS()->FreePool(Answer->IpList);
      BS()->FreePool(Answer);
      Token.RspData.H2AData = nullptr;
    }
  }

  EFI_SERVICE_BINDING_PROTOCOL *Binding4 = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_DNS4_PROTOCOL *Dns = nullptr;
  EFI_DNS4_COMPLETION_TOKEN Token{};
  bool Done = false;
};

TEST_F(DnsProtocolTest, ConfigureChecksItsData) {
  Install({});
  OpenChild4();
  EFI_IPv4_ADDRESS Server{{127, 0, 0, 1}};
  // Edit is a plain function pointer, so its lambdas cannot capture; the server address is handed
  // in as an argument instead.
  struct Case {
    const char *What;
    void (*Edit)(EFI_DNS4_CONFIG_DATA &, EFI_IPv4_ADDRESS *);
    EFI_STATUS Want;
  };
  // Each entry spoils one thing in a configuration that is otherwise accepted. The station address
  // and mask matter only once UseDefaultSetting is FALSE, so those entries switch it off first.
  const Case kCases[] = {
      {"a count without a list",
       [](EFI_DNS4_CONFIG_DATA &C, EFI_IPv4_ADDRESS *) { C.DnsServerListCount = 1; },
       EFI_INVALID_PARAMETER},
      {"a list without a count",
       [](EFI_DNS4_CONFIG_DATA &C, EFI_IPv4_ADDRESS *S) { C.DnsServerList = S; },
       EFI_INVALID_PARAMETER},
      {"a station address of zero",
       [](EFI_DNS4_CONFIG_DATA &C, EFI_IPv4_ADDRESS *) { C.UseDefaultSetting = FALSE; },
       EFI_INVALID_PARAMETER},
      {"a multicast station address",
       [](EFI_DNS4_CONFIG_DATA &C, EFI_IPv4_ADDRESS *) {
         C.UseDefaultSetting = FALSE;
         C.StationIp = {{224, 0, 0, 1}};
       },
       EFI_INVALID_PARAMETER},
      {"the subnet's broadcast address",
       [](EFI_DNS4_CONFIG_DATA &C, EFI_IPv4_ADDRESS *) {
         C.UseDefaultSetting = FALSE;
         C.StationIp = {{192, 168, 1, 255}};
         C.SubnetMask = {{255, 255, 255, 0}};
       },
       EFI_INVALID_PARAMETER},
      {"a mask with a hole",
       [](EFI_DNS4_CONFIG_DATA &C, EFI_IPv4_ADDRESS *) {
         C.UseDefaultSetting = FALSE;
         C.StationIp = {{192, 168, 1, 20}};
         // The ones of a mask must stand together from the left; here a zero byte lies between two
         // bytes of ones.
         C.SubnetMask = {{255, 0, 255, 0}};
       },
       EFI_INVALID_PARAMETER},
      {"a protocol other than UDP or TCP",
       [](EFI_DNS4_CONFIG_DATA &C, EFI_IPv4_ADDRESS *) { C.Protocol = 1; }, EFI_UNSUPPORTED},
  };
  for (const Case &K : kCases) {
    // Starts afresh each time, so one entry's fault cannot cause the next one's refusal. A refused
    // Configure also leaves the child unconfigured, or the next entry would get
    // EFI_ALREADY_STARTED.
    auto C = Config4();
    K.Edit(C, &Server);
    EXPECT_EQ(Dns->Configure(Dns, &C), K.Want) << K.What;
  }
  EXPECT_EQ(Dns->Configure(nullptr, nullptr), EFI_INVALID_PARAMETER);

  auto Good = Config4();
  Good.UseDefaultSetting = FALSE;
  Good.StationIp = {{127, 0, 0, 1}};
  Good.SubnetMask = {{255, 0, 0, 0}};
  ASSERT_EQ(Dns->Configure(Dns, &Good), EFI_SUCCESS);
  EXPECT_EQ(Dns->Configure(Dns, &Good), EFI_ALREADY_STARTED) << "a reset comes first";
  // Null data resets the child, after which the same configuration is accepted again.
  EXPECT_EQ(Dns->Configure(Dns, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Dns->Configure(Dns, &Good), EFI_SUCCESS);
}

TEST_F(DnsProtocolTest, OperationsNeedAConfiguredChildAndAToken) {
  Install({});
  OpenChild4();
  CHAR16 Name[] = u"localhost";
  // Before Configure the missing start is reported even for calls whose arguments are in order.
  EXPECT_EQ(Dns->HostNameToIp(Dns, Name, &Token), EFI_NOT_STARTED);
  EXPECT_EQ(Dns->Poll(Dns), EFI_NOT_STARTED);
  EXPECT_EQ(Dns->Cancel(Dns, nullptr), EFI_NOT_STARTED);
  EFI_DNS4_MODE_DATA Mode{};
  EXPECT_EQ(Dns->GetModeData(Dns, &Mode), EFI_NOT_STARTED);

  auto C = Config4();
  ASSERT_EQ(Dns->Configure(Dns, &C), EFI_SUCCESS);
  EXPECT_EQ(Dns->HostNameToIp(Dns, nullptr, &Token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dns->HostNameToIp(Dns, Name, nullptr), EFI_INVALID_PARAMETER);
  // Without an event the caller could not be told that the lookup has ended, so such a token is
  // refused.
  EFI_DNS4_COMPLETION_TOKEN NoEvent{};
  EXPECT_EQ(Dns->HostNameToIp(Dns, Name, &NoEvent), EFI_INVALID_PARAMETER);
  CHAR16 Empty[] = u"";
  CHAR16 Spaced[] = u"bad name";
  CHAR16 Wide[] = u"b\u00e4d.test";
  EXPECT_EQ(Dns->HostNameToIp(Dns, Empty, &Token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dns->HostNameToIp(Dns, Spaced, &Token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dns->HostNameToIp(Dns, Wide, &Token), EFI_INVALID_PARAMETER);
  // A DNS label holds at most 63 characters and a whole name at most 255, so 300 letters without a
  // dot break both limits.
  std::u16string Long(300, u'a');
  EXPECT_EQ(Dns->HostNameToIp(Dns, Long.data(), &Token), EFI_INVALID_PARAMETER);
  // The address is valid and the child configured, so the refusal concerns the operation itself:
  // there is no lookup from address to name here.
  EXPECT_EQ(Dns->IpToHostName(Dns, EFI_IPv4_ADDRESS{{127, 0, 0, 1}}, &Token), EFI_UNSUPPORTED);
  EXPECT_FALSE(Done) << "a refused token is not signalled";
}

// The hosts file supplies the answer without any server, and still HostNameToIp only queues the
// lookup. Both the result and the signal wait for the Poll.
TEST_F(DnsProtocolTest, AnswersComeDuringPollOnly) {
  host::dns::Options Opts;
  Opts.HostsFile = WriteFile("hosts", "127.0.0.1 localhost\n");
  Install(Opts);
  OpenChild4();
  auto C = Config4();
  ASSERT_EQ(Dns->Configure(Dns, &C), EFI_SUCCESS);
  CHAR16 Name[] = u"localhost";
  ASSERT_EQ(Dns->HostNameToIp(Dns, Name, &Token), EFI_SUCCESS);
  EXPECT_FALSE(Done);
  EXPECT_EQ(Token.Status, EFI_NOT_READY);
  // A token is busy until it is signalled; queued twice, it would have two results to hold.
  EXPECT_EQ(Dns->HostNameToIp(Dns, Name, &Token), EFI_ALREADY_STARTED);
  ASSERT_EQ(Dns->Poll(Dns), EFI_SUCCESS);
  ASSERT_TRUE(Done);
  ASSERT_EQ(Token.Status, EFI_SUCCESS);
  ASSERT_NE(Token.RspData.H2AData, nullptr);
  // Read where a driver of another vendor reads it: the count at offset 0, the list at 8.
  const auto *Raw = reinterpret_cast<const UINT8 *>(Token.RspData.H2AData);
  UINT32 Count = 0;
  EFI_IPv4_ADDRESS *List = nullptr;
  // The UINT32 count fills bytes 0 to 3, and 4 bytes of padding bring the 8-byte pointer to offset
  // 8. Copying from the raw bytes checks this layout without leaning on the struct's declaration.
  std::memcpy(&Count, Raw + 0, sizeof Count);
  std::memcpy(&List, Raw + 8, sizeof List);
  ASSERT_EQ(Count, 1u);
  EXPECT_EQ(List, Token.RspData.H2AData->IpList);
  EXPECT_EQ(AddressText(AF_INET, List), "127.0.0.1");
  FreeAnswer();
}

TEST_F(DnsProtocolTest, CancelAndResetAbortPendingTokens) {
  // A server that never answers keeps the lookup pending.
  host::dns::Options Opts;
  Opts.Servers4 = std::vector{V4("127.0.0.1")};
  Opts.Port = FreeLoopbackPort();  // whatever comes back is only read by a Poll
  Install(Opts);
  OpenChild4();
  auto C = Config4();
  // So many tries at such an interval reach far beyond the test, so the lookup cannot end by
  // itself before it is aborted.
  C.RetryCount = 100;
  C.RetryInterval = 60;
  ASSERT_EQ(Dns->Configure(Dns, &C), EFI_SUCCESS);
  CHAR16 Name[] = u"www.example.test";

  ASSERT_EQ(Dns->HostNameToIp(Dns, Name, &Token), EFI_SUCCESS);
  EFI_DNS4_COMPLETION_TOKEN Other{};
  // Other was never handed in. The refusal must leave the pending token alone, which the next
  // Cancel proves by finding it.
  EXPECT_EQ(Dns->Cancel(Dns, &Other), EFI_NOT_FOUND);
  // Cancel signals the token before it returns, so Done is checked without a Poll. The same holds
  // for the reset and the destroyed child below.
  ASSERT_EQ(Dns->Cancel(Dns, &Token), EFI_SUCCESS);
  EXPECT_TRUE(Done);
  EXPECT_EQ(Token.Status, EFI_ABORTED);
  EXPECT_EQ(Token.RspData.H2AData, nullptr);
  Dns->Poll(Dns);  // nothing more arrives for a cancelled token

  Done = false;
  ASSERT_EQ(Dns->HostNameToIp(Dns, Name, &Token), EFI_SUCCESS);
  ASSERT_EQ(Dns->Configure(Dns, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Done);
  EXPECT_EQ(Token.Status, EFI_ABORTED);

  Done = false;
  // The reset also took the configuration, so the child needs it again before it accepts another
  // lookup.
  ASSERT_EQ(Dns->Configure(Dns, &C), EFI_SUCCESS);
  ASSERT_EQ(Dns->HostNameToIp(Dns, Name, &Token), EFI_SUCCESS);
  ASSERT_EQ(Binding4->DestroyChild(Binding4, Child), EFI_SUCCESS);
  // Keeps TearDown from destroying the child a second time.
  Child = nullptr;
  EXPECT_TRUE(Done);
  EXPECT_EQ(Token.Status, EFI_ABORTED);
  EXPECT_EQ(Service->ChildCount(), 0u);
}

TEST_F(DnsProtocolTest, AnswerThatCannotBeAllocatedFailsWithoutLeaking) {
  host::dns::Options Opts;
  Opts.HostsFile = WriteFile("hosts", "127.0.0.1 localhost\n127.0.0.2 localhost\n");
  Install(Opts);
  OpenChild4();
  auto C = Config4();
  ASSERT_EQ(Dns->Configure(Dns, &C), EFI_SUCCESS);
  CHAR16 Name[] = u"localhost";
  for (uint64_t Nth : {1, 2}) {  // the record, then its address list
    Done = false;
    ASSERT_EQ(Dns->HostNameToIp(Dns, Name, &Token), EFI_SUCCESS);
    // Set after the lookup is queued, so only allocations made during Poll are counted. When the
    // second one fails, the record already exists and the service has to free it, since the caller
    // is given a null pointer.
    HostPool().FailNthAllocation(Nth);
    Dns->Poll(Dns);
    // Zero switches the failure off again, so the next lookup is queued without trouble.
    HostPool().FailNthAllocation(0);
    EXPECT_TRUE(Done);
    EXPECT_EQ(Token.Status, EFI_OUT_OF_RESOURCES) << Nth;
    EXPECT_EQ(Token.RspData.H2AData, nullptr);
  }
}

TEST_F(DnsProtocolTest, ModeDataAndCacheUpdates) {
  host::dns::Options Opts;
  // The service's own server differs from the one in the child's configuration, so the mode data
  // below shows which of them the child uses: the given 198.51.100.1.
  Opts.Servers4 = std::vector{V4("192.0.2.53")};
  Install(Opts);
  OpenChild4();
  EFI_IPv4_ADDRESS Given{{198, 51, 100, 1}};
  std::vector<EFI_IPv4_ADDRESS> Servers{Given};
  auto C = Config4(&Servers);
  C.RetryCount = 4;
  C.RetryInterval = 2;
  ASSERT_EQ(Dns->Configure(Dns, &C), EFI_SUCCESS);

  CHAR16 Name[] = u"cached.test";
  EFI_IPv4_ADDRESS Address{{10, 0, 0, 9}};
  EFI_DNS4_CACHE_ENTRY Entry{Name, &Address, 30};
  // The flags are delete and override. The first call adds the entry, the second is refused
  // because the name is there already, and the third may replace it.
  EXPECT_EQ(Dns->UpdateDnsCache(Dns, FALSE, FALSE, Entry), EFI_SUCCESS);
  EXPECT_EQ(Dns->UpdateDnsCache(Dns, FALSE, FALSE, Entry), EFI_ACCESS_DENIED);
  EXPECT_EQ(Dns->UpdateDnsCache(Dns, FALSE, TRUE, Entry), EFI_SUCCESS);
  // An entry without an address or with a lifetime of zero would be of no use as an answer, so
  // neither is stored.
  EXPECT_EQ(Dns->UpdateDnsCache(Dns, FALSE, FALSE, EFI_DNS4_CACHE_ENTRY{Name, nullptr, 30}),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dns->UpdateDnsCache(Dns, FALSE, FALSE, EFI_DNS4_CACHE_ENTRY{Name, &Address, 0}),
            EFI_INVALID_PARAMETER);

  EFI_DNS4_MODE_DATA Mode{};
  ASSERT_EQ(Dns->GetModeData(Dns, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.DnsConfigData.RetryCount, 4u);
  EXPECT_EQ(Mode.DnsConfigData.RetryInterval, 2u);
  ASSERT_EQ(Mode.DnsConfigData.DnsServerListCount, 1u);
  EXPECT_EQ(AddressText(AF_INET, Mode.DnsConfigData.DnsServerList), "198.51.100.1");
  ASSERT_EQ(Mode.DnsServerCount, 1u);
  EXPECT_EQ(AddressText(AF_INET, Mode.DnsServerList), "198.51.100.1");
  // One entry after five updates: the override replaced the first, and the refused calls left
  // nothing behind.
  ASSERT_EQ(Mode.DnsCacheCount, 1u);
  EXPECT_EQ(std::u16string(Mode.DnsCacheList[0].HostName), u"cached.test");
  EXPECT_EQ(AddressText(AF_INET, Mode.DnsCacheList[0].IpAddress), "10.0.0.9");
  EXPECT_EQ(Mode.DnsCacheList[0].Timeout, 30u);
  // GetModeData hands over three separate allocations, and the caller frees each of them. The
  // names and addresses inside the cache entries get no FreePool of their own.
  BS()->FreePool(Mode.DnsConfigData.DnsServerList);
  BS()->FreePool(Mode.DnsServerList);
  BS()->FreePool(Mode.DnsCacheList);

  // A cached entry answers without asking any server.
  ASSERT_EQ(Dns->HostNameToIp(Dns, Name, &Token), EFI_SUCCESS);
  // Even an answer from the cache is delivered by Poll, not by the call that asks.
  PollUntilDone();
  ASSERT_EQ(Token.Status, EFI_SUCCESS);
  EXPECT_EQ(AddressText(AF_INET, Token.RspData.H2AData->IpList), "10.0.0.9");
  FreeAnswer();

  EXPECT_EQ(Dns->UpdateDnsCache(Dns, TRUE, FALSE, Entry), EFI_SUCCESS);
  // Deleting a name that is no longer there is reported, not passed over.
  EXPECT_EQ(Dns->UpdateDnsCache(Dns, TRUE, FALSE, Entry), EFI_NOT_FOUND);
}

TEST_F(DnsProtocolTest, ServiceBindingKeepsItsChildren) {
  Install({});
  EFI_SERVICE_BINDING_PROTOCOL *Binding6 = nullptr;
  ASSERT_EQ(BS()->HandleProtocol(Controller, &gEfiDns6ServiceBindingProtocolGuid,
                                 reinterpret_cast<VOID **>(&Binding6)),
            EFI_SUCCESS);
  EXPECT_EQ(Binding6->CreateChild(Binding6, nullptr), EFI_INVALID_PARAMETER);
  EFI_HANDLE A = nullptr, B = nullptr;
  ASSERT_EQ(Binding6->CreateChild(Binding6, &A), EFI_SUCCESS);
  ASSERT_EQ(Binding6->CreateChild(Binding6, &B), EFI_SUCCESS);
  EXPECT_NE(A, B);
  // Children are counted by address family, so two DNS6 children leave the DNS4 count at 0.
  EXPECT_EQ(Service->ChildCount(AF_INET6), 2u);
  EXPECT_EQ(Service->ChildCount(AF_INET), 0u);
  // The controller is a valid handle but no child of this binding, hence EFI_UNSUPPORTED, where
  // null is EFI_INVALID_PARAMETER.
  EXPECT_EQ(Binding6->DestroyChild(Binding6, Controller), EFI_UNSUPPORTED);
  EXPECT_EQ(Binding6->DestroyChild(Binding6, nullptr), EFI_INVALID_PARAMETER);
  // While a driver holds the child's protocol, the child stays whole.
  VOID *Held = nullptr;
  ASSERT_EQ(BS()->OpenProtocol(A, &gEfiDns6ProtocolGuid, &Held, Controller, Controller,
                               EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // The refusal must come before anything is taken apart: the count stays at 2, and the child can
  // still be destroyed once the protocol is closed.
  EXPECT_EQ(Binding6->DestroyChild(Binding6, A), EFI_ACCESS_DENIED);
  EXPECT_EQ(Service->ChildCount(AF_INET6), 2u);
  ASSERT_EQ(BS()->CloseProtocol(A, &gEfiDns6ProtocolGuid, Controller, Controller), EFI_SUCCESS);
  ASSERT_EQ(Binding6->DestroyChild(Binding6, A), EFI_SUCCESS);
  // A destroyed child is treated like a handle that never belonged to the binding.
  EXPECT_EQ(Binding6->DestroyChild(Binding6, A), EFI_UNSUPPORTED);
  EXPECT_EQ(Service->ChildCount(), 1u);
  // B is left for Uninstall, which destroys what remains.
  EXPECT_EQ(Service->Uninstall(), EFI_SUCCESS);
  EXPECT_EQ(Service->ChildCount(), 0u);
  EFI_SERVICE_BINDING_PROTOCOL *Gone = nullptr;
  // Which error comes back does not matter, only that the binding can no longer be found on the
  // controller.
  EXPECT_NE(BS()->HandleProtocol(Controller, &gEfiDns6ServiceBindingProtocolGuid,
                                 reinterpret_cast<VOID **>(&Gone)),
            EFI_SUCCESS);
}

}  // namespace
}  // namespace quilvane::test
