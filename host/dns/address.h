// Addresses as the DNS host components pass them around: raw bytes of one family.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quilvane::host::dns {

// 4 bytes used for IPv4, 16 for IPv6.
using AddressBytes = std::array<uint8_t, 16>;

constexpr size_t AddressSize(int Family) { return Family == AF_INET ? 4 : 16; }

// The address text in the given family (AF_INET, AF_INET6), or nothing; an IPv6 zone ("%eth0")
// is dropped.
std::optional<AddressBytes> ParseAddress(int Family, const std::string &Text);

// The name servers ("nameserver" lines) of a resolver configuration file, of one family, in file
// order. A file that cannot be read has none.
std::vector<AddressBytes> ReadResolvConf(const std::string &Path, int Family);

// The addresses that a hosts file gives the name (no case, one trailing dot ignored), of one
// family, in file order without repeats. A file that cannot be read has none.
std::vector<AddressBytes> LookupHostsFile(const std::string &Path, const std::string &Name,
                                          int Family);

}  // namespace quilvane::host::dns
