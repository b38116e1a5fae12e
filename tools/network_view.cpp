/*
 * Reads and interrupts the platform's network state by walking every handle that carries a given
 * protocol. EachInterface does the walking, and the public functions differ only in the protocol
 * they name and in what they do with each interface found. Nothing is kept between calls, so each
 * answer reflects the handles present at that moment. A protocol that no handle carries gives an
 * empty result, not an error.
 */
#include "tools/network_view.h"

#include <arpa/inet.h>

#include "platform/guids.h"

namespace quilvane::tools {

namespace {

// Bytes holds the address in network order, 4 or 16 bytes by Family. The buffer fits the longest
// text of either family and starts zeroed, so a failed conversion gives an empty string.
std::string AddressText(int Family, const void *Bytes) {
  char Text[INET6_ADDRSTRLEN] = {};
  inet_ntop(Family, Bytes, Text, sizeof Text);
  return Text;
}

// Calls Visit with the interface of each handle that carries Guid.
template <typename Interface, typename Visit>
void EachInterface(EFI_BOOT_SERVICES *Bs, EFI_GUID *Guid, Visit &&Each) {
  // The handle buffer is allocated for the caller, hence the FreePool after the loop. When the
  // lookup fails there is nothing to free and Each is not called.
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(Bs->LocateHandleBuffer(ByProtocol, Guid, nullptr, &Count, &Handles))) return;
  for (UINTN I = 0; I < Count; I++) {
    VOID *Found = nullptr;
    if (!EFI_ERROR(Bs->HandleProtocol(Handles[I], Guid, &Found)) && Found != nullptr) {
      Each(static_cast<Interface *>(Found));
    }
  }
  Bs->FreePool(Handles);
}

// GetData of a DNS server list, asked first for its size.
template <typename Protocol, typename Type>
std::vector<uint8_t> ServerList(Protocol *Config, Type DataType) {
  UINTN Size = 0;
  std::vector<uint8_t> Bytes;
  // With a size of 0 a list that exists answers EFI_BUFFER_TOO_SMALL and puts the needed size in
  // Size. Another status means there is no list to read.
  if (Config->GetData(Config, DataType, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) return Bytes;
  Bytes.resize(Size);
  if (EFI_ERROR(Config->GetData(Config, DataType, &Size, Bytes.data()))) Bytes.clear();
  // The second call may report fewer bytes than the first, so the tail it did not fill is cut off.
  // After a failure Bytes is already empty and stays so.
  Bytes.resize(Size < Bytes.size() ? Size : Bytes.size());
  return Bytes;
}

}  // namespace

std::vector<std::string> DnsServerAddresses(EFI_BOOT_SERVICES *Bs, bool Ipv6) {
  std::vector<std::string> Servers;
  if (Ipv6) {
    EachInterface<EFI_IP6_CONFIG_PROTOCOL>(Bs, &gEfiIp6ConfigProtocolGuid, [&](auto *Config) {
      const auto Bytes = ServerList(Config, Ip6ConfigDataTypeDnsServer);
      // Addresses are packed 16 bytes each. The bound drops an incomplete one at the end: 40 bytes
      // give the addresses at 0 and 16, and the last 8 bytes are ignored.
      for (size_t I = 0; I + 16 <= Bytes.size(); I += 16) {
        Servers.push_back(AddressText(AF_INET6, Bytes.data() + I));
      }
    });
  } else {
    EachInterface<EFI_IP4_CONFIG2_PROTOCOL>(Bs, &gEfiIp4Config2ProtocolGuid, [&](auto *Config) {
      const auto Bytes = ServerList(Config, Ip4Config2DataTypeDnsServer);
      for (size_t I = 0; I + 4 <= Bytes.size(); I += 4) {
        Servers.push_back(AddressText(AF_INET, Bytes.data() + I));
      }
    });
  }
  return Servers;
}

std::optional<Peer> ConfiguredPeer(EFI_BOOT_SERVICES *Bs, bool Ipv6) {
  std::optional<Peer> Found;
  if (Ipv6) {
    EachInterface<EFI_TCP6_PROTOCOL>(Bs, &gEfiTcp6ProtocolGuid, [&](EFI_TCP6_PROTOCOL *Tcp) {
      EFI_TCP6_CONFIG_DATA Config{};
      if (EFI_ERROR(Tcp->GetModeData(Tcp, nullptr, &Config, nullptr, nullptr, nullptr))) return;
      // Port 0 means no remote end is set, so this child is passed over. When several children
      // qualify, the last in handle order is returned.
      if (Config.AccessPoint.RemotePort == 0) return;
      Found = Peer{AddressText(AF_INET6, &Config.AccessPoint.RemoteAddress),
                   Config.AccessPoint.RemotePort};
    });
  } else {
    EachInterface<EFI_TCP4_PROTOCOL>(Bs, &gEfiTcp4ProtocolGuid, [&](EFI_TCP4_PROTOCOL *Tcp) {
      EFI_TCP4_CONFIG_DATA Config{};
      if (EFI_ERROR(Tcp->GetModeData(Tcp, nullptr, &Config, nullptr, nullptr, nullptr))) return;
      if (Config.AccessPoint.RemotePort == 0) return;
      Found = Peer{AddressText(AF_INET, &Config.AccessPoint.RemoteAddress),
                   Config.AccessPoint.RemotePort};
    });
  }
  return Found;
}

void CancelNetworkWaits(EFI_BOOT_SERVICES *Bs) {
  // A null token asks Cancel for all pending tokens of that child. The statuses are dropped, so
  // one child's failure does not keep the others from being cancelled.
  EachInterface<EFI_TCP4_PROTOCOL>(Bs, &gEfiTcp4ProtocolGuid,
                                   [](EFI_TCP4_PROTOCOL *P) { P->Cancel(P, nullptr); });
  EachInterface<EFI_TCP6_PROTOCOL>(Bs, &gEfiTcp6ProtocolGuid,
                                   [](EFI_TCP6_PROTOCOL *P) { P->Cancel(P, nullptr); });
  EachInterface<EFI_DNS4_PROTOCOL>(Bs, &gEfiDns4ProtocolGuid,
                                   [](EFI_DNS4_PROTOCOL *P) { P->Cancel(P, nullptr); });
  EachInterface<EFI_DNS6_PROTOCOL>(Bs, &gEfiDns6ProtocolGuid,
                                   [](EFI_DNS6_PROTOCOL *P) { P->Cancel(P, nullptr); });
}

}  // namespace quilvane::tools
