// Host names through the platform's DNS4 and DNS6: the server lists from the IP configuration,
// the retry settings, and the answer's address as the connection's remote address.
#include "firmware/check/cases.h"
#include "firmware/check/ip_config.h"
#include "firmware/check/platform_settings.h"
#include "firmware/check/scripted_dns.h"
#include "firmware/check/scripted_tcp.h"

namespace check {

namespace {

// Shared by both cases, as the server's answer does not depend on the address family.
constexpr Step kPeer[] = {AwaitRequest(),
                          Segment("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nname"), End()};

// Call it after the child is closed and with a single lookup made, since it expects one query in
// all and no DNS child left. FirstServer must point at 16 bytes for IPv6 and at 4 otherwise.
VOID ExpectQuery(Verdict &V, BOOLEAN IsIpv6, const CHAR8 *Name, UINTN ServerCount,
                 const VOID *FirstServer) {
  const DnsQuery &Q = LastDnsQuery();
  V.Count("DNS queries", DnsQueries(), 1);
  V.True("the query's family", Q.IsIpv6 == IsIpv6);
  V.Same("name asked", Q.Name, TextLength(Q.Name), Name, TextLength(Name));
  V.Count("DNS servers configured", Q.ServerCount, ServerCount);
  V.Same("first DNS server", Q.FirstServer, IsIpv6 ? 16 : 4,
         static_cast<const CHAR8 *>(FirstServer), IsIpv6 ? 16 : 4);
  V.Count("retry count", Q.RetryCount, kCheckDnsRetryCount);
  V.Count("retry interval", Q.RetryInterval, kCheckDnsRetryInterval);
  V.Count("DNS children left", LiveDnsChildren(), 0);
}

}  // namespace

VOID NameThroughDns4(Verdict &V) {
  const DnsAnswer Answers[] = {{"boot.example", FALSE, {192, 0, 2, 7}}};
  SetDnsAnswers(Answers, 1);
  const ConnectPlan Plans[] = {{kPeer}};
  PlanConnections(Plans, 1);
  HttpCaller Caller;
  if (OpenChild(V, &Caller, FALSE)) {
    CallerToken T;
    if (SendRequest(V, Caller, &T, HttpMethodGet, "http://boot.example:8080/by-name",
                    "boot.example:8080")) {
      ExpectResponse(V, Caller, 64, HTTP_STATUS_200_OK, "name");
    }
  }
  CloseChild(V, &Caller);
  ExpectQuery(V, FALSE, "boot.example", 2, &kDns4Servers[0]);
  ExpectSent(V, 0, "GET /by-name HTTP/1.1\r\nHost: boot.example:8080\r\n\r\n");
  if (Connection *Peer = ConnectionAt(0)) {
    V.True("an IPv4 connection", !Peer->IsIpv6);
    // The four bytes are 192, 0, 2 and 7, the scripted answer. The length is passed because the
    // second byte is zero.
    V.Same("remote address", Peer->RemoteAddress, 4, "\xc0\x00\x02\x07", 4);
    V.Count("remote port", Peer->RemotePort, 8080);
  }
}

// The IPv6 counterpart: the child is opened with TRUE, the answer has 16 bytes, and one configured
// server is expected instead of two. The URL names no port, so the connection must go to 80.
VOID NameThroughDns6(Verdict &V) {
  const DnsAnswer Answers[] = {
      {"boot6.example", TRUE, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07}}};
  SetDnsAnswers(Answers, 1);
  const ConnectPlan Plans[] = {{kPeer}};
  PlanConnections(Plans, 1);
  HttpCaller Caller;
  if (OpenChild(V, &Caller, TRUE)) {
    CallerToken T;
    if (SendRequest(V, Caller, &T, HttpMethodGet, "http://boot6.example/by-name",
                    "boot6.example")) {
      ExpectResponse(V, Caller, 64, HTTP_STATUS_200_OK, "name");
    }
  }
  CloseChild(V, &Caller);
  ExpectQuery(V, TRUE, "boot6.example", 1, &kDns6Servers[0]);
  ExpectSent(V, 0, "GET /by-name HTTP/1.1\r\nHost: boot6.example\r\n\r\n");
  if (Connection *Peer = ConnectionAt(0)) {
    V.True("an IPv6 connection", Peer->IsIpv6);
    V.Same("remote address", Peer->RemoteAddress, 16,
           "\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07", 16);
    V.Count("remote port", Peer->RemotePort, 80);
  }
}

}  // namespace check
