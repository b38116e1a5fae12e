// The answers that DNS children with EnableDnsCache share, per family, each address kept for its
// time to live. One cache serves every child of a service, since a caller that makes a fresh
// child for each lookup would otherwise never meet a cached answer.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "host/dns/address.h"

namespace quilvane::host::dns {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

class DnsCache {
 public:
  struct Entry {
    std::string Name;  // lower case, no trailing dot
    int Family;
    AddressBytes Address;
    std::chrono::steady_clock::time_point Expiry;
  };

  explicit DnsCache(Clock Now) : Now_(std::move(Now)) {}

  // The live addresses of the name, in the order they were stored; none when nothing is live.
  std::vector<AddressBytes> Find(const std::string &Name, int Family);
  // Replaces what the cache holds for the name with one answer; a TTL of 0 keeps nothing.
  void StoreAnswer(const std::string &Name, int Family, const std::vector<AddressBytes> &Addresses,
                   const std::vector<uint32_t> &TtlSeconds);
  // One entry, as a caller edits the cache: false when the entry exists and Override is off.
  bool Add(const std::string &Name, int Family, const AddressBytes &Address, uint32_t TtlSeconds,
           bool Override);
  // False when there is no such entry.
  bool Remove(const std::string &Name, int Family, const AddressBytes &Address);
  // The live entries of one family.
  std::vector<Entry> Entries(int Family);
  std::chrono::steady_clock::time_point Now() const { return Now_(); }

 private:
  void DropExpired();

  Clock Now_;
  std::vector<Entry> Entries_;
};

// The form names are compared in: lower case, one trailing dot removed.
std::string CanonicalName(const std::string &Name);

}  // namespace quilvane::host::dns
