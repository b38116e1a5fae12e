/*
 * Sends one hand-built DNS query over UDP and reads the response code from the header of the
 * reply. ProbeDnsRcode turns the server literal into a socket address, encodes the name, sends,
 * and waits for a matching datagram; RcodeText words the code for a message. An empty result
 * covers a bad literal, a bad label, a socket failure and silence alike.
 */
#include "tools/dns_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace quilvane::tools {

std::optional<unsigned> ProbeDnsRcode(const std::string &Server, uint16_t Port,
                                      const std::string &Name, bool Ipv6, int TimeoutMs) {
  sockaddr_storage Address{};
  socklen_t Length = 0;
  // Both pointers view the same zeroed storage; the family set below decides which one counts and
  // which kind of socket is opened.
  auto *V4 = reinterpret_cast<sockaddr_in *>(&Address);
  auto *V6 = reinterpret_cast<sockaddr_in6 *>(&Address);
  if (inet_pton(AF_INET, Server.c_str(), &V4->sin_addr) == 1) {
    V4->sin_family = AF_INET;
    V4->sin_port = htons(Port);
    Length = sizeof *V4;
  } else if (inet_pton(AF_INET6, Server.c_str(), &V6->sin6_addr) == 1) {
    V6->sin6_family = AF_INET6;
    V6->sin6_port = htons(Port);
    Length = sizeof *V6;
  } else {
    return std::nullopt;
  }
  // Header: id, recursion desired, one question.
  const uint16_t Id = static_cast<uint16_t>(getpid());
  std::vector<uint8_t> Query = {
      static_cast<uint8_t>(Id >> 8), static_cast<uint8_t>(Id), 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t Start = 0;
  while (Start < Name.size()) {
    // Without a further dot the label runs to the end of the name. "a.example" is written as 1,
    // "a", 7, "example".
    const size_t Dot = std::min(Name.find('.', Start), Name.size());
    const size_t Label = Dot - Start;
    // Refuses "a..b" and a leading dot, but a single trailing dot passes, as Start then equals the
    // size and the loop ends. A length above 63 would set the top bits that DNS keeps for
    // compression pointers.
    if (Label == 0 || Label > 63) return std::nullopt;
    Query.push_back(static_cast<uint8_t>(Label));
    Query.insert(Query.end(), Name.begin() + Start, Name.begin() + Dot);
    Start = Dot + 1;
  }
  // The zero-length root label ends the name; then come the type (28 for AAAA, 1 for A) and class
  // 1 (Internet), each two bytes, high byte first.
  Query.insert(Query.end(), {0, 0, static_cast<uint8_t>(Ipv6 ? 28 : 1), 0, 1});
  const int Fd = socket(Address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return std::nullopt;
  std::optional<unsigned> Rcode;
  if (sendto(Fd, Query.data(), Query.size(), 0, reinterpret_cast<sockaddr *>(&Address), Length) ==
      static_cast<ssize_t>(Query.size())) {
    pollfd P{Fd, POLLIN, 0};
    uint8_t Answer[512];
    // A datagram that does not match is dropped and the wait goes on; a time-out or a poll error
    // ends the loop with Rcode still empty.
    while (poll(&P, 1, TimeoutMs) > 0) {
      const ssize_t Got = recv(Fd, Answer, sizeof Answer, 0);
      if (Got < 0) break;
      // The answer to our query: same id, the response bit set.
      if (Got >= 12 && Answer[0] == Query[0] && Answer[1] == Query[1] && (Answer[2] & 0x80) != 0) {
        // The response code is the low four bits of the fourth header byte, so the result lies in
        // 0 to 15.
        Rcode = Answer[3] & 0x0F;
        break;
      }
    }
  }
  close(Fd);
  return Rcode;
}

// The probe reads no answer records, so the wording for 0 fits a name whose lookup gave no
// address. Codes without a text here show as a number: 9 gives "RCODE 9".
std::string RcodeText(unsigned Rcode) {
  switch (Rcode) {
    case 0:
      return "NOERROR, and no address";
    case 1:
      return "FORMERR (the server could not read the query)";
    case 2:
      return "SERVFAIL (server failure)";
    case 3:
      return "NXDOMAIN (no such name)";
    case 4:
      return "NOTIMP (the server does not do such queries)";
    case 5:
      return "REFUSED (the server refused to answer)";
    default:
      return "RCODE " + std::to_string(Rcode);
  }
}

}  // namespace quilvane::tools
