// What a DNS server answers for a name, asked once more by the command itself: the platform's
// DNS protocol reports a refusal, a server failure and a malformed answer alike, and a message
// should say which one came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quilvane::tools {

// The RCODE of the server's answer to a query for Name (A, or AAAA when Ipv6), over UDP to
// Server (an address literal) on Port; none when nothing came within TimeoutMs.
std::optional<unsigned> ProbeDnsRcode(const std::string &Server, uint16_t Port,
                                      const std::string &Name, bool Ipv6, int TimeoutMs);

// "REFUSED (the server refused to answer)", "SERVFAIL (server failure)", ...
std::string RcodeText(unsigned Rcode);

}  // namespace quilvane::tools
