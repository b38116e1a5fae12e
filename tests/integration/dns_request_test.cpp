// Requests to host names on the simulated network, resolved by a scripted DNS service on the
// controller: the address the connection goes to, what is reported, and what a failed lookup
// leaves of the connection before it.
#include <gtest/gtest.h>

#include "tests/dns/scripted_dns.h"
#include "tests/integration/http_driver.h"

namespace quilvane::test {
namespace {

constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
using Seen = ProgressObserver::Seen;

template <typename F>
class DnsSimRequest : public HttpSimFixture {
 protected:
  bool UseIpv6() override { return F::kIpv6; }

  void SetUp() override {
    HttpSimFixture::SetUp();
    if (HasFatalFailure()) return;
    Dns = std::make_unique<ScriptedDns<F>>(Host());
    typename ScriptedDns<F>::Script S;
    S.Addresses = {F::Nth(1), F::Nth(2), F::Nth(3)};
    ASSERT_EQ(Dns->Install(Net->Controller(), S), EFI_SUCCESS);
    ASSERT_EQ(Observer.Install(), EFI_SUCCESS);
  }

  void TearDown() override {
    Observer.Remove();
    if (Dns) EXPECT_EQ(Dns->ChildrenAlive(), 0u);
    Dns.reset();
    HttpSimFixture::TearDown();
  }

  // The text the simulated network gives for the first scripted address.
  static std::string FirstAddressText() { return F::kIpv6 ? "fd00::2" : "10.0.0.2"; }

  std::unique_ptr<ScriptedDns<F>> Dns;
  ProgressObserver Observer;
};

using Families = ::testing::Types<Dns4Types, Dns6Types>;
TYPED_TEST_SUITE(DnsSimRequest, Families);

TYPED_TEST(DnsSimRequest, ConnectsToTheFirstAddressAndReusesTheConnection) {
  this->Sim().Accept().Reply(kOk).Reply(kOk);
  ASSERT_EQ(this->Get("http://web.test/"), EFI_SUCCESS);
  EXPECT_EQ(this->ReadResponse().Body, "hi");
  EXPECT_EQ(this->Sim().Peer(0).RemoteAddress(), this->FirstAddressText());
  EXPECT_EQ(this->Sim().Peer(0).RemotePort(), 80);
  EXPECT_EQ(this->Dns->Last().HostName, u"web.test");
  EXPECT_EQ(this->Observer.Events(), (std::vector<Seen>{{HttpNotifyHostLookup, EFI_SUCCESS},
                                                        {HttpNotifyTcpConnect, EFI_SUCCESS},
                                                        {HttpNotifyConnectionSetup, EFI_SUCCESS}}));

  // The same host again: the open connection serves it, with no second lookup.
  ASSERT_EQ(this->Get("http://web.test/again"), EFI_SUCCESS);
  EXPECT_EQ(this->ReadResponse().Body, "hi");
  EXPECT_EQ(this->Dns->ChildrenMade(), 1u);
  EXPECT_EQ(this->Sim().ConnectionsMade(), 1u);
}

// A lookup that fails gives up the old connection's identity but not the connection itself;
// the next request then makes a new connection.
TYPED_TEST(DnsSimRequest, FailedLookupAfterAConnectionLeavesNoServerAndTheNextRequestWorks) {
  this->Sim().Accept().Reply(kOk);
  this->Sim().Accept().Reply(kOk);
  ASSERT_EQ(this->Get("http://web.test/"), EFI_SUCCESS);
  EXPECT_EQ(this->ReadResponse().Body, "hi");

  this->Observer.Events().clear();
  this->Dns->Next().Completion = EFI_NOT_FOUND;
  CallerToken &Missing = this->NewRequest("missing", HttpMethodGet, "http://missing.test/");
  EXPECT_EQ(this->Http->Request(this->Http, &Missing.Token), EFI_NOT_FOUND);
  EXPECT_FALSE(Missing.Done);
  EXPECT_EQ(this->Observer.Events(), (std::vector<Seen>{{HttpNotifyHostLookup, EFI_NOT_FOUND}}));
  EXPECT_EQ(this->Instance->ServerHost, nullptr);
  EXPECT_EQ(this->Instance->ServerPort, 0);
  EXPECT_EQ(this->Instance->State, HttpStateTcpConnected);

  this->Dns->Next().Completion = EFI_SUCCESS;
  ASSERT_EQ(this->Get("http://web.test/"), EFI_SUCCESS);
  EXPECT_EQ(this->ReadResponse().Body, "hi");
  EXPECT_EQ(this->Sim().ConnectionsMade(), 2u);
  EXPECT_EQ(this->Dns->ChildrenMade(), 3u);
}

}  // namespace
}  // namespace quilvane::test
