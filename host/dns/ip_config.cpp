/*
 * Serves the DNS server lists of one controller through the IPv4 and IPv6 configuration protocols.
 * The protocol functions check arguments and data type, recover the IpConfig from the protocol
 * pointer and pass the address family to the shared members, so both protocols run the same list
 * and notification code. A successful SetDnsServers replaces the family's list and then signals
 * the events registered for that family. Controller_ is set once both protocols are installed and
 * cleared once both are removed.
 */
#include "host/dns/ip_config.h"

#include <cstring>

#include "host/core/interrupts.h"
#include "host/core/platform.h"
#include "platform/guids.h"

namespace quilvane::host::dns {

namespace {

EFI_BOOT_SERVICES *BootServices() { return Platform::Current().BootServices(); }

// Valid because Protocol is the first member of Ip4Record. The overload for IPv6 relies on the
// same layout in Ip6Record.
IpConfig *Owner(EFI_IP4_CONFIG2_PROTOCOL *This) {
  return reinterpret_cast<IpConfig::Ip4Record *>(This)->Owner;
}
IpConfig *Owner(EFI_IP6_CONFIG_PROTOCOL *This) {
  return reinterpret_cast<IpConfig::Ip6Record *>(This)->Owner;
}

// Only unicast addresses can be name servers.
bool IsUnicast(int Family, const uint8_t *A) {
  if (Family == AF_INET) {
    uint32_t All = A[0] | A[1] | A[2] | A[3];
    bool Broadcast = (A[0] & A[1] & A[2] & A[3]) == 0xff;
    return All != 0 && !Broadcast && (A[0] & 0xf0) != 0xe0;
  }
  bool Zero = true;
  for (int I = 0; I < 16; ++I) Zero = Zero && A[I] == 0;
  // A first byte of 0xff marks IPv6 multicast, and the all-zero address is the unspecified one.
  // IPv6 has no broadcast address to test for.
  return !Zero && A[0] != 0xff;
}

EFI_STATUS EFIAPI Ip4SetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                             UINTN DataSize, VOID *Data) {
  // Data and DataSize must be both given or both absent. NULL with a size of 0 is a valid request
  // that empties the list.
  if (This == nullptr || (Data == nullptr) != (DataSize == 0)) return EFI_INVALID_PARAMETER;
  if (DataType == Ip4Config2DataTypeInterfaceInfo) return EFI_WRITE_PROTECTED;
  if (DataType != Ip4Config2DataTypeDnsServer) return EFI_UNSUPPORTED;
  return Owner(This)->SetDnsServers(AF_INET, DataSize, Data);
}

EFI_STATUS EFIAPI Ip4GetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                             UINTN *DataSize, VOID *Data) {
  // NULL Data is accepted when *DataSize is 0, which lets a caller ask for the needed size first.
  if (This == nullptr || DataSize == nullptr || (*DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType != Ip4Config2DataTypeDnsServer) return EFI_NOT_FOUND;  // this host keeps no other
  return Owner(This)->GetDnsServers(AF_INET, DataSize, Data);
}

EFI_STATUS EFIAPI Ip4RegisterNotify(EFI_IP4_CONFIG2_PROTOCOL *This,
                                    EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) return EFI_INVALID_PARAMETER;
  if (DataType != Ip4Config2DataTypeDnsServer) return EFI_UNSUPPORTED;
  return Owner(This)->RegisterNotify(AF_INET, Event);
}

EFI_STATUS EFIAPI Ip4UnregisterNotify(EFI_IP4_CONFIG2_PROTOCOL *This,
                                      EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) return EFI_INVALID_PARAMETER;
  // Ip4RegisterNotify takes no event for another type, so there can be nothing to remove and the
  // answer is EFI_NOT_FOUND, not EFI_UNSUPPORTED.
  if (DataType != Ip4Config2DataTypeDnsServer) return EFI_NOT_FOUND;
  return Owner(This)->UnregisterNotify(AF_INET, Event);
}

