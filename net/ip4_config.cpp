// EFI_IP4_CONFIG2_PROTOCOL over the stack's interface: DHCP by default (address, router and DNS
// servers from DHCPv4), static settings when the policy is static.
#include "lwip/dhcp.h"
#include "lwip/dns.h"
#include "lwip/netif.h"
#include "net/controller.h"
#include "net/stack.h"

namespace net {

namespace {

Controller *Of(EFI_IP4_CONFIG2_PROTOCOL *This) {
  return ControllerOf(This, &Controller::Ip4Config);
}

UINT32 AddressWord(const EFI_IPv4_ADDRESS &Address) {
  UINT32 Word;
  CopyBytes(&Word, Address.Addr, 4);
  return Word;
}

EFI_IPv4_ADDRESS AddressOf(UINT32 Word) {
  EFI_IPv4_ADDRESS Address;
  CopyBytes(Address.Addr, &Word, 4);
  return Address;
}

VOID SignalRegistered(Controller *Owner, EFI_IP4_CONFIG2_DATA_TYPE Type) {
  for (EFI_EVENT Event : Owner->Notify[Type]) {
    if (Event != nullptr) gBS->SignalEvent(Event);
  }
}

// Copies Size bytes of Data out where the caller's buffer holds them.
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
  const UINT32 Address = ip4_addr_get_u32(netif_ip4_addr(Netif));
  const UINT32 Mask = ip4_addr_get_u32(netif_ip4_netmask(Netif));
  const UINT32 Gateway = ip4_addr_get_u32(netif_ip4_gw(Netif));
  const UINT32 Routes = Address == 0 ? 0 : (Gateway != 0 ? 2 : 1);
  const UINTN Size = sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + Routes * sizeof(EFI_IP4_ROUTE_TABLE);
  if (*DataSize < Size || Data == nullptr) {
    *DataSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = Size;
  auto *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Data);
  ZeroBytes(Info, Size);
  const CHAR16 Name[] = u"eth0";
  CopyBytes(Info->Name, Name, sizeof(Name));
  Info->IfType = Owner->Snp->Mode->IfType;
  Info->HwAddressSize = Netif->hwaddr_len;
  CopyBytes(Info->HwAddress.Addr, Netif->hwaddr, Netif->hwaddr_len);
  Info->StationAddress = AddressOf(Address);
  Info->SubnetMask = AddressOf(Mask);
  Info->RouteTableSize = Routes;
  auto *Table = reinterpret_cast<EFI_IP4_ROUTE_TABLE *>(Info + 1);
  Info->RouteTable = Routes == 0 ? nullptr : Table;
  if (Routes >= 1) {
    Table[0].SubnetAddress = AddressOf(Address & Mask);
    Table[0].SubnetMask = AddressOf(Mask);
  }
  if (Routes == 2) Table[1].GatewayAddress = AddressOf(Gateway);
  return EFI_SUCCESS;
}

EFI_STATUS GetDnsServers(UINTN *DataSize, VOID *Data) {
  EFI_IPv4_ADDRESS Servers[DNS_MAX_SERVERS];
  UINTN Count = 0;
  for (u8_t I = 0; I < DNS_MAX_SERVERS; I++) {
    const ip_addr_t *Server = dns_getserver(I);
    if (IP_IS_V4(Server) && !ip_addr_isany(Server)) {
      Servers[Count++] = AddressOf(ip4_addr_get_u32(ip_2_ip4(Server)));
    }
  }
  if (Count == 0) return EFI_NOT_FOUND;
  return Give(Servers, Count * sizeof(EFI_IPv4_ADDRESS), DataSize, Data);
}

EFI_STATUS EFIAPI GetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                          UINTN *DataSize, VOID *Data) {
  if (This == nullptr || DataSize == nullptr || (*DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  Controller *Owner = Of(This);
  StackEntry Entry;
  if (!Entry.Entered()) return EFI_NOT_READY;
  struct netif *Netif = &Owner->Link->Netif;
  switch (DataType) {
    case Ip4Config2DataTypeInterfaceInfo:
      return GetInterfaceInfo(Owner, DataSize, Data);
    case Ip4Config2DataTypePolicy:
      return Give(&Owner->Policy, sizeof(Owner->Policy), DataSize, Data);
    case Ip4Config2DataTypeManualAddress: {
      if (Owner->Policy != Ip4Config2PolicyStatic) return EFI_NOT_FOUND;
      EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {
          AddressOf(ip4_addr_get_u32(netif_ip4_addr(Netif))),
          AddressOf(ip4_addr_get_u32(netif_ip4_netmask(Netif)))};
      return Give(&Manual, sizeof(Manual), DataSize, Data);
    }
    case Ip4Config2DataTypeGateway: {
      const UINT32 Gateway = ip4_addr_get_u32(netif_ip4_gw(Netif));
      if (Gateway == 0) return EFI_NOT_FOUND;
      EFI_IPv4_ADDRESS Address = AddressOf(Gateway);
      return Give(&Address, sizeof(Address), DataSize, Data);
    }
    case Ip4Config2DataTypeDnsServer:
      return GetDnsServers(DataSize, Data);
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS SetPolicy(Controller *Owner, UINTN DataSize, const VOID *Data) {
  if (DataSize != sizeof(EFI_IP4_CONFIG2_POLICY)) return EFI_BAD_BUFFER_SIZE;
  EFI_IP4_CONFIG2_POLICY Policy;
  CopyBytes(&Policy, Data, sizeof(Policy));
  if (Policy >= Ip4Config2PolicyMax) return EFI_INVALID_PARAMETER;
  if (Policy == Owner->Policy) return EFI_SUCCESS;
  struct netif *Netif = &Owner->Link->Netif;
  Owner->Policy = Policy;
  // A change of policy clears what the old one configured.
  dhcp_release_and_stop(Netif);
  netif_set_addr(Netif, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4);
  if (Policy == Ip4Config2PolicyDhcp) dhcp_start(Netif);
  SignalRegistered(Owner, Ip4Config2DataTypePolicy);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                          UINTN DataSize, VOID *Data) {
  if (This == nullptr || (Data == nullptr && DataSize != 0) || (Data != nullptr && DataSize == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  Controller *Owner = Of(This);
  StackEntry Entry;
  if (!Entry.Entered()) return EFI_NOT_READY;
  struct netif *Netif = &Owner->Link->Netif;
  switch (DataType) {
    case Ip4Config2DataTypePolicy:
      if (Data == nullptr) return EFI_INVALID_PARAMETER;
      return SetPolicy(Owner, DataSize, Data);
    case Ip4Config2DataTypeManualAddress: {
      if (Owner->Policy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
      EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {};
      if (Data != nullptr) {
        if (DataSize != sizeof(Manual)) return EFI_BAD_BUFFER_SIZE;
        CopyBytes(&Manual, Data, sizeof(Manual));
      }
      ip4_addr_t Address, Mask;
      ip4_addr_set_u32(&Address, AddressWord(Manual.Address));
      ip4_addr_set_u32(&Mask, AddressWord(Manual.SubnetMask));
      netif_set_addr(Netif, &Address, &Mask, netif_ip4_gw(Netif));
      SignalRegistered(Owner, DataType);
      return EFI_SUCCESS;
    }
    case Ip4Config2DataTypeGateway: {
      if (Owner->Policy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
      if (DataSize % sizeof(EFI_IPv4_ADDRESS) != 0) return EFI_BAD_BUFFER_SIZE;
      ip4_addr_t Gateway;
      ip4_addr_set_u32(&Gateway,
                       Data == nullptr ? 0 : AddressWord(*static_cast<EFI_IPv4_ADDRESS *>(Data)));
      netif_set_gw(Netif, &Gateway);
      SignalRegistered(Owner, DataType);
      return EFI_SUCCESS;
    }
    case Ip4Config2DataTypeDnsServer: {
      if (DataSize % sizeof(EFI_IPv4_ADDRESS) != 0) return EFI_BAD_BUFFER_SIZE;
      const UINTN Count = DataSize / sizeof(EFI_IPv4_ADDRESS);
      auto *List = static_cast<EFI_IPv4_ADDRESS *>(Data);
      for (u8_t I = 0; I < DNS_MAX_SERVERS; I++) {
        ip_addr_t Server = IPADDR4_INIT(I < Count ? AddressWord(List[I]) : 0);
        dns_setserver(I, &Server);
      }
      SignalRegistered(Owner, DataType);
      return EFI_SUCCESS;
    }
    case Ip4Config2DataTypeInterfaceInfo:
      return EFI_WRITE_PROTECTED;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS EFIAPI RegisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *This,
                                     EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr || DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_EVENT *Slots = Of(This)->Notify[DataType];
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

EFI_STATUS EFIAPI UnregisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *This,
                                       EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr || DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_EVENT *Slots = Of(This)->Notify[DataType];
  for (UINTN I = 0; I < kNotifyCapacity; I++) {
    if (Slots[I] == Event) {
      Slots[I] = nullptr;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace

VOID InitIp4Config(Controller *Owner) {
  Owner->Ip4Config = {SetData, GetData, RegisterDataNotify, UnregisterDataNotify};
  Owner->Policy = Ip4Config2PolicyDhcp;
}

VOID StartIp4Config(Controller *Owner) {
  if (Owner->Policy == Ip4Config2PolicyDhcp) dhcp_start(&Owner->Link->Netif);
}

VOID NoteIp4Changes(Controller *Owner) {
  const UINT32 Address = ip4_addr_get_u32(netif_ip4_addr(&Owner->Link->Netif));
  if (Address == Owner->ReportedAddress) return;
  Owner->ReportedAddress = Address;
  SignalRegistered(Owner, Ip4Config2DataTypeInterfaceInfo);
}

VOID CloseIp4Config(Controller *Owner) { dhcp_release_and_stop(&Owner->Link->Netif); }

}  // namespace net
