// EFI_IP4_CONFIG2_PROTOCOL and EFI_IP6_CONFIG_PROTOCOL on a network controller, as far as the DNS
// server lists: GetData and SetData of the DNS server type, and change notifications for it.
#pragma once

#include <set>
#include <vector>

#include "host/dns/address.h"
#include "platform/uefi.h"

namespace quilvane::host::dns {

class IpConfig {
 public:
  IpConfig(std::vector<AddressBytes> Servers4, std::vector<AddressBytes> Servers6);
  IpConfig(const IpConfig &) = delete;
  IpConfig &operator=(const IpConfig &) = delete;
  ~IpConfig();

  // Installs both protocols on the controller; on failure nothing stays installed.
  EFI_STATUS Install(EFI_HANDLE Controller);
  EFI_STATUS Uninstall();

  // The lists as they stand now (SetData may change them).
  const std::vector<AddressBytes> &Servers(int Family) const {
    return Family == AF_INET ? Servers4_ : Servers6_;
  }

  // Both protocols begin their record, so an operation finds the IpConfig from This.
  struct Ip4Record {
    EFI_IP4_CONFIG2_PROTOCOL Protocol;
    IpConfig *Owner;
  };
  struct Ip6Record {
    EFI_IP6_CONFIG_PROTOCOL Protocol;
    IpConfig *Owner;
  };

  EFI_STATUS GetDnsServers(int Family, UINTN *DataSize, VOID *Data) const;
  EFI_STATUS SetDnsServers(int Family, UINTN DataSize, const VOID *Data);
  EFI_STATUS RegisterNotify(int Family, EFI_EVENT Event);
  EFI_STATUS UnregisterNotify(int Family, EFI_EVENT Event);

 private:
  std::vector<AddressBytes> &ServersOf(int Family) {
    return Family == AF_INET ? Servers4_ : Servers6_;
  }

  EFI_HANDLE Controller_ = nullptr;
  Ip4Record Ip4_;
  Ip6Record Ip6_;
  std::vector<AddressBytes> Servers4_;
  std::vector<AddressBytes> Servers6_;
  std::set<EFI_EVENT> Notify4_;
  std::set<EFI_EVENT> Notify6_;
};

}  // namespace quilvane::host::dns
