// What the command reads of the network through the platform's own protocols, as any UEFI
// caller could: the DNS servers the IP configuration reports, the server a TCP child is
// configured for, and a way to cut short every TCP and DNS wait (for the command's own
// time-outs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi.h"

namespace quilvane::tools {

// The DNS servers of one family, as text ("127.0.0.1", "::1").
std::vector<std::string> DnsServerAddresses(EFI_BOOT_SERVICES *Bs, bool Ipv6);

struct Peer {
  std::string Address;  // "127.0.0.1", "::1"
  uint16_t Port = 0;
};
// The remote end of the configured TCP child of one family (the HTTP child's connection).
std::optional<Peer> ConfiguredPeer(EFI_BOOT_SERVICES *Bs, bool Ipv6);

// Cancels every pending token of every TCP and DNS child: a wait for one ends at once, with
// EFI_ABORTED.
void CancelNetworkWaits(EFI_BOOT_SERVICES *Bs);

}  // namespace quilvane::tools
