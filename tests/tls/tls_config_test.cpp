// The TLS child and its session set-up: what is handed to the TLS protocol, the cipher-list
// and CA variables (checked whole before any certificate goes over), and the I/O events.
#include "tls/tls_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/http_instance.h"
#include "tests/integration/tls_fake_service.h"
#include "tests/support/host_test.h"
#include "tls/tls_session.h"

namespace quilvane::test {
namespace {

// Holds a fake TLS service, an agent handle and a zeroed instance with a host name. SetUp makes no
// child: a test calls MakeChild itself, after it has scripted a failure or stored variables, or
// leaves it out to test without one.
class TlsConfig : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(Fake.Install(), EFI_SUCCESS);
    static EFI_GUID kAgentGuid = {0x1d0c7a3e, 0x5b1f, 0x4d6a, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Agent is null on entry, so the boot services create a new handle for it. The interface
    // pointer has no use beyond being the value that TearDown must pass again to uninstall it. The
    // GUID is static because its address is kept for that call.
    ASSERT_EQ(gBS->InstallProtocolInterface(&Agent, &kAgentGuid, EFI_NATIVE_INTERFACE, &Agent),
              EFI_SUCCESS);
    AgentGuid = &kAgentGuid;
    Instance = std::make_unique<HttpInstance>();
    // Zeroed bytes stand for no child, no events and an IPv4 instance, which is the state the
    // tests start from.
    std::memset(Instance.get(), 0, sizeof(HttpInstance));
    Instance->ServerHost = HostName;
  }
  // Undoes the set-up from the inside out: the events and the child go while the service is still
  // installed, then the service, then the agent handle. Some tests have already done one of these
  // steps, so the calls must tolerate a second run and an instance without child or events.
  void TearDown() override {
    CloseTlsIoEvents(Instance.get());
    DestroyTlsSessionChild(Instance.get());
    Fake.Uninstall();
    gBS->UninstallProtocolInterface(Agent, AgentGuid, &Agent);
    HostTest::TearDown();
  }

  // A child of the fake service in the instance, as the request operation makes it.
  void MakeChild() {
    Instance->TlsChild = CreateTlsSessionChild(
        Agent, &Instance->TlsServiceBinding, &Instance->TlsProtocol, &Instance->TlsConfigProtocol);
    ASSERT_NE(Instance->TlsChild, nullptr);
  }
  FakeTlsLog &Log() { return Fake.Log(0); }

