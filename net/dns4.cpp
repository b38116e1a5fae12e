// Lookups run in the stack's DNS client, whose callback may come long after the token that
// asked was cancelled: each lookup is a slot of a fixed table that the callback finds by
// index, and a cancelled slot only forgets its token.
#include "net/dns4.h"

#include "lwip/dns.h"
#include "net/stack.h"

namespace net {

namespace {

constexpr UINT32 kChildSignature = 0x34534e44;  // "DNS4"
constexpr UINTN kLookups = 16;

struct DnsChild {
  UINT32 Signature;
  EFI_DNS4_PROTOCOL Protocol;
  EFI_HANDLE Handle;
  Controller *Owner;
  DnsChild *Next;
  BOOLEAN Configured;
};

struct Lookup {
  BOOLEAN InUse;  // until the stack's callback has come
  DnsChild *Child;
  EFI_DNS4_COMPLETION_TOKEN *Token;  // nullptr once cancelled
  BOOLEAN Answered;
  BOOLEAN Found;
  UINT32 Address;
};

DnsChild *gChildren = nullptr;
Lookup gLookups[kLookups];

DnsChild *Of(EFI_DNS4_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  auto *Child =
      reinterpret_cast<DnsChild *>(reinterpret_cast<UINT8 *>(This) - offsetof(DnsChild, Protocol));
  return Child->Signature == kChildSignature ? Child : nullptr;
}

VOID OnFound(const char *, const ip_addr_t *Address, void *Argument) {
  Lookup &L = gLookups[reinterpret_cast<UINTN>(Argument)];
  L.Answered = TRUE;
  L.Found = Address != nullptr && IP_IS_V4(Address);
  if (L.Found) L.Address = ip4_addr_get_u32(ip_2_ip4(Address));
}

// The answer in pool memory the caller frees: the record and its address list.
EFI_STATUS Answer(EFI_DNS4_COMPLETION_TOKEN *Token, UINT32 Address) {
  auto *Data = static_cast<DNS_HOST_TO_ADDR_DATA *>(Allocate(sizeof(DNS_HOST_TO_ADDR_DATA)));
  auto *List = static_cast<EFI_IPv4_ADDRESS *>(Allocate(sizeof(EFI_IPv4_ADDRESS)));
  if (Data == nullptr || List == nullptr) {
    Free(Data);
    Free(List);
    return EFI_OUT_OF_RESOURCES;
  }
  CopyBytes(List->Addr, &Address, 4);
  Data->IpCount = 1;
  Data->IpList = List;
  Token->RspData.H2AData = Data;
  return EFI_SUCCESS;
}

VOID Finish(Lookup &L) {
  if (L.Token != nullptr) {
    EFI_DNS4_COMPLETION_TOKEN *Token = L.Token;
    Token->Status = L.Found ? Answer(Token, L.Address) : EFI_NOT_FOUND;
    gBS->SignalEvent(Token->Event);
  }
  L = Lookup{};
}

// Forgets the tokens of a child (or every child when Child is nullptr), ended with Status.
BOOLEAN ForgetTokens(DnsChild *Child, EFI_DNS4_COMPLETION_TOKEN *Only, EFI_STATUS Status) {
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

EFI_STATUS EFIAPI GetModeData(EFI_DNS4_PROTOCOL *, EFI_DNS4_MODE_DATA *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI Configure(EFI_DNS4_PROTOCOL *This, EFI_DNS4_CONFIG_DATA *Config) {
  DnsChild *Child = Of(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  StackEntry Entry;
  if (!Entry.Entered()) return EFI_NOT_READY;
  if (Config == nullptr) {
    ForgetTokens(Child, nullptr, EFI_ABORTED);
    Child->Configured = FALSE;
    return EFI_SUCCESS;
  }
  if (Config->DnsServerListCount != 0 && Config->DnsServerList == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The stack has one server list, the interface's; a caller's list replaces its first entry.
  if (Config->DnsServerListCount != 0) {
    UINT32 Server;
    CopyBytes(&Server, Config->DnsServerList[0].Addr, 4);
    ip_addr_t First = IPADDR4_INIT(Server);
    dns_setserver(0, &First);
  }
  Child->Configured = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostNameToIp(EFI_DNS4_PROTOCOL *This, CHAR16 *HostName,
                               EFI_DNS4_COMPLETION_TOKEN *Token) {
  DnsChild *Child = Of(This);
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
  L = Lookup{TRUE, Child, Token, FALSE, FALSE, 0};
  Token->Status = EFI_NOT_READY;
  Token->RspData.H2AData = nullptr;
  ip_addr_t Address;
  const err_t Error = dns_gethostbyname_addrtype(
      Name, &Address, OnFound, reinterpret_cast<void *>(Slot), LWIP_DNS_ADDRTYPE_IPV4);
  if (Error == ERR_OK) {
    OnFound(Name, &Address, reinterpret_cast<void *>(Slot));  // known already; settled below
  } else if (Error != ERR_INPROGRESS) {
    L = Lookup{};
    return Error == ERR_VAL ? EFI_NO_MAPPING : EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IpToHostName(EFI_DNS4_PROTOCOL *, EFI_IPv4_ADDRESS, EFI_DNS4_COMPLETION_TOKEN *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GeneralLookUp(EFI_DNS4_PROTOCOL *, CHAR8 *, UINT16, UINT16,
                                EFI_DNS4_COMPLETION_TOKEN *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UpdateDnsCache(EFI_DNS4_PROTOCOL *, BOOLEAN, BOOLEAN, EFI_DNS4_CACHE_ENTRY) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Poll(EFI_DNS4_PROTOCOL *This) {
  DnsChild *Child = Of(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  if (!Child->Configured) return EFI_NOT_STARTED;
  StackEntry Entry;
  if (Entry.Entered()) RunStack();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Cancel(EFI_DNS4_PROTOCOL *This, EFI_DNS4_COMPLETION_TOKEN *Token) {
  DnsChild *Child = Of(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  if (!Child->Configured) return EFI_NOT_STARTED;
  StackEntry Entry;
  return ForgetTokens(Child, Token, EFI_ABORTED) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

const EFI_DNS4_PROTOCOL kProtocol = {GetModeData,   Configure,      HostNameToIp, IpToHostName,
                                     GeneralLookUp, UpdateDnsCache, Poll,         Cancel};

Controller *OwnerOf(EFI_SERVICE_BINDING_PROTOCOL *This) {
  return ControllerOf(This, &Controller::Dns4Binding);
}

EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Controller *Owner = OwnerOf(This);
  auto *Child = static_cast<DnsChild *>(Allocate(sizeof(DnsChild)));
  if (Child == nullptr) return EFI_OUT_OF_RESOURCES;
  Child->Signature = kChildSignature;
  Child->Protocol = kProtocol;
  Child->Owner = Owner;
  EFI_HANDLE Handle = *ChildHandle;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &gEfiDns4ProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &Child->Protocol);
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
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(Child->Handle, &gEfiDns4ProtocolGuid, &Child->Protocol);
  if (EFI_ERROR(Status)) return Status;
  ForgetTokens(Child, nullptr, EFI_ABORTED);
  // The table's lookups of this child no longer name it: their callbacks find a free token.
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

EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Controller *Owner = OwnerOf(This);
  for (DnsChild *Child = gChildren; Child != nullptr; Child = Child->Next) {
    if (Child->Handle == ChildHandle && Child->Owner == Owner) return DestroyOne(Child);
  }
  return EFI_UNSUPPORTED;
}

}  // namespace

VOID InitDns4Binding(Controller *Owner) { Owner->Dns4Binding = {CreateChild, DestroyChild}; }

VOID DestroyDns4Children(Controller *Owner) {
  for (DnsChild *Child = gChildren, *Next; Child != nullptr; Child = Next) {
    Next = Child->Next;
    if (Child->Owner == Owner) DestroyOne(Child);
  }
}

VOID ForgetDns4Lookups() {
  for (Lookup &L : gLookups) L = Lookup{};
}

VOID SettleDns4() {
  for (Lookup &L : gLookups) {
    if (L.InUse && L.Answered) Finish(L);
  }
}

}  // namespace net
