// Lookups of either family run in the stack's DNS client, whose callback may come long after
// the token that asked was cancelled: each lookup is a slot of a fixed table that the callback
// finds by index, and a cancelled slot only forgets its token. The two families' tokens and
// answers have one layout but for the addresses' size.
#include "net/dns.h"

#include "lwip/dns.h"
#include "net/stack.h"

namespace net {

namespace {

constexpr UINT32 kDns4Signature = 0x34534e44;  // "DNS4"
constexpr UINT32 kDns6Signature = 0x36534e44;  // "DNS6"
constexpr UINTN kLookups = 16;

static_assert(sizeof(EFI_DNS4_COMPLETION_TOKEN) == sizeof(EFI_DNS6_COMPLETION_TOKEN));
static_assert(offsetof(EFI_DNS4_COMPLETION_TOKEN, RspData) ==
              offsetof(EFI_DNS6_COMPLETION_TOKEN, RspData));
static_assert(sizeof(DNS_HOST_TO_ADDR_DATA) == sizeof(DNS6_HOST_TO_ADDR_DATA));

struct DnsChild {
  UINT32 Signature;
  union {
    EFI_DNS4_PROTOCOL Protocol4;
    EFI_DNS6_PROTOCOL Protocol6;
  };
  EFI_HANDLE Handle;
  Controller *Owner;
  DnsChild *Next;
  BOOLEAN Ipv6;
  BOOLEAN Configured;
};

struct Lookup {
  BOOLEAN InUse;  // until the stack's callback has come
  DnsChild *Child;
  EFI_DNS4_COMPLETION_TOKEN *Token;  // of either family; nullptr once cancelled
  BOOLEAN Ipv6;
  BOOLEAN Answered;
  BOOLEAN Found;
  ip_addr_t Address;
};

DnsChild *gChildren = nullptr;
Lookup gLookups[kLookups];

DnsChild *OfProtocol(VOID *This, UINT32 Signature) {
  if (This == nullptr) return nullptr;
  auto *Child =
      reinterpret_cast<DnsChild *>(reinterpret_cast<UINT8 *>(This) - offsetof(DnsChild, Protocol4));
  return Child->Signature == Signature ? Child : nullptr;
}
DnsChild *Of(EFI_DNS4_PROTOCOL *This) { return OfProtocol(This, kDns4Signature); }
DnsChild *Of(EFI_DNS6_PROTOCOL *This) { return OfProtocol(This, kDns6Signature); }

VOID OnFound(const char *, const ip_addr_t *Address, void *Argument) {
  Lookup &L = gLookups[reinterpret_cast<UINTN>(Argument)];
  L.Answered = TRUE;
  L.Found = Address != nullptr && (L.Ipv6 ? IP_IS_V6(Address) : IP_IS_V4(Address));
  if (L.Found) L.Address = *Address;
}

// The answer in pool memory the caller frees: the record and its address list.
EFI_STATUS Answer(const Lookup &L) {
  const UINTN Size = L.Ipv6 ? 16 : 4;
  auto *Data = static_cast<DNS_HOST_TO_ADDR_DATA *>(Allocate(sizeof(DNS_HOST_TO_ADDR_DATA)));
  auto *List = static_cast<UINT8 *>(Allocate(Size));
  if (Data == nullptr || List == nullptr) {
    Free(Data);
    Free(List);
    return EFI_OUT_OF_RESOURCES;
  }
  if (L.Ipv6) {
    CopyBytes(List, ip_2_ip6(&L.Address)->addr, 16);
  } else {
    CopyBytes(List, &ip_2_ip4(&L.Address)->addr, 4);
  }
  Data->IpCount = 1;
  Data->IpList = reinterpret_cast<EFI_IPv4_ADDRESS *>(List);
  L.Token->RspData.H2AData = Data;
  return EFI_SUCCESS;
}

VOID Finish(Lookup &L) {
  if (L.Token != nullptr) {
    EFI_DNS4_COMPLETION_TOKEN *Token = L.Token;
    Token->Status = L.Found ? Answer(L) : EFI_NOT_FOUND;
    gBS->SignalEvent(Token->Event);
  }
  L = Lookup{};
}

// Forgets the child's tokens (only Only, when given), ended with Status.
BOOLEAN ForgetTokens(DnsChild *Child, VOID *Only, EFI_STATUS Status) {
  BOOLEAN Any = FALSE;
  for (Lookup &L : gLookups) {
    if (!L.InUse || L.Token == nullptr || L.Child != Child) continue;
    if (Only != nullptr && L.Token != Only) continue;
    L.Token->Status = Status;
    gBS->SignalEvent(L.Token->Event);
    L.Token = nullptr;
    Any = TRUE;
  }
  return Any;
}

EFI_STATUS StartLookup(DnsChild *Child, CHAR16 *HostName, EFI_DNS4_COMPLETION_TOKEN *Token) {
  if (Child == nullptr || HostName == nullptr || Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  StackEntry Entry;
  if (!Entry.Entered()) return EFI_NOT_READY;
  if (!Child->Configured) return EFI_NOT_STARTED;
  CHAR8 Name[DNS_MAX_NAME_LENGTH + 1];
  UINTN Length = 0;
  for (; HostName[Length] != 0; Length++) {
    if (Length == DNS_MAX_NAME_LENGTH || HostName[Length] > 0x7e || HostName[Length] <= 0x20) {
      return EFI_INVALID_PARAMETER;
    }
    Name[Length] = static_cast<CHAR8>(HostName[Length]);
  }
  if (Length == 0) return EFI_INVALID_PARAMETER;
  Name[Length] = 0;
  UINTN Slot = 0;
  while (Slot < kLookups && gLookups[Slot].InUse) Slot++;
  if (Slot == kLookups) return EFI_OUT_OF_RESOURCES;
  Lookup &L = gLookups[Slot];
  L = Lookup{};
  L.InUse = TRUE;
  L.Child = Child;
  L.Token = Token;
  L.Ipv6 = Child->Ipv6;
  Token->Status = EFI_NOT_READY;
  Token->RspData.H2AData = nullptr;
  ip_addr_t Address;
  const err_t Error =
      dns_gethostbyname_addrtype(Name, &Address, OnFound, reinterpret_cast<void *>(Slot),
                                 Child->Ipv6 ? LWIP_DNS_ADDRTYPE_IPV6 : LWIP_DNS_ADDRTYPE_IPV4);
  if (Error == ERR_OK) {
    OnFound(Name, &Address, reinterpret_cast<void *>(Slot));  // known already; settled below
  } else if (Error != ERR_INPROGRESS) {
    L = Lookup{};
    return Error == ERR_VAL ? EFI_NO_MAPPING : EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Unconfigure(DnsChild *Child) {
  ForgetTokens(Child, nullptr, EFI_ABORTED);
  Child->Configured = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Configure4(EFI_DNS4_PROTOCOL *This, EFI_DNS4_CONFIG_DATA *Config) {
  DnsChild *Child = Of(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  StackEntry Entry;
  if (!Entry.Entered()) return EFI_NOT_READY;
  if (Config == nullptr) return Unconfigure(Child);
  if (Config->DnsServerListCount != 0 && Config->DnsServerList == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The stack has one server list, the interface's: a caller's IPv4 server takes its first
  // entry, an IPv6 one its second.
  if (Config->DnsServerListCount != 0) {
    UINT32 Server;
    CopyBytes(&Server, Config->DnsServerList[0].Addr, 4);
    ip_addr_t First = IPADDR4_INIT(Server);
    dns_setserver(0, &First);
  }
  Child->Configured = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Configure6(EFI_DNS6_PROTOCOL *This, EFI_DNS6_CONFIG_DATA *Config) {
  DnsChild *Child = Of(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  StackEntry Entry;
  if (!Entry.Entered()) return EFI_NOT_READY;
  if (Config == nullptr) return Unconfigure(Child);
  if (Config->DnsServerCount != 0 && Config->DnsServerList == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Config->DnsServerCount != 0) {
    ip_addr_t Server;
    ip_addr_set_zero_ip6(&Server);
    CopyBytes(ip_2_ip6(&Server)->addr, Config->DnsServerList[0].Addr, 16);
    ip6_addr_assign_zone(ip_2_ip6(&Server), IP6_UNKNOWN, &Child->Owner->Link->Netif);
    dns_setserver(DNS_MAX_SERVERS - 1, &Server);
  }
  Child->Configured = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostNameToIp4(EFI_DNS4_PROTOCOL *This, CHAR16 *HostName,
                                EFI_DNS4_COMPLETION_TOKEN *Token) {
  return StartLookup(Of(This), HostName, Token);
}

EFI_STATUS EFIAPI HostNameToIp6(EFI_DNS6_PROTOCOL *This, CHAR16 *HostName,
                                EFI_DNS6_COMPLETION_TOKEN *Token) {
  return StartLookup(Of(This), HostName, reinterpret_cast<EFI_DNS4_COMPLETION_TOKEN *>(Token));
}

EFI_STATUS PollChild(DnsChild *Child) {
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  if (!Child->Configured) return EFI_NOT_STARTED;
  StackEntry Entry;
  if (Entry.Entered()) RunStack();
  return EFI_SUCCESS;
}

EFI_STATUS CancelChild(DnsChild *Child, VOID *Token) {
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  if (!Child->Configured) return EFI_NOT_STARTED;
  StackEntry Entry;
  return ForgetTokens(Child, Token, EFI_ABORTED) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// What neither family offers here.
EFI_STATUS EFIAPI GetModeData4(EFI_DNS4_PROTOCOL *, EFI_DNS4_MODE_DATA *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetModeData6(EFI_DNS6_PROTOCOL *, EFI_DNS6_MODE_DATA *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI IpToHostName4(EFI_DNS4_PROTOCOL *, EFI_IPv4_ADDRESS,
                                EFI_DNS4_COMPLETION_TOKEN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI IpToHostName6(EFI_DNS6_PROTOCOL *, EFI_IPv6_ADDRESS,
                                EFI_DNS6_COMPLETION_TOKEN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GeneralLookUp4(EFI_DNS4_PROTOCOL *, CHAR8 *, UINT16, UINT16,
                                 EFI_DNS4_COMPLETION_TOKEN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GeneralLookUp6(EFI_DNS6_PROTOCOL *, CHAR8 *, UINT16, UINT16,
                                 EFI_DNS6_COMPLETION_TOKEN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UpdateDnsCache4(EFI_DNS4_PROTOCOL *, BOOLEAN, BOOLEAN, EFI_DNS4_CACHE_ENTRY) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UpdateDnsCache6(EFI_DNS6_PROTOCOL *, BOOLEAN, BOOLEAN, EFI_DNS6_CACHE_ENTRY) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Poll4(EFI_DNS4_PROTOCOL *This) { return PollChild(Of(This)); }
EFI_STATUS EFIAPI Poll6(EFI_DNS6_PROTOCOL *This) { return PollChild(Of(This)); }
EFI_STATUS EFIAPI Cancel4(EFI_DNS4_PROTOCOL *This, EFI_DNS4_COMPLETION_TOKEN *Token) {
  return CancelChild(Of(This), Token);
}
EFI_STATUS EFIAPI Cancel6(EFI_DNS6_PROTOCOL *This, EFI_DNS6_COMPLETION_TOKEN *Token) {
  return CancelChild(Of(This), Token);
}

const EFI_DNS4_PROTOCOL kProtocol4 = {GetModeData4,   Configure4,      HostNameToIp4, IpToHostName4,
                                      GeneralLookUp4, UpdateDnsCache4, Poll4,         Cancel4};
const EFI_DNS6_PROTOCOL kProtocol6 = {GetModeData6,   Configure6,      HostNameToIp6, IpToHostName6,
                                      GeneralLookUp6, UpdateDnsCache6, Poll6,         Cancel6};

EFI_STATUS CreateOne(Controller *Owner, BOOLEAN Ipv6, EFI_HANDLE *ChildHandle) {
  auto *Child = static_cast<DnsChild *>(Allocate(sizeof(DnsChild)));
  if (Child == nullptr) return EFI_OUT_OF_RESOURCES;
  Child->Ipv6 = Ipv6;
  Child->Signature = Ipv6 ? kDns6Signature : kDns4Signature;
  if (Ipv6) {
    Child->Protocol6 = kProtocol6;
  } else {
    Child->Protocol4 = kProtocol4;
  }
  Child->Owner = Owner;
  EFI_HANDLE Handle = *ChildHandle;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, Ipv6 ? &gEfiDns6ProtocolGuid : &gEfiDns4ProtocolGuid,
                                    EFI_NATIVE_INTERFACE, &Child->Protocol4);
  if (EFI_ERROR(Status)) {
    Free(Child);
    return Status;
  }
  Child->Handle = Handle;
  Child->Next = gChildren;
  gChildren = Child;
  Owner->Children++;
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS DestroyOne(DnsChild *Child) {
  EFI_STATUS Status = gBS->UninstallProtocolInterface(
      Child->Handle, Child->Ipv6 ? &gEfiDns6ProtocolGuid : &gEfiDns4ProtocolGuid,
      &Child->Protocol4);
  if (EFI_ERROR(Status)) return Status;
  ForgetTokens(Child, nullptr, EFI_ABORTED);
  // The table's lookups of this child no longer name it: their callbacks find no token.
  for (Lookup &L : gLookups) {
    if (L.Child == Child) L.Child = nullptr;
  }
  for (DnsChild **At = &gChildren; *At != nullptr; At = &(*At)->Next) {
    if (*At == Child) {
      *At = Child->Next;
      break;
    }
  }
  Child->Owner->Children--;
  Child->Signature = 0;
  Free(Child);
  return EFI_SUCCESS;
}

EFI_STATUS DestroyOf(Controller *Owner, BOOLEAN Ipv6, EFI_HANDLE ChildHandle) {
  for (DnsChild *Child = gChildren; Child != nullptr; Child = Child->Next) {
    if (Child->Handle == ChildHandle && Child->Owner == Owner && Child->Ipv6 == Ipv6) {
      return DestroyOne(Child);
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI CreateChild4(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  return CreateOne(ControllerOf(This, &Controller::Dns4Binding), FALSE, ChildHandle);
}
EFI_STATUS EFIAPI CreateChild6(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  return CreateOne(ControllerOf(This, &Controller::Dns6Binding), TRUE, ChildHandle);
}
EFI_STATUS EFIAPI DestroyChild4(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  return DestroyOf(ControllerOf(This, &Controller::Dns4Binding), FALSE, ChildHandle);
}
EFI_STATUS EFIAPI DestroyChild6(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  return DestroyOf(ControllerOf(This, &Controller::Dns6Binding), TRUE, ChildHandle);
}

}  // namespace

VOID InitDnsBindings(Controller *Owner) {
  Owner->Dns4Binding = {CreateChild4, DestroyChild4};
  Owner->Dns6Binding = {CreateChild6, DestroyChild6};
}

VOID DestroyDnsChildren(Controller *Owner) {
  for (DnsChild *Child = gChildren, *Next; Child != nullptr; Child = Next) {
    Next = Child->Next;
    if (Child->Owner == Owner) DestroyOne(Child);
  }
}

VOID ForgetDnsLookups() {
  for (Lookup &L : gLookups) L = Lookup{};
}

VOID SettleDns() {
  for (Lookup &L : gLookups) {
    if (L.InUse && L.Answered) Finish(L);
  }
}

}  // namespace net