  FakeTlsService Fake;
  EFI_HANDLE Agent = nullptr;
  EFI_GUID *AgentGuid = nullptr;
  std::unique_ptr<HttpInstance> Instance;
  // A member, so the text stays in place for the whole test; the session set-up hands on this very
  // address.
  CHAR8 HostName[16] = "server.example";
};

TEST_F(TlsConfig, ChildComesFromThePlatformServiceWithBothProtocols) {
  MakeChild();
  EXPECT_EQ(Fake.ChildrenAlive(), 1u);
  EXPECT_NE(Instance->TlsProtocol, nullptr);
  EXPECT_NE(Instance->TlsConfigProtocol, nullptr);
  DestroyTlsSessionChild(Instance.get());
  // The cleared field is what tells the second call, made by TearDown, that no child is left.
  EXPECT_EQ(Instance->TlsChild, nullptr);
  EXPECT_EQ(Fake.ChildrenAlive(), 0u);
}

TEST_F(TlsConfig, NoTlsServiceGivesNoChild) {
  Fake.Uninstall();
  EXPECT_EQ(CreateTlsSessionChild(Agent, &Instance->TlsServiceBinding, &Instance->TlsProtocol,
                                  &Instance->TlsConfigProtocol),
            nullptr);
  EXPECT_EQ(Instance->TlsServiceBinding, nullptr);
}

TEST_F(TlsConfig, SetupHandsOverTheClientParametersInOrderAndMakesTheEvents) {
  // The set-up ends with EFI_NOT_FOUND if there is no CA variable, so tests that look at its later
  // steps store one first.
  ASSERT_EQ(CaVariable().List(1).Store(), EFI_SUCCESS);
  MakeChild();
  ASSERT_EQ(SetupTlsSession(Instance.get()), EFI_SUCCESS);

  const auto &Items = Log().SessionItems;
  ASSERT_EQ(Items.size(), 4u);  // no cipher list variable: the TLS defaults stay
  EXPECT_EQ(Items[0].Type, EfiTlsConnectionEnd);
  // The explicit length keeps the zero bytes, at which a plain literal would end. The values are
  // 32-bit and little-endian, so "\1\0\0\0" below is 1.
  EXPECT_EQ(Items[0].Data, std::string("\0\0\0\0", 4));
  EXPECT_EQ(Items[1].Type, EfiTlsVerifyMethod);
  EXPECT_EQ(Items[1].Data, std::string("\1\0\0\0", 4));
  EXPECT_EQ(Items[2].Type, EfiTlsVerifyHost);
  // 4 bytes of flags and an 8-byte pointer without padding between them; with natural alignment it
  // would be 16.
  ASSERT_EQ(Items[2].Data.size(), 12u);
  EFI_TLS_VERIFY_HOST Host;
  std::memcpy(&Host, Items[2].Data.data(), sizeof(Host));
  const UINT32 Flags = Host.Flags;  // packed members are copied before comparing
  const CHAR8 *Name = Host.HostName;
  EXPECT_EQ(Flags, EFI_TLS_VERIFY_FLAG_NONE);
  EXPECT_EQ(Name, HostName);  // the instance's own text, not a copy
  EXPECT_EQ(Items[3].Type, EfiTlsSessionState);
  EXPECT_EQ(Items[3].Data, std::string("\0\0\0\0", 4));
  EXPECT_EQ(Log().Certificates, std::vector<std::string>{CaVariable::Certificate(0, 0)});

  const Tcp4TransmitIo &Send = Instance->TlsSendToken4;
  const Tcp4ReceiveIo &Receive = Instance->TlsReceiveToken4;
  ASSERT_NE(Send.Token.CompletionToken.Event, nullptr);
  ASSERT_NE(Receive.Token.CompletionToken.Event, nullptr);
  // The token points at data inside the same instance, so the instance must not be moved while the
  // token is in use.
  EXPECT_EQ(Send.Token.Packet.TxData, &Send.Data);
  EXPECT_TRUE(Send.Data.Push);
  EXPECT_EQ(Send.Data.FragmentCount, 1u);
  EXPECT_EQ(Receive.Token.Packet.RxData, &Receive.Data);
  // Only the tokens of the instance's own address family get events.
  EXPECT_EQ(Instance->TlsSendToken6.Token.CompletionToken.Event, nullptr);

  // The events only set their done flags.
  gBS->SignalEvent(Receive.Token.CompletionToken.Event);
  EXPECT_TRUE(Instance->TlsReceiveDone);
  EXPECT_FALSE(Instance->TlsSendDone);

  CloseTlsIoEvents(Instance.get());
  EXPECT_EQ(Send.Token.CompletionToken.Event, nullptr);
  EXPECT_EQ(Receive.Token.CompletionToken.Event, nullptr);
}

TEST_F(TlsConfig, Ipv6InstanceUsesTheSixTokens) {
  // Has to be set before the set-up, which chooses between the two sets of tokens by it.
  Instance->LocalAddressIsIPv6 = TRUE;
  ASSERT_EQ(CaVariable().List(1).Store(), EFI_SUCCESS);
  MakeChild();
  ASSERT_EQ(SetupTlsSession(Instance.get()), EFI_SUCCESS);
  EXPECT_NE(Instance->TlsSendToken6.Token.CompletionToken.Event, nullptr);
  EXPECT_NE(Instance->TlsReceiveToken6.Token.CompletionToken.Event, nullptr);
  EXPECT_EQ(Instance->TlsSendToken4.Token.CompletionToken.Event, nullptr);
}

TEST_F(TlsConfig, RefusedSessionItemEndsTheSetUp) {
  ASSERT_EQ(CaVariable().List(1).Store(), EFI_SUCCESS);
  Fake.Script.FailSetType = EfiTlsVerifyHost;
  MakeChild();
  EXPECT_EQ(SetupTlsSession(Instance.get()), EFI_ACCESS_DENIED);
  // The host name is the third item: the two before it went over, and the session state, the
  // certificates and the events after it were not reached.
  EXPECT_EQ(Log().SessionItems.size(), 2u);
  EXPECT_TRUE(Log().Certificates.empty());
  EXPECT_EQ(Instance->TlsSendToken4.Token.CompletionToken.Event, nullptr);
}

TEST_F(TlsConfig, CipherListIsHandedOverAsStoredAndAnOddOneIsRefused) {
  ASSERT_EQ(CaVariable().List(1).Store(), EFI_SUCCESS);
  ASSERT_EQ(StoreCipherList(std::string("\xC0\x2F\x13\x01", 4)), EFI_SUCCESS);
  MakeChild();
  ASSERT_EQ(SetupTlsSession(Instance.get()), EFI_SUCCESS);
  ASSERT_EQ(Log().SessionItems.size(), 5u);
  EXPECT_EQ(Log().SessionItems[4].Type, EfiTlsCipherList);
  EXPECT_EQ(Log().SessionItems[4].Data, std::string("\xC0\x2F\x13\x01", 4));

  // A cipher suite takes two bytes, so three cannot be a whole list. The log is cleared first, so
  // its being empty afterwards speaks for this call alone.
  ASSERT_EQ(StoreCipherList("abc"), EFI_SUCCESS);
  Log().SessionItems.clear();
  EXPECT_EQ(LoadTlsCipherList(Instance.get()), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Log().SessionItems.empty());
}

TEST_F(TlsConfig, NoCaVariableRefusesTheSession) {
  MakeChild();
  // Unlike the cipher list, whose absence leaves the defaults in place, the CA variable is
  // required. Its absence also stops the set-up before the events are made.
  EXPECT_EQ(SetupTlsSession(Instance.get()), EFI_NOT_FOUND);
  EXPECT_TRUE(Log().Certificates.empty());
  EXPECT_EQ(Instance->TlsSendToken4.Token.CompletionToken.Event, nullptr);
}

TEST_F(TlsConfig, CaVariableChecks) {
  const EFI_GUID kOtherType = {
      0x3c5766e8, 0x269c, 0x4e34, {0xaa, 0x14, 0xed, 0x77, 0x6e, 0x85, 0xb3, 0xb6}};
  struct Case {
    const char *Name;
    std::string Bytes;
    EFI_STATUS Status;
  };
  // A sound list is a 28-byte header and whole entries, each with 16 owner bytes before its
  // certificate. So 27 trailing bytes are one short of a header, and a signature size of 16 leaves
  // no certificate. A size of 28 + 48 claims 76 bytes where 52 are stored, and 30 bytes of entries
  // are not a multiple of 24. The first case has two good certificates ahead of the bad list, and
  // even those must not go over.
  const Case kCases[] = {
      {"second list of another type", CaVariable().List(2).List(1, 24, kOtherType).Bytes(),
       EFI_UNSUPPORTED},
      {"27 bytes after the last list", CaVariable().List(1).Raw(std::string(27, 'z')).Bytes(),
       EFI_INVALID_PARAMETER},
      {"one list of 28 bytes: no entry", CaVariable().List(0).Bytes(), EFI_INVALID_PARAMETER},
      {"header size not zero", CaVariable().List(1, 24, gEfiCertX509Guid, 4).Bytes(),
       EFI_INVALID_PARAMETER},
      {"signature size 16", CaVariable().Header(28 + 32, 16, 32).Bytes(), EFI_INVALID_PARAMETER},
      {"list size below 28", CaVariable().List(1).Header(27, 24, 0).Bytes(), EFI_INVALID_PARAMETER},
      {"list size beyond the variable", CaVariable().Header(28 + 48, 24, 24).Bytes(),
       EFI_INVALID_PARAMETER},
      {"entries not a whole multiple", CaVariable().Header(28 + 30, 24, 30).Bytes(),
       EFI_INVALID_PARAMETER},
  };
  MakeChild();
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    ASSERT_EQ(CaVariable().Raw(C.Bytes).Store(), EFI_SUCCESS);
    EXPECT_EQ(LoadTlsCaCertificates(Instance.get()), C.Status);
    EXPECT_TRUE(Log().Certificates.empty());  // nothing goes over from a bad variable
  }
}

