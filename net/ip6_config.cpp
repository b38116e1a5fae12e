// EFI_IP6_CONFIG_PROTOCOL over the stack's interface: automatic by default (a link-local
// address, then addresses from router advertisements, and DNS servers from their RDNSS
// option), manual addresses under the manual policy. A manual address is usable at once: its
// duplicate detection would need multicast reception, which some networks do not give.
#include "lwip/dns.h"
#include "lwip/netif.h"
#include "net/controller.h"
#include "net/stack.h"

namespace net {

namespace {

Controller *Of(EFI_IP6_CONFIG_PROTOCOL *This) { return ControllerOf(This, &Controller::Ip6Config); }

VOID SignalRegistered(Controller *Owner, EFI_IP6_CONFIG_DATA_TYPE Type) {
  for (EFI_EVENT Event : Owner->Notify6[Type]) {
    if (Event != nullptr) gBS->SignalEvent(Event);
  }
}

EFI_STATUS Give(const VOID *Data, UINTN Size, UINTN *DataSize, VOID *Buffer) {
  if (*DataSize < Size || Buffer == nullptr) {
    *DataSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = Size;
  CopyBytes(Buffer, Data, Size);
  return EFI_SUCCESS;
}

EFI_STATUS GetInterfaceInfo(Controller *Owner, UINTN *DataSize, VOID *Data) {
  struct netif *Netif = &Owner->Link->Netif;
  UINT32 Count = 0;
  for (s8_t I = 0; I < LWIP_IPV6_NUM_ADDRESSES; I++) {
    if (ip6_addr_isvalid(netif_ip6_addr_state(Netif, I))) Count++;
  }
  const UINTN Size = sizeof(EFI_IP6_CONFIG_INTERFACE_INFO) + Count * sizeof(EFI_IP6_ADDRESS_INFO);
  if (*DataSize < Size || Data == nullptr) {
    *DataSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = Size;
  auto *Info = static_cast<EFI_IP6_CONFIG_INTERFACE_INFO *>(Data);
  ZeroBytes(Info, Size);
  const CHAR16 Name[] = u"eth0";
  CopyBytes(Info->Name, Name, sizeof(Name));
  Info->IfType = Owner->Snp->Mode->IfType;
  Info->HwAddressSize = Netif->hwaddr_len;
  CopyBytes(Info->HwAddress.Addr, Netif->hwaddr, Netif->hwaddr_len);
  auto *List = reinterpret_cast<EFI_IP6_ADDRESS_INFO *>(Info + 1);
  Info->AddressInfoCount = Count;
  Info->AddressInfo = Count == 0 ? nullptr : List;
  UINT32 At = 0;
  for (s8_t I = 0; I < LWIP_IPV6_NUM_ADDRESSES; I++) {
    if (!ip6_addr_isvalid(netif_ip6_addr_state(Netif, I))) continue;
    CopyBytes(List[At].Address.Addr, netif_ip6_addr(Netif, I)->addr, 16);
    List[At].PrefixLength = 64;  // the stack keeps no other length
    At++;
  }
  return EFI_SUCCESS;
}

EFI_STATUS GetDnsServers(UINTN *DataSize, VOID *Data) {
  EFI_IPv6_ADDRESS Servers[DNS_MAX_SERVERS];
  UINTN Count = 0;
  for (u8_t I = 0; I < DNS_MAX_SERVERS; I++) {
    const ip_addr_t *Server = dns_getserver(I);
    if (IP_IS_V6(Server) && !ip_addr_isany(Server)) {
      CopyBytes(Servers[Count++].Addr, ip_2_ip6(Server)->addr, 16);
    }
  }
  if (Count == 0) return EFI_NOT_FOUND;
  return Give(Servers, Count * sizeof(EFI_IPv6_ADDRESS), DataSize, Data);
}

EFI_STATUS EFIAPI GetData(EFI_IP6_CONFIG_PROTOCOL *This, EFI_IP6_CONFIG_DATA_TYPE DataType,
                          UINTN *DataSize, VOID *Data) {
  if (This == nullptr || DataSize == nullptr || (*DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  Controller *Owner = Of(This);
  StackEntry Entry;
  if (!Entry.Entered()) return EFI_NOT_READY;
  switch (DataType) {
    case Ip6ConfigDataTypeInterfaceInfo:
      return GetInterfaceInfo(Owner, DataSize, Data);
    case Ip6ConfigDataTypePolicy:
      return Give(&Owner->Policy6, sizeof(Owner->Policy6), DataSize, Data);
    case Ip6ConfigDataTypeDnsServer:
      return GetDnsServers(DataSize, Data);
    case Ip6ConfigDataTypeAltInterfaceId:
    case Ip6ConfigDataTypeDupAddrDetectTransmits:
    case Ip6ConfigDataTypeManualAddress:
    case Ip6ConfigDataTypeGateway:
      return EFI_NOT_FOUND;  // not kept by this stack
    default:
      return EFI_INVALID_PARAMETER;
  }
}

// Every address but the link-local one goes with a change of policy.
VOID DropGlobalAddresses(struct netif *Netif) {
  for (s8_t I = 1; I < LWIP_IPV6_NUM_ADDRESSES; I++) {
    netif_ip6_addr_set_state(Netif, I, IP6_ADDR_INVALID);
  }
}

EFI_STATUS AddManualAddresses(Controller *Owner, UINTN DataSize, const VOID *Data) {
  if (Owner->Policy6 != Ip6ConfigPolicyManual) return EFI_WRITE_PROTECTED;
  if (DataSize % sizeof(EFI_IP6_CONFIG_MANUAL_ADDRESS) != 0) return EFI_BAD_BUFFER_SIZE;
  struct netif *Netif = &Owner->Link->Netif;
  const auto *List = static_cast<const EFI_IP6_CONFIG_MANUAL_ADDRESS *>(Data);
  const UINTN Count = DataSize / sizeof(EFI_IP6_CONFIG_MANUAL_ADDRESS);
  DropGlobalAddresses(Netif);
  for (UINTN I = 0; I < Count; I++) {
    if (List[I].IsAnycast) return EFI_UNSUPPORTED;
    ip6_addr_t Address;
    ip6_addr_set_zero(&Address);
    CopyBytes(Address.addr, List[I].Address.Addr, 16);
    ip6_addr_assign_zone(&Address, IP6_UNICAST, Netif);
    s8_t Index = -1;
    if (netif_add_ip6_address(Netif, &Address, &Index) != ERR_OK) return EFI_OUT_OF_RESOURCES;
    netif_ip6_addr_set_state(Netif, Index, IP6_ADDR_PREFERRED);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetData(EFI_IP6_CONFIG_PROTOCOL *This, EFI_IP6_CONFIG_DATA_TYPE DataType,
                          UINTN DataSize, VOID *Data) {
  if (This == nullptr || (Data == nullptr && DataSize != 0) || (Data != nullptr && DataSize == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  Controller *Owner = Of(This);
  StackEntry Entry;
  if (!Entry.Entered()) return EFI_NOT_READY;
  struct netif *Netif = &Owner->Link->Netif;
  EFI_STATUS Status = EFI_SUCCESS;
  switch (DataType) {
    case Ip6ConfigDataTypePolicy: {
      if (DataSize != sizeof(EFI_IP6_CONFIG_POLICY)) return EFI_BAD_BUFFER_SIZE;
      EFI_IP6_CONFIG_POLICY Policy;
      CopyBytes(&Policy, Data, sizeof(Policy));
      if (Policy != Ip6ConfigPolicyManual && Policy != Ip6ConfigPolicyAutomatic) {
        return EFI_INVALID_PARAMETER;
      }
      if (Policy == Owner->Policy6) return EFI_SUCCESS;
      Owner->Policy6 = Policy;
      DropGlobalAddresses(Netif);
      netif_set_ip6_autoconfig_enabled(Netif, Policy == Ip6ConfigPolicyAutomatic ? 1 : 0);
      break;
    }
    case Ip6ConfigDataTypeManualAddress:
      Status = AddManualAddresses(Owner, DataSize, Data);
      break;
    case Ip6ConfigDataTypeDnsServer: {
      if (DataSize % sizeof(EFI_IPv6_ADDRESS) != 0) return EFI_BAD_BUFFER_SIZE;
      ip_addr_t Server;
      ip_addr_set_zero_ip6(&Server);
      if (Data != nullptr) {
        CopyBytes(ip_2_ip6(&Server)->addr, static_cast<EFI_IPv6_ADDRESS *>(Data)->Addr, 16);
        ip6_addr_assign_zone(ip_2_ip6(&Server), IP6_UNKNOWN, Netif);
      }
      // The stack's list is shared with IPv4: an IPv6 server takes its last entry.
      dns_setserver(DNS_MAX_SERVERS - 1, Data == nullptr ? nullptr : &Server);
      break;
    }
    case Ip6ConfigDataTypeInterfaceInfo:
      return EFI_WRITE_PROTECTED;
    case Ip6ConfigDataTypeAltInterfaceId:
    case Ip6ConfigDataTypeDupAddrDetectTransmits:
    case Ip6ConfigDataTypeGateway:
      return EFI_UNSUPPORTED;  // routers come from their advertisements only
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (!EFI_ERROR(Status)) SignalRegistered(Owner, DataType);
  return Status;
}

EFI_STATUS EFIAPI RegisterDataNotify(EFI_IP6_CONFIG_PROTOCOL *This,
                                     EFI_IP6_CONFIG_DATA_TYPE DataType, EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr || DataType >= Ip6ConfigDataTypeMaximum) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_EVENT *Slots = Of(This)->Notify6[DataType];
  for (UINTN I = 0; I < kNotifyCapacity; I++) {
    if (Slots[I] == Event) return EFI_ACCESS_DENIED;
  }
  for (UINTN I = 0; I < kNotifyCapacity; I++) {
    if (Slots[I] == nullptr) {
      Slots[I] = Event;
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI UnregisterDataNotify(EFI_IP6_CONFIG_PROTOCOL *This,
                                       EFI_IP6_CONFIG_DATA_TYPE DataType, EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr || DataType >= Ip6ConfigDataTypeMaximum) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_EVENT *Slots = Of(This)->Notify6[DataType];
  for (UINTN I = 0; I < kNotifyCapacity; I++) {
    if (Slots[I] == Event) {
      Slots[I] = nullptr;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace

VOID InitIp6Config(Controller *Owner) {
  Owner->Ip6Config = {SetData, GetData, RegisterDataNotify, UnregisterDataNotify};
  Owner->Policy6 = Ip6ConfigPolicyAutomatic;
}

VOID NoteIp6Changes(Controller *Owner) {
  struct netif *Netif = &Owner->Link->Netif;
  BOOLEAN Changed = FALSE;
  for (s8_t I = 0; I < LWIP_IPV6_NUM_ADDRESSES; I++) {
    const UINT8 State = netif_ip6_addr_state(Netif, I);
    if (State != Owner->ReportedStates6[I]) Changed = TRUE;
    Owner->ReportedStates6[I] = State;
  }
  if (Changed) SignalRegistered(Owner, Ip6ConfigDataTypeInterfaceInfo);
}

}  // namespace net
