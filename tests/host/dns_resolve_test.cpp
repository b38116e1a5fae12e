// DNS4 and DNS6 children against a dnsmasq of the test's own on loopback, and against ports
// where no server answers.
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/host/dns_fixture.h"
#include "tests/support/dnsmasq.h"

namespace quilvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A UDP socket on loopback that takes queries and never answers; it counts what it got.
class SilentServer {
 public:
  // The zeroed address leaves the port at 0, so the system picks a free one when the socket is
  // bound. Reading the address back then tells which port to hand to the service.
  explicit SilentServer(int Family) : Family_(Family) {
    Fd_ = ::socket(Family, SOCK_DGRAM, 0);
    // Large enough and suitably aligned for the address of either family, so one buffer serves
    // both casts.
    sockaddr_storage A{};
    socklen_t Len;
    if (Family == AF_INET) {
      auto *In = reinterpret_cast<sockaddr_in *>(&A);
      In->sin_family = AF_INET;
      // The IPv4 constant is in host byte order and has to be converted, while in6addr_loopback is
      // already stored in network order.
      In->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      Len = sizeof *In;
    } else {
      auto *In = reinterpret_cast<sockaddr_in6 *>(&A);
      In->sin6_family = AF_INET6;
      In->sin6_addr = in6addr_loopback;
      Len = sizeof *In;
    }
    ::bind(Fd_, reinterpret_cast<sockaddr *>(&A), Len);
    ::getsockname(Fd_, reinterpret_cast<sockaddr *>(&A), &Len);
    Port_ = ntohs(Family == AF_INET ? reinterpret_cast<sockaddr_in *>(&A)->sin_port
                                    : reinterpret_cast<sockaddr_in6 *>(&A)->sin6_port);
  }
  ~SilentServer() { ::close(Fd_); }
  uint16_t Port() const { return Port_; }
  // Counts by draining the socket, one datagram per recv, so a second call sees only what arrived
  // since. MSG_DONTWAIT makes recv fail on an empty queue, which ends the loop instead of
  // blocking.
  int QueriesReceived() {
    int N = 0;
    char Buffer[512];
    while (::recv(Fd_, Buffer, sizeof Buffer, MSG_DONTWAIT) > 0) ++N;
    return N;
  }

 private:
  int Family_;
  int Fd_ = -1;
  uint16_t Port_ = 0;
};

class DnsResolveTest : public DnsTest {
 protected:
  void StartServer(uint32_t Ttl = 300) {
    Dnsmasq::Settings S;
    // Several rows may share a name: the three for many.example.test together form one answer with
    // three addresses. Only the first name has an address in both families.
    S.Records = {{"www.example.test", {"192.0.2.7", "2001:db8::7"}},
                 {"v4only.example.test", {"192.0.2.8"}},
                 {"many.example.test", {"192.0.2.21"}},
                 {"many.example.test", {"192.0.2.22"}},
                 {"many.example.test", {"192.0.2.23"}}};
    S.Ttl = Ttl;
    Server = std::make_unique<Dnsmasq>(S);
    ASSERT_TRUE(Server->Running()) << Server->Error();
  }

  // The service asks loopback of both families on the given port.
  void InstallForPort(uint16_t Port, std::string Hosts = "") {
    // One port serves both families, so a test can switch between Config4 and Config6 without
    // installing again.
    host::dns::Options Opts;
    Opts.Servers4 = std::vector{V4("127.0.0.1")};
    Opts.Servers6 = std::vector{V6("::1")};
    Opts.Port = Port;
    Opts.HostsFile = WriteFile("hosts", Hosts);
    Install(Opts);
  }

  std::unique_ptr<Dnsmasq> Server;
};