TEST_F(TlsConfig, EveryCertificateGoesOverInVariableOrder) {
  MakeChild();
  ASSERT_EQ(CaVariable().List(2).List(3).Store(), EFI_SUCCESS);
  ASSERT_EQ(LoadTlsCaCertificates(Instance.get()), EFI_SUCCESS);
  // The arguments are the list and the entry within it, both counted from 0.
  EXPECT_EQ(Log().Certificates,
            (std::vector<std::string>{CaVariable::Certificate(0, 0), CaVariable::Certificate(0, 1),
                                      CaVariable::Certificate(1, 0), CaVariable::Certificate(1, 1),
                                      CaVariable::Certificate(1, 2)}));

  // The smallest entry: an owner and a one-byte certificate.
  Log().Certificates.clear();
  // 17 is one more than the signature size of 16 that CaVariableChecks sees refused.
  ASSERT_EQ(CaVariable().List(2, 17).Store(), EFI_SUCCESS);
  ASSERT_EQ(LoadTlsCaCertificates(Instance.get()), EFI_SUCCESS);
  EXPECT_EQ(Log().Certificates, (std::vector<std::string>{"A", "B"}));
}

TEST_F(TlsConfig, FirstRefusedCertificateEndsTheWalk) {
  Fake.Script.FailSetDataStatus = EFI_VOLUME_FULL;
  // The service takes one certificate and refuses the next. Its own status is passed on unchanged,
  // and the certificate already handed over is not taken back.
  Fake.Script.FailSetDataAfter = 1;
  MakeChild();
  ASSERT_EQ(CaVariable().List(3).Store(), EFI_SUCCESS);
  EXPECT_EQ(LoadTlsCaCertificates(Instance.get()), EFI_VOLUME_FULL);
  EXPECT_EQ(Log().Certificates.size(), 1u);
}

TEST_F(TlsConfig, EveryPoolFailureIsReportedAndLeavesNothing) {
  ASSERT_EQ(CaVariable().List(2).Store(), EFI_SUCCESS);
  // With both variables stored, the set-up goes through both loaders, so the loop can reach the
  // allocations of either.
  ASSERT_EQ(StoreCipherList("\x13\x01"), EFI_SUCCESS);
  MakeChild();
  // Fail each allocation of the set-up in turn: it fails cleanly, then it succeeds.
  for (size_t N = 1;; N++) {
    SCOPED_TRACE(N);
    HostPool().FailNthAllocation(N);
    const EFI_STATUS Status = SetupTlsSession(Instance.get());
    HostPool().FailNthAllocation(0);
    // Runs before the check for success, so that every round, failed or not, ends without events.
    CloseTlsIoEvents(Instance.get());
    if (Status == EFI_SUCCESS) break;
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    // A bound on the loop, which otherwise ends only when the set-up makes fewer than N
    // allocations and succeeds.
    ASSERT_LT(N, 10u);
  }
}

}  // namespace
}  // namespace quilvane::test
