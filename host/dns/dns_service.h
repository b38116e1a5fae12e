// DNS4 and DNS6 on a network controller: the two service bindings, their children's protocols
// over c-ares, and the IP configuration protocols that report the name servers. The driver finds
// all four on the controller; tests and tools install them through DnsService.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/dns/address.h"
#include "host/dns/dns_cache.h"
#include "host/dns/ip_config.h"
#include "platform/uefi.h"

namespace quilvane::host::dns {

struct Options {
  // The name servers of each family; nothing given: the "nameserver" lines of ResolvConf.
  std::optional<std::vector<AddressBytes>> Servers4;
  std::optional<std::vector<AddressBytes>> Servers6;
  std::string ResolvConf = "/etc/resolv.conf";
  // The port every server is asked on (UDP, or TCP for children configured with protocol 6).
  uint16_t Port = 53;
  // Consulted before any server, at every lookup.
  std::string HostsFile = "/etc/hosts";
  // The clock of the cache's times to live; empty: the monotonic clock.
  Clock Now;
};

class DnsChildBase;

class DnsService {
 public:
  DnsService();
  DnsService(const DnsService &) = delete;
  DnsService &operator=(const DnsService &) = delete;
  ~DnsService();

  // Installs EFI_IP4_CONFIG2_PROTOCOL, EFI_IP6_CONFIG_PROTOCOL and the DNS4 and DNS6 service
  // bindings on the controller. On failure nothing stays installed.
  EFI_STATUS Install(EFI_HANDLE Controller, Options Opts = {});
  // Destroys the children that are left (their tokens end with EFI_ABORTED), then removes the
  // four protocols.
  EFI_STATUS Uninstall();

  // Children alive, of one family (AF_INET, AF_INET6) or of both (0).
  size_t ChildCount(int Family = 0) const;

  IpConfig *GetIpConfig() { return IpConfig_.get(); }
  DnsCache *Cache() { return Cache_.get(); }
  const Options &GetOptions() const { return Options_; }

  struct BindingRecord {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    DnsService *Owner;
    int Family;
  };
  EFI_STATUS CreateChild(int Family, EFI_HANDLE *ChildHandle);
  EFI_STATUS DestroyChild(int Family, EFI_HANDLE ChildHandle);

 private:
  EFI_HANDLE Controller_ = nullptr;
  Options Options_;
  std::unique_ptr<IpConfig> IpConfig_;
  std::unique_ptr<DnsCache> Cache_;
  BindingRecord Binding4_;
  BindingRecord Binding6_;
  std::list<std::unique_ptr<DnsChildBase>> Children_;
};

}  // namespace quilvane::host::dns