TEST_F(DnsResolveTest, Dns4AndDns6AnswerFromTheServer) {
  StartServer();
  InstallForPort(Server->Port());

  auto R4 = Resolve(u"www.example.test", Config4());
  EXPECT_EQ(R4.Status, EFI_SUCCESS);
  EXPECT_TRUE(R4.Signalled);
  EXPECT_THAT(R4.Addresses, ElementsAre("192.0.2.7"));

  auto R6 = Resolve(u"WWW.Example.Test.", Config6());
  EXPECT_EQ(R6.Status, EFI_SUCCESS);
  EXPECT_THAT(R6.Addresses, ElementsAre("2001:db8::7"));

  auto Many = Resolve(u"many.example.test", Config4());
  EXPECT_EQ(Many.Status, EFI_SUCCESS);
  // Compared without order, because a server may rotate the addresses of a name between answers.
  EXPECT_THAT(Many.Addresses, UnorderedElementsAre("192.0.2.21", "192.0.2.22", "192.0.2.23"));
  // Each Resolve has to clean up the child it used.
  EXPECT_EQ(Service->ChildCount(), 0u);
}

TEST_F(DnsResolveTest, ServersGivenToConfigureAndTcpAreUsed) {
  StartServer();
  InstallForPort(Server->Port());
  // Empties the service's IPv4 list, so the next lookup can succeed only through the server passed
  // to Configure. The IPv6 list stays and serves the TCP lookup.
  ASSERT_EQ(Service->GetIpConfig()->SetDnsServers(AF_INET, 0, nullptr), EFI_SUCCESS);

  std::vector<EFI_IPv4_ADDRESS> Servers4(1);
  std::memcpy(&Servers4[0], V4("127.0.0.1").data(), 4);
  auto Udp = Resolve(u"www.example.test", Config4(&Servers4));
  EXPECT_EQ(Udp.Status, EFI_SUCCESS);
  EXPECT_THAT(Udp.Addresses, ElementsAre("192.0.2.7"));

  auto Tcp = Config6();
  // 6 is the IP protocol number of TCP.
  Tcp.Protocol = 6;
  // With the cache off, the answer has to come over the connection.
  Tcp.EnableDnsCache = FALSE;
  auto R = Resolve(u"www.example.test", Tcp);
  EXPECT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_THAT(R.Addresses, ElementsAre("2001:db8::7"));
}

// Three outcomes are kept apart: a name the server does not know, a name without an address of the
// wanted family, and a server that refuses. The first two are EFI_NOT_FOUND, the last is a device
// error.
TEST_F(DnsResolveTest, NamesWithoutAnAddressAreNotFound) {
  StartServer();
  InstallForPort(Server->Port());
  auto Missing4 = Resolve(u"nothing.example.test", Config4());
  EXPECT_EQ(Missing4.Status, EFI_NOT_FOUND);
  EXPECT_TRUE(Missing4.Addresses.empty());
  EXPECT_EQ(Resolve(u"nothing.example.test", Config6()).Status, EFI_NOT_FOUND);
  // The name exists, but not for this family.
  EXPECT_EQ(Resolve(u"v4only.example.test", Config6()).Status, EFI_NOT_FOUND);
  // A server that refuses the name is an error of the device, not a missing name.
  EXPECT_EQ(Resolve(u"elsewhere.org", Config4()).Status, EFI_DEVICE_ERROR);
}

TEST_F(DnsResolveTest, NobodyListeningTimesOut) {
  // No server is started, so the port has no listener. The lookup must still complete its token,
  // with a timeout.
  InstallForPort(FreeLoopbackPort());
  auto R4 = Resolve(u"www.example.test", Config4());
  EXPECT_EQ(R4.Status, EFI_TIMEOUT);
  EXPECT_TRUE(R4.Signalled);
  EXPECT_EQ(Resolve(u"www.example.test", Config6()).Status, EFI_TIMEOUT);
}

TEST_F(DnsResolveTest, SilentServerTimesOutAfterTheRetries) {
  SilentServer Silent(AF_INET);
  InstallForPort(Silent.Port());
  auto C = Config4();
  // One retry with an interval of one second gives two tries of a second each, about two seconds
  // in all.
  C.RetryCount = 1;
  C.RetryInterval = 1;
  const auto Start = std::chrono::steady_clock::now();
  auto R = Resolve(u"www.example.test", C);
  const auto Took = std::chrono::steady_clock::now() - Start;
  EXPECT_EQ(R.Status, EFI_TIMEOUT);
  // Can be counted after the lookup has ended, because the datagrams wait in the socket's queue.
  EXPECT_EQ(Silent.QueriesReceived(), 2) << "the first query and one retry";
  // The bound lies 100 ms below the expected two seconds, to allow for timer rounding.
  EXPECT_GE(Took, std::chrono::milliseconds(1900)) << "each try waits the interval";
}

