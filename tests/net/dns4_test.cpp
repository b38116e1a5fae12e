// QuilvaneNet's DNS4 children: names resolved by the server the configuration names, answers
// in pool memory the caller frees, unknown names and cancelled lookups ended with a status.
#include <cstring>

#include "platform/guids.h"
#include "tests/net/net_fixture.h"

namespace quilvane::test {
namespace {

// Drives a DNS4 child against the peer on the simulated link, whose query counter shows whether a
// question really went out. SetUp gives the stack a static address, names the peer as DNS server
// and configures a child; Resolve then starts a lookup and polls until its event fires. Binding,
// Child and Dns are shared by the helpers, and Child must be null when no live child exists,
// because TearDown destroys whatever it holds.
class Dns4Test : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    StartDns();
  }

  void StartDns() {
    UseStaticAddress();
    EFI_IPv4_ADDRESS Server = {{10, 9, 0, 1}};
    ASSERT_EQ(Ip4Config->SetData(Ip4Config, Ip4Config2DataTypeDnsServer, sizeof(Server), &Server),
              EFI_SUCCESS);
    Binding =
        Protocol<EFI_SERVICE_BINDING_PROTOCOL>(Controller, &gEfiDns4ServiceBindingProtocolGuid);
    ASSERT_NE(Binding, nullptr);
    ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
    Dns = Protocol<EFI_DNS4_PROTOCOL>(Child, &gEfiDns4ProtocolGuid);
    ASSERT_NE(Dns, nullptr);
    EFI_DNS4_CONFIG_DATA Config = {};
    // The child lists no server of its own here, so the one set through Ip4Config above has to be
    // in place first.
    Config.UseDefaultSetting = TRUE;
    ASSERT_EQ(Dns->Configure(Dns, &Config), EFI_SUCCESS);
    Poll = [this] {
      Dns->Poll(Dns);
      gBS->Stall(100);
    };
  }

  void TearDown() override {
    if (Child != nullptr) EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
    NetTest::TearDown();
  }

  // Returns the call's own error if the lookup is refused, EFI_TIMEOUT if the event does not fire
  // in time, otherwise the token's status. Address is written only on success.
  EFI_STATUS Resolve(const char16_t *Name, EFI_IPv4_ADDRESS *Address) {
    EFI_DNS4_COMPLETION_TOKEN Token = {};
    Signal *S = NewSignal();
    Token.Event = S->Event;
    EFI_STATUS Status = Dns->HostNameToIp(Dns, const_cast<CHAR16 *>(Name), &Token);
    if (EFI_ERROR(Status)) return Status;
    if (!PollUntil([&] { return S->Done; }, 200000)) return EFI_TIMEOUT;
    if (Token.Status == EFI_SUCCESS) {
      EXPECT_EQ(Token.RspData.H2AData->IpCount, 1u);
      *Address = Token.RspData.H2AData->IpList[0];
      // The caller owns two pool blocks; the list goes first, since its pointer lives in the
      // other.
      gBS->FreePool(Token.RspData.H2AData->IpList);
      gBS->FreePool(Token.RspData.H2AData);
    }
    return Token.Status;
  }

  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_DNS4_PROTOCOL *Dns = nullptr;
};

TEST_F(Dns4Test, ANameTheServerKnowsResolvesAndAnUnknownOneIsNotFound) {
  Peer.Names["boot.test"] = {10, 9, 0, 7};
  EFI_IPv4_ADDRESS Address = {};
  ASSERT_EQ(Resolve(u"boot.test", &Address), EFI_SUCCESS);
  const uint8_t Want[4] = {10, 9, 0, 7};
  EXPECT_EQ(std::memcmp(Address.Addr, Want, 4), 0);
  EXPECT_EQ(Resolve(u"nowhere.test", &Address), EFI_NOT_FOUND);
  EXPECT_EQ(Peer.DnsQueries, 2);
}

TEST_F(Dns4Test, ACancelledLookupEndsAbortedAndItsLateAnswerIsDropped) {
  Peer.Names["slow.test"] = {10, 9, 0, 8};
  Peer.HoldDnsAnswers = true;
  EFI_DNS4_COMPLETION_TOKEN Token = {};
  Signal *S = NewSignal();
  Token.Event = S->Event;
  ASSERT_EQ(Dns->HostNameToIp(Dns, const_cast<CHAR16 *>(u"slow.test"), &Token), EFI_SUCCESS);
  // Cancel ends the token before it returns, so the event and status are checked without polling.
  ASSERT_EQ(Dns->Cancel(Dns, &Token), EFI_SUCCESS);
  EXPECT_TRUE(S->Done);
  EXPECT_EQ(Token.Status, EFI_ABORTED);
  Peer.ReleaseHeld();
  for (int I = 0; I < 50; I++) Poll();  // the answer comes, for nobody
  EXPECT_EQ(Peer.DnsQueries, 1);
  EXPECT_EQ(Token.RspData.H2AData, nullptr);
  // The token is no longer pending, so a second cancel finds nothing.
  EXPECT_EQ(Dns->Cancel(Dns, &Token), EFI_NOT_FOUND);
  EXPECT_EQ(Dns->HostNameToIp(Dns, const_cast<CHAR16 *>(u"bad name"), &Token),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dns->GetModeData(Dns, nullptr), EFI_UNSUPPORTED);
}

TEST_F(Dns4Test, AStoppedStackForgetsItsNames) {
  Peer.Names["boot.test"] = {10, 9, 0, 7};
  EFI_IPv4_ADDRESS Address = {};
  ASSERT_EQ(Resolve(u"boot.test", &Address), EFI_SUCCESS);
  // The stop takes the child and the stack with it; the connection makes both anew.
  ASSERT_EQ(gBS->DisconnectController(Controller, Image, nullptr), EFI_SUCCESS);
  // CreateChild makes a new handle only when it is given a null one, and TearDown must not destroy
  // the old child if the restart fails.
  Child = nullptr;
  ASSERT_EQ(gBS->ConnectController(Controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  // The old pointer belonged to the stopped stack, and StartDns writes the DNS server through this
  // one.
  Ip4Config = Protocol<EFI_IP4_CONFIG2_PROTOCOL>(Controller, &gEfiIp4Config2ProtocolGuid);
  ASSERT_NE(Ip4Config, nullptr);
  StartDns();
  ASSERT_EQ(Resolve(u"boot.test", &Address), EFI_SUCCESS);
  EXPECT_EQ(Peer.DnsQueries, 2) << "the name was asked again, not taken from a freed table";
}

}  // namespace
}  // namespace quilvane::test
