// Requests to host names, end to end: the driver resolves them through the host's DNS4/DNS6
// (c-ares) against a dnsmasq of the test's own on loopback, or through the hosts file, and then
// talks to a listener on the address it found. Both families.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "host/dns/dns_service.h"
#include "tests/integration/http_driver.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/loopback_listener.h"

namespace quilvane::test {
namespace {

constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
using Seen = ProgressObserver::Seen;

class DnsRequest : public HttpFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool UseIpv6() override { return GetParam(); }

  void SetUp() override {
    HttpFixture::SetUp();
    if (HasFatalFailure()) return;
    char Template[] = "/tmp/quilvane-dns-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Folder_ = Template;
    // Names that only the hosts file knows; dnsmasq would say they do not exist.
    const std::string Hosts = Folder_ + "/hosts";
    std::ofstream(Hosts) << "127.0.0.1 localhost box.test\n::1 localhost box.test\n";

    Server = std::make_unique<Dnsmasq>(
        Dnsmasq::Settings{.Records = {{"web.test", {"127.0.0.1", "::1"}}}});
    ASSERT_TRUE(Server->Running()) << Server->Error();
    host::dns::Options Opts;
    Opts.Servers4 = std::vector{*host::dns::ParseAddress(AF_INET, "127.0.0.1")};
    Opts.Servers6 = std::vector{*host::dns::ParseAddress(AF_INET6, "::1")};
    Opts.Port = Server->Port();
    Opts.HostsFile = Hosts;
    Dns = std::make_unique<host::dns::DnsService>();
    ASSERT_EQ(Dns->Install(Net->Controller(), Opts), EFI_SUCCESS);

    Listener = std::make_unique<LoopbackListener>(GetParam());
    ASSERT_TRUE(Listener->Ok());
    ASSERT_EQ(Observer.Install(), EFI_SUCCESS);
  }

  void TearDown() override {
    Observer.Remove();
    Listener.reset();
    if (Dns) {
      EXPECT_EQ(Dns->ChildCount(), 0u) << "a DNS child was left behind";
      EXPECT_EQ(Dns->Uninstall(), EFI_SUCCESS);
      Dns.reset();
    }
    if (Server) Server->Stop();
    Server.reset();
    std::error_code Ignored;
    if (!Folder_.empty()) std::filesystem::remove_all(Folder_, Ignored);
    HttpFixture::TearDown();
  }

  std::string Url(const std::string &Name) {
    return "http://" + Name + ":" + std::to_string(Listener->Port()) + "/";
  }

  // Takes the driver's connection, reads its request and answers it.
  bool Serve() {
    int Fd = Listener->Accept();
    if (Fd < 0) return false;
    std::string Request;
    char Buffer[4096];
    while (Request.find("\r\n\r\n") == std::string::npos) {
      pollfd P{Fd, POLLIN, 0};
      if (::poll(&P, 1, 2000) <= 0) return false;
      ssize_t N = ::read(Fd, Buffer, sizeof Buffer);
      if (N <= 0) return false;
      Request.append(Buffer, static_cast<size_t>(N));
    }
    return ::write(Fd, kOk, std::strlen(kOk)) == static_cast<ssize_t>(std::strlen(kOk));
  }

  // A GET to Name that must succeed, with its response read whole.
  void Fetch(const std::string &Name) {
    ASSERT_EQ(Get(Url(Name)), EFI_SUCCESS);
    ASSERT_TRUE(Serve());
    Fetched F = ReadResponse();
    EXPECT_EQ(F.Status, EFI_SUCCESS);
    EXPECT_EQ(F.Body, "hi");
  }

  bool ServerAddressIsLoopback() {
    if (GetParam()) {
      EFI_IPv6_ADDRESS Loopback{};
      Loopback.Addr[15] = 1;
      return std::memcmp(&Instance->ServerAddress6, &Loopback, sizeof Loopback) == 0;
    }
    const EFI_IPv4_ADDRESS Loopback{{127, 0, 0, 1}};
    return std::memcmp(&Instance->ServerAddress4, &Loopback, sizeof Loopback) == 0;
  }

  std::unique_ptr<Dnsmasq> Server;
  std::unique_ptr<host::dns::DnsService> Dns;
  std::unique_ptr<LoopbackListener> Listener;
  ProgressObserver Observer;
  std::string Folder_;
};

INSTANTIATE_TEST_SUITE_P(Families, DnsRequest, ::testing::Values(false, true),
                         [](const auto &Info) { return Info.param ? "Ipv6" : "Ipv4"; });

TEST_P(DnsRequest, NameServedByDnsmasqIsResolvedAndReported) {
  Fetch("web.test");
  EXPECT_TRUE(ServerAddressIsLoopback());
  EXPECT_EQ(Observer.Events(), (std::vector<Seen>{{HttpNotifyHostLookup, EFI_SUCCESS},
                                                  {HttpNotifyTcpConnect, EFI_SUCCESS},
                                                  {HttpNotifyConnectionSetup, EFI_SUCCESS}}));
}

TEST_P(DnsRequest, NamesOfTheHostsFileNeedNoServer) {
  Server->Stop();  // the hosts file alone must answer
  for (const char *Name : {"localhost", "box.test"}) {
    SCOPED_TRACE(Name);
    Observer.Events().clear();
    // A different name each time: the host field differs, so a new connection is made.
    Fetch(Name);
    EXPECT_TRUE(ServerAddressIsLoopback());
    ASSERT_FALSE(Observer.Events().empty());
    EXPECT_EQ(Observer.Events().front(), (Seen{HttpNotifyHostLookup, EFI_SUCCESS}));
  }
}

TEST_P(DnsRequest, FailedLookupEndsTheRequestWithItsStatusAndNothingMore) {
  CallerToken &T = NewRequest("missing", HttpMethodGet, Url("missing.test"));
  EXPECT_EQ(Http->Request(Http, &T.Token), EFI_NOT_FOUND);
  for (int I = 0; I < 100; I++) Http->Poll(Http);
  EXPECT_FALSE(T.Done) << "a refused request never signals its token";
  EXPECT_EQ(Observer.Events(), (std::vector<Seen>{{HttpNotifyHostLookup, EFI_NOT_FOUND}}));
  EXPECT_EQ(Instance->ServerHost, nullptr);
  EXPECT_EQ(Listener->Accept(50), -1) << "no connection was attempted";

  // The instance is still good for a name that exists.
  Observer.Events().clear();
  Fetch("web.test");
  EXPECT_EQ(Observer.Events().size(), 3u);
}

}  // namespace
}  // namespace quilvane::test