// The IPv6 functions follow the same argument rules as the IPv4 ones, with this protocol's own
// type constants; a change to one set usually belongs in the other.
EFI_STATUS EFIAPI Ip6SetData(EFI_IP6_CONFIG_PROTOCOL *This, EFI_IP6_CONFIG_DATA_TYPE DataType,
                             UINTN DataSize, VOID *Data) {
  if (This == nullptr || (Data == nullptr) != (DataSize == 0)) return EFI_INVALID_PARAMETER;
  if (DataType == Ip6ConfigDataTypeInterfaceInfo) return EFI_WRITE_PROTECTED;
  if (DataType != Ip6ConfigDataTypeDnsServer) return EFI_UNSUPPORTED;
  return Owner(This)->SetDnsServers(AF_INET6, DataSize, Data);
}

EFI_STATUS EFIAPI Ip6GetData(EFI_IP6_CONFIG_PROTOCOL *This, EFI_IP6_CONFIG_DATA_TYPE DataType,
                             UINTN *DataSize, VOID *Data) {
  if (This == nullptr || DataSize == nullptr || (*DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType != Ip6ConfigDataTypeDnsServer) return EFI_NOT_FOUND;
  return Owner(This)->GetDnsServers(AF_INET6, DataSize, Data);
}

EFI_STATUS EFIAPI Ip6RegisterNotify(EFI_IP6_CONFIG_PROTOCOL *This,
                                    EFI_IP6_CONFIG_DATA_TYPE DataType, EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) return EFI_INVALID_PARAMETER;
  if (DataType != Ip6ConfigDataTypeDnsServer) return EFI_UNSUPPORTED;
  return Owner(This)->RegisterNotify(AF_INET6, Event);
}

EFI_STATUS EFIAPI Ip6UnregisterNotify(EFI_IP6_CONFIG_PROTOCOL *This,
                                      EFI_IP6_CONFIG_DATA_TYPE DataType, EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) return EFI_INVALID_PARAMETER;
  if (DataType != Ip6ConfigDataTypeDnsServer) return EFI_NOT_FOUND;
  return Owner(This)->UnregisterNotify(AF_INET6, Event);
}

}  // namespace

// Both records store this, so the object must stay at one address while its protocols are
// installed; the deleted copy operations keep it from being copied or moved.
IpConfig::IpConfig(std::vector<AddressBytes> Servers4, std::vector<AddressBytes> Servers6)
    : Ip4_{{Gated<Ip4SetData>::Call, Gated<Ip4GetData>::Call, Gated<Ip4RegisterNotify>::Call,
            Gated<Ip4UnregisterNotify>::Call},
           this},
      Ip6_{{Gated<Ip6SetData>::Call, Gated<Ip6GetData>::Call, Gated<Ip6RegisterNotify>::Call,
            Gated<Ip6UnregisterNotify>::Call},
           this},
      Servers4_(std::move(Servers4)),
      Servers6_(std::move(Servers6)) {}

// Lets an owner that fails half-way simply drop the object. Uninstall returns at once if nothing
// is installed.
IpConfig::~IpConfig() { Uninstall(); }

EFI_STATUS IpConfig::Install(EFI_HANDLE Controller) {
  if (Controller == nullptr) return EFI_INVALID_PARAMETER;
  if (Controller_ != nullptr) return EFI_ALREADY_STARTED;
  EFI_BOOT_SERVICES *BS = BootServices();
  EFI_HANDLE Handle = Controller;
  EFI_STATUS Status = BS->InstallProtocolInterface(&Handle, &gEfiIp4Config2ProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, &Ip4_.Protocol);
  if (EFI_ERROR(Status)) return Status;
  Status = BS->InstallProtocolInterface(&Handle, &gEfiIp6ConfigProtocolGuid, EFI_NATIVE_INTERFACE,
                                        &Ip6_.Protocol);
  if (EFI_ERROR(Status)) {
    BS->UninstallProtocolInterface(Controller, &gEfiIp4Config2ProtocolGuid, &Ip4_.Protocol);
    return Status;
  }
  // Set last, so after a failed attempt Install can be tried again and the destructor finds
  // nothing to remove.
  Controller_ = Controller;
  return EFI_SUCCESS;
}