TEST_F(DnsResolveTest, HostsFileComesFirst) {
  StartServer();
  InstallForPort(Server->Port(),
                 "127.0.0.1 localhost\n"
                 "::1 localhost ip6-localhost\n"
                 "10.1.2.3 www.example.test # overrides the server\n");
  EXPECT_THAT(Resolve(u"www.example.test", Config4()).Addresses, ElementsAre("10.1.2.3"));
  // No IPv6 line for it: the server answers.
  EXPECT_THAT(Resolve(u"www.example.test", Config6()).Addresses, ElementsAre("2001:db8::7"));
  EXPECT_THAT(Resolve(u"localhost", Config4()).Addresses, ElementsAre("127.0.0.1"));
  // The second name on a hosts line works as an alias of the same address.
  EXPECT_THAT(Resolve(u"ip6-localhost", Config6()).Addresses, ElementsAre("::1"));
}

TEST_F(DnsResolveTest, NoServerAndNoHostsEntryIsNoMapping) {
  Install({});  // no name servers, an empty hosts file
  // Unlike a silent server, a missing one is known at once, so the status is EFI_NO_MAPPING and
  // not a timeout.
  EXPECT_EQ(Resolve(u"www.example.test", Config4()).Status, EFI_NO_MAPPING);
  EXPECT_EQ(Resolve(u"www.example.test", Config6()).Status, EFI_NO_MAPPING);

  // The first service has to leave the controller before another is installed on it.
  Service.reset();
  host::dns::Options Opts;
  Opts.HostsFile = WriteFile("hosts", "127.0.0.1 localhost\n::1 localhost\n");
  Install(Opts);
  EXPECT_THAT(Resolve(u"localhost", Config4()).Addresses, ElementsAre("127.0.0.1"));
  EXPECT_THAT(Resolve(u"LOCALHOST", Config6()).Addresses, ElementsAre("::1"));
  // An address written as a name is its own answer, although there is no server and no such line
  // in the file.
  EXPECT_THAT(Resolve(u"192.0.2.99", Config4()).Addresses, ElementsAre("192.0.2.99"));
}

TEST_F(DnsResolveTest, CacheKeepsAnswersForTheirTimeToLive) {
  StartServer(/*Ttl=*/60);
  InstallForPort(Server->Port());
  auto Cached = Config4();
  auto Uncached = Config4();
  // Both configurations start out equal, so the cache switch is the only difference between the
  // two lookups that follow.
  Uncached.EnableDnsCache = FALSE;
  ASSERT_EQ(Resolve(u"www.example.test", Cached).Status, EFI_SUCCESS);
  ASSERT_EQ(Resolve(u"v4only.example.test", Uncached).Status, EFI_SUCCESS);

  // From here on an answer can come only from the cache, and a lookup that needs the server times
  // out.
  Server->Stop();
  // A single try, so that the expected timeout comes sooner.
  Uncached.RetryCount = 0;
  EXPECT_THAT(Resolve(u"www.example.test", Cached).Addresses, ElementsAre("192.0.2.7"));
  EXPECT_EQ(Resolve(u"www.example.test", Uncached).Status, EFI_TIMEOUT) << "the cache is opt-in";
  EXPECT_EQ(Resolve(u"v4only.example.test", Cached).Status, EFI_TIMEOUT)
      << "an answer to a child without the cache was not kept";

  // Moves the test's own clock instead of sleeping. 61 seconds is just past the server's time to
  // live of 60.
  Now += std::chrono::seconds(61);
  Cached.RetryCount = 0;
  EXPECT_EQ(Resolve(u"www.example.test", Cached).Status, EFI_TIMEOUT) << "expired";
}

}  // namespace
}  // namespace quilvane::test
