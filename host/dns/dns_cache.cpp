/*
 * Keeps a flat list of name, family, address and expiry, searched linearly. Names pass through
 * CanonicalName on the way in and on lookup, so they can be compared exactly. Reads and Add first
 * drop what has expired, using the injected clock, so no background cleanup is needed.
 */
#include "host/dns/dns_cache.h"

#include <algorithm>

namespace quilvane::host::dns {

std::string CanonicalName(const std::string &Name) {
  std::string Out = Name;
  // Removes one dot only: "Host.Example." becomes "host.example".
  if (!Out.empty() && Out.back() == '.') Out.pop_back();
  for (char &C : Out) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Out;
}

void DnsCache::DropExpired() {
  const auto T = Now_();
  // An entry whose expiry equals the current time is already gone.
  std::erase_if(Entries_, [&](const Entry &E) { return E.Expiry <= T; });
}

std::vector<AddressBytes> DnsCache::Find(const std::string &Name, int Family) {
  DropExpired();
  const std::string Key = CanonicalName(Name);
  std::vector<AddressBytes> Out;
  for (const auto &E : Entries_) {
    if (E.Family == Family && E.Name == Key) Out.push_back(E.Address);
  }
  return Out;
}

void DnsCache::StoreAnswer(const std::string &Name, int Family,
                           const std::vector<AddressBytes> &Addresses,
                           const std::vector<uint32_t> &TtlSeconds) {
  const std::string Key = CanonicalName(Name);
  // The old addresses go even when the new answer adds none, so an answer whose TTLs are all 0
  // empties the name for this family.
  std::erase_if(Entries_, [&](const Entry &E) { return E.Family == Family && E.Name == Key; });
  const auto T = Now_();
  // Bounded by the shorter list; an address without a TTL is not stored.
  for (size_t I = 0; I < Addresses.size() && I < TtlSeconds.size(); ++I) {
    if (TtlSeconds[I] == 0) continue;
    Entries_.push_back({Key, Family, Addresses[I], T + std::chrono::seconds(TtlSeconds[I])});
  }
}

bool DnsCache::Add(const std::string &Name, int Family, const AddressBytes &Address,
                   uint32_t TtlSeconds, bool Override) {
  DropExpired();
  const std::string Key = CanonicalName(Name);
  const auto Expiry = Now_() + std::chrono::seconds(TtlSeconds);
  // An entry is identified by name, family and address together, so a second address for a name is
  // a new entry. Override renews the expiry and keeps the place in the list.
  for (auto &E : Entries_) {
    if (E.Family == Family && E.Name == Key && E.Address == Address) {
      if (!Override) return false;
      E.Expiry = Expiry;
      return true;
    }
  }
  Entries_.push_back({Key, Family, Address, Expiry});
  return true;
}

bool DnsCache::Remove(const std::string &Name, int Family, const AddressBytes &Address) {
  const std::string Key = CanonicalName(Name);
  return std::erase_if(Entries_, [&](const Entry &E) {
           return E.Family == Family && E.Name == Key && E.Address == Address;
         }) != 0;
}

// Returns copies, which later changes to the cache do not affect.
std::vector<DnsCache::Entry> DnsCache::Entries(int Family) {
  DropExpired();
  std::vector<Entry> Out;
  for (const auto &E : Entries_) {
    if (E.Family == Family) Out.push_back(E);
  }
  return Out;
}

}  // namespace quilvane::host::dns