EFI_STATUS IpConfig::Uninstall() {
  if (Controller_ == nullptr) return EFI_SUCCESS;
  EFI_BOOT_SERVICES *BS = BootServices();
  EFI_STATUS Status =
      BS->UninstallProtocolInterface(Controller_, &gEfiIp6ConfigProtocolGuid, &Ip6_.Protocol);
  if (EFI_ERROR(Status)) return Status;
  Status = BS->UninstallProtocolInterface(Controller_, &gEfiIp4Config2ProtocolGuid, &Ip4_.Protocol);
  // The IPv6 protocol is already gone at this point. It is installed again to match Controller_,
  // which stays set, so that a later Uninstall can start from the top.
  if (EFI_ERROR(Status)) {
    BS->InstallProtocolInterface(&Controller_, &gEfiIp6ConfigProtocolGuid, EFI_NATIVE_INTERFACE,
                                 &Ip6_.Protocol);
    return Status;
  }
  Controller_ = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS IpConfig::GetDnsServers(int Family, UINTN *DataSize, VOID *Data) const {
  const auto &List = Servers(Family);
  // An empty list is reported as not found, not as success with zero bytes.
  if (List.empty()) return EFI_NOT_FOUND;
  const size_t Size = AddressSize(Family);
  // Addresses are packed without gaps: two IPv4 servers need 2 * 4 = 8 bytes. A caller that offers
  // 4 gets 8 back in *DataSize with EFI_BUFFER_TOO_SMALL, and Data is left alone.
  const UINTN Needed = List.size() * Size;
  if (*DataSize < Needed) {
    *DataSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *Out = static_cast<uint8_t *>(Data);
  for (const auto &Address : List) {
    std::memcpy(Out, Address.data(), Size);
    Out += Size;
  }
  *DataSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS IpConfig::SetDnsServers(int Family, UINTN DataSize, const VOID *Data) {
  const size_t Size = AddressSize(Family);
  // The input must hold whole addresses: 6 bytes of IPv4 data leave 6 % 4 = 2 and are refused.
  // Zero bytes pass and give an empty list.
  if (DataSize % Size != 0) return EFI_BAD_BUFFER_SIZE;
  std::vector<AddressBytes> List;
  const auto *In = static_cast<const uint8_t *>(Data);
  // The new list is built aside, so one bad address refuses the whole call and the current list
  // stays as it was.
  for (UINTN Offset = 0; Offset < DataSize; Offset += Size) {
    if (!IsUnicast(Family, In + Offset)) return EFI_INVALID_PARAMETER;
    // Zeroed first, because one type holds both families and Size bytes are all that get copied
    // in.
    AddressBytes Address{};
    std::memcpy(Address.data(), In + Offset, Size);
    List.push_back(Address);
  }
  // Replaced before the events are signalled, so a notify function that reads the list gets the
  // new servers.
  ServersOf(Family) = std::move(List);
  // A copy: a notify function may unregister itself.
  const std::set<EFI_EVENT> Events = Family == AF_INET ? Notify4_ : Notify6_;
  for (EFI_EVENT Event : Events) BootServices()->SignalEvent(Event);
  return EFI_SUCCESS;
}

EFI_STATUS IpConfig::RegisterNotify(int Family, EFI_EVENT Event) {
  auto &Events = Family == AF_INET ? Notify4_ : Notify6_;
  // insert reports false for an event already in the set, so registering it twice is refused and
  // it is signalled once per change.
  return Events.insert(Event).second ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

EFI_STATUS IpConfig::UnregisterNotify(int Family, EFI_EVENT Event) {
  auto &Events = Family == AF_INET ? Notify4_ : Notify6_;
  return Events.erase(Event) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace quilvane::host::dns
