/*
 * Plays a DNS service for both address families from a scripted table, without network traffic. A
 * service binding hands out children from a fixed pool; a child is configured, given a lookup with
 * a token, and then polled, and only Poll produces an answer. The IPv4 and IPv6 members that do
 * this work check the interface and pass on to shared functions. What was configured and asked is
 * recorded in gLast and gQueries across all children, and SetDnsAnswers loads the script and
 * clears that record.
 */
#include "firmware/check/scripted_dns.h"

namespace check {

namespace {

constexpr UINT32 kDnsMagic = 0x534e4443;  // "CDNS"
constexpr UINTN kMaxChildren = 4;
constexpr UINTN kMaxAnswers = 4;

struct DnsChild {
  union {
    EFI_DNS4_PROTOCOL Dns4;
    EFI_DNS6_PROTOCOL Dns6;
  } Face;  // first, so that the interface leads back to its child
  // Written by CreateChild and zeroed by DestroyChild, so that ChildOf can turn away an interface
  // that is not a live child.
  UINT32 Magic;
  BOOLEAN InUse;
  BOOLEAN IsIpv6;
  BOOLEAN Configured;
  EFI_HANDLE Handle;
  // Both families' tokens share one layout; the answer records differ only in address size.
  EFI_DNS4_COMPLETION_TOKEN *Pending;
  // Room for 63 characters and the terminator.
  CHAR8 Name[64];
};

// Protocol has to stay first: CreateChild and DestroyChild cast the interface pointer back to this
// struct to learn the family, which lets one pair of functions serve both.
struct ServiceBinding {
  EFI_SERVICE_BINDING_PROTOCOL Protocol;
  BOOLEAN IsIpv6;
};

// One pool for both families: four children in all, not four of each.
DnsChild gChildren[kMaxChildren];
DnsAnswer gAnswers[kMaxAnswers];
UINTN gAnswerCount = 0;
// The latest configuration together with the name of the latest lookup after it, whichever child
// they came from.
DnsQuery gLast;
UINTN gQueries = 0;
EFI_HANDLE gController = nullptr;

// IPv6 tokens are handled through the IPv4 type, and IPv6 answers are written through the IPv4
// record. These checks stop the build if the token sizes or the place of the address list ever
// differ.
static_assert(sizeof(EFI_DNS4_COMPLETION_TOKEN) == sizeof(EFI_DNS6_COMPLETION_TOKEN));
static_assert(offsetof(DNS_HOST_TO_ADDR_DATA, IpList) == offsetof(DNS6_HOST_TO_ADDR_DATA, IpList));

DnsChild *ChildOf(VOID *This) {
  DnsChild *Child = static_cast<DnsChild *>(This);
  if (This == nullptr || Child->Magic != kDnsMagic || !Child->InUse) return nullptr;
  return Child;
}

VOID Complete(EFI_DNS4_COMPLETION_TOKEN *Token, EFI_STATUS Status) {
  // The status must be in the token before the event is signalled, because the waiter may run
  // inside SignalEvent. Callers clear Pending beforehand, so that the waiter can start another
  // lookup on the same child.
  Token->Status = Status;
  gBS->SignalEvent(Token->Event);
}

const DnsAnswer *FindAnswer(const DnsChild *Child) {
  for (UINTN I = 0; I < gAnswerCount; I++) {
    // The family must match as well as the name, so one name can have separate IPv4 and IPv6
    // answers. Names are compared byte by byte, case included, and the first match wins.
    if (gAnswers[I].IsIpv6 == Child->IsIpv6 && SameText(gAnswers[I].Name, Child->Name)) {
      return &gAnswers[I];
    }
  }
  return nullptr;
}

// The answer, in memory that becomes the caller's.
EFI_STATUS Answer(DnsChild *Child, EFI_DNS4_COMPLETION_TOKEN *Token) {
  const DnsAnswer *Found = FindAnswer(Child);
  if (Found == nullptr) return EFI_NOT_FOUND;
  const UINTN AddressSize = Child->IsIpv6 ? sizeof(EFI_IPv6_ADDRESS) : sizeof(EFI_IPv4_ADDRESS);
  // Both blocks come through the shared table, so pool accounting treats them as the driver's.
  // They are separate allocations, and the receiver has to free the list as well as the record.
  DNS_HOST_TO_ADDR_DATA *Data =
      static_cast<DNS_HOST_TO_ADDR_DATA *>(AllocateForDriver(sizeof(DNS_HOST_TO_ADDR_DATA)));
  VOID *List = AllocateForDriver(AddressSize);
  // Either allocation may have failed alone; FreeFromDriver ignores the null one.
  if (Data == nullptr || List == nullptr) {
    FreeFromDriver(Data);
    FreeFromDriver(List);
    return EFI_OUT_OF_RESOURCES;
  }
  CopyBytes(List, Found->Address, AddressSize);
  Data->IpCount = 1;
  // For an IPv6 child this points to 16 bytes despite its type. The receiver reads it through the
  // IPv6 record, where IpList has the same offset.
  Data->IpList = static_cast<EFI_IPv4_ADDRESS *>(List);
  Token->RspData.H2AData = Data;
  return EFI_SUCCESS;
}

EFI_STATUS Configure(DnsChild *Child, UINTN ServerCount, const VOID *Servers, UINT32 RetryCount,
                     UINT32 RetryInterval) {
  // Each configuration starts a fresh record, which also drops the name of an earlier lookup.
  ZeroBytes(&gLast, sizeof(gLast));
  gLast.IsIpv6 = Child->IsIpv6;
  gLast.ServerCount = ServerCount;
  if (ServerCount != 0 && Servers != nullptr) {
    // Only the first server is kept, 16 bytes for IPv6 or 4 for IPv4; ServerCount tells how many
    // were given.
    CopyBytes(gLast.FirstServer, Servers, Child->IsIpv6 ? 16 : 4);
  }
  gLast.RetryCount = RetryCount;
  gLast.RetryInterval = RetryInterval;
  Child->Configured = TRUE;
  return EFI_SUCCESS;
}

// A lookup still waiting is finished with EFI_ABORTED, so its owner gets the event and is not left
// waiting. A child with nothing pending just becomes unconfigured.
EFI_STATUS Unconfigure(DnsChild *Child) {
  if (EFI_DNS4_COMPLETION_TOKEN *Token = Child->Pending) {
    Child->Pending = nullptr;
    Complete(Token, EFI_ABORTED);
  }
  Child->Configured = FALSE;
  return EFI_SUCCESS;
}

// Only records the lookup and returns; the token is completed later by Poll, Cancel or
// Unconfigure. Until then the token must stay valid, because the child keeps a pointer to it.
EFI_STATUS HostNameToIp(DnsChild *Child, CHAR16 *HostName, EFI_DNS4_COMPLETION_TOKEN *Token) {
  if (HostName == nullptr || Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Child->Configured) return EFI_NOT_STARTED;
  // One lookup at a time for each child.
  if (Child->Pending != nullptr) return EFI_ALREADY_STARTED;
  UINTN Length = TextLength(HostName);
  // The limit leaves room for the terminator: 63 characters pass, 64 are refused.
  if (Length == 0 || Length >= sizeof(Child->Name)) return EFI_INVALID_PARAMETER;
  // Running up to and including Length copies the terminator too.
  for (UINTN I = 0; I <= Length; I++) Child->Name[I] = static_cast<CHAR8>(HostName[I]);
  CopyBytes(gLast.Name, Child->Name, Length + 1);
  gQueries++;
  // A lookup that is aborted or finds no answer then leaves a null result, not an old pointer.
  Token->RspData.H2AData = nullptr;
  Child->Pending = Token;
  return EFI_SUCCESS;
}

EFI_STATUS Poll(DnsChild *Child) {
  if (!Child->Configured) return EFI_NOT_STARTED;
  EFI_DNS4_COMPLETION_TOKEN *Token = Child->Pending;
  // Polling an idle child is no error, so a caller may poll in a loop.
  if (Token == nullptr) return EFI_SUCCESS;
  Child->Pending = nullptr;
  // Answer runs first and fills the token, then Complete stores its status and signals. A name
  // with no answer thus shows as EFI_NOT_FOUND in the token, while Poll itself returns success.
  Complete(Token, Answer(Child, Token));
  return EFI_SUCCESS;
}

EFI_STATUS Cancel(DnsChild *Child, EFI_DNS4_COMPLETION_TOKEN *Token) {
  if (!Child->Configured) return EFI_NOT_STARTED;
  // A null Token means whichever lookup is pending; any other must be the pending one.
  if (Child->Pending == nullptr || (Token != nullptr && Token != Child->Pending)) {
    return EFI_NOT_FOUND;
  }
  Token = Child->Pending;
  Child->Pending = nullptr;
  Complete(Token, EFI_ABORTED);
  return EFI_SUCCESS;
}

// --- the protocol members ---

EFI_STATUS EFIAPI Dns4GetModeData(EFI_DNS4_PROTOCOL *This, EFI_DNS4_MODE_DATA *Data) {
  return ChildOf(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Dns4Configure(EFI_DNS4_PROTOCOL *This, EFI_DNS4_CONFIG_DATA *Data) {
  DnsChild *Child = ChildOf(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  // A null configuration is how a DNS instance is reset in UEFI.
  if (Data == nullptr) return Unconfigure(Child);
  return Configure(Child, Data->DnsServerListCount, Data->DnsServerList, Data->RetryCount,
                   Data->RetryInterval);
}
EFI_STATUS EFIAPI Dns4HostNameToIp(EFI_DNS4_PROTOCOL *This, CHAR16 *HostName,
                                   EFI_DNS4_COMPLETION_TOKEN *Token) {
  DnsChild *Child = ChildOf(This);
  return Child == nullptr ? EFI_INVALID_PARAMETER : HostNameToIp(Child, HostName, Token);
}
EFI_STATUS EFIAPI Dns4IpToHostName(EFI_DNS4_PROTOCOL *This, EFI_IPv4_ADDRESS IpAddress,
                                   EFI_DNS4_COMPLETION_TOKEN *Token) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Dns4GeneralLookUp(EFI_DNS4_PROTOCOL *This, CHAR8 *QName, UINT16 QType,
                                    UINT16 QClass, EFI_DNS4_COMPLETION_TOKEN *Token) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Dns4UpdateDnsCache(EFI_DNS4_PROTOCOL *This, BOOLEAN DeleteFlag, BOOLEAN Override,
                                     EFI_DNS4_CACHE_ENTRY DnsCacheEntry) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Dns4Poll(EFI_DNS4_PROTOCOL *This) {
  DnsChild *Child = ChildOf(This);
  return Child == nullptr ? EFI_INVALID_PARAMETER : Poll(Child);
}
EFI_STATUS EFIAPI Dns4Cancel(EFI_DNS4_PROTOCOL *This, EFI_DNS4_COMPLETION_TOKEN *Token) {
  DnsChild *Child = ChildOf(This);
  return Child == nullptr ? EFI_INVALID_PARAMETER : Cancel(Child, Token);
}

EFI_STATUS EFIAPI Dns6GetModeData(EFI_DNS6_PROTOCOL *This, EFI_DNS6_MODE_DATA *Data) {
  return ChildOf(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Dns6Configure(EFI_DNS6_PROTOCOL *This, EFI_DNS6_CONFIG_DATA *Data) {
  DnsChild *Child = ChildOf(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  if (Data == nullptr) return Unconfigure(Child);
  return Configure(Child, Data->DnsServerCount, Data->DnsServerList, Data->RetryCount,
                   Data->RetryInterval);
}
EFI_STATUS EFIAPI Dns6HostNameToIp(EFI_DNS6_PROTOCOL *This, CHAR16 *HostName,
                                   EFI_DNS6_COMPLETION_TOKEN *Token) {
  DnsChild *Child = ChildOf(This);
  // The cast relies on the token layouts being the same, which the size assertion above helps to
  // guard.
  return Child == nullptr
             ? EFI_INVALID_PARAMETER
             : HostNameToIp(Child, HostName, reinterpret_cast<EFI_DNS4_COMPLETION_TOKEN *>(Token));
}
EFI_STATUS EFIAPI Dns6IpToHostName(EFI_DNS6_PROTOCOL *This, EFI_IPv6_ADDRESS IpAddress,
                                   EFI_DNS6_COMPLETION_TOKEN *Token) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Dns6GeneralLookUp(EFI_DNS6_PROTOCOL *This, CHAR8 *QName, UINT16 QType,
                                    UINT16 QClass, EFI_DNS6_COMPLETION_TOKEN *Token) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Dns6UpdateDnsCache(EFI_DNS6_PROTOCOL *This, BOOLEAN DeleteFlag, BOOLEAN Override,
                                     EFI_DNS6_CACHE_ENTRY DnsCacheEntry) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Dns6Poll(EFI_DNS6_PROTOCOL *This) {
  DnsChild *Child = ChildOf(This);
  return Child == nullptr ? EFI_INVALID_PARAMETER : Poll(Child);
}
EFI_STATUS EFIAPI Dns6Cancel(EFI_DNS6_PROTOCOL *This, EFI_DNS6_COMPLETION_TOKEN *Token) {
  DnsChild *Child = ChildOf(This);
  return Child == nullptr ? EFI_INVALID_PARAMETER
                          : Cancel(Child, reinterpret_cast<EFI_DNS4_COMPLETION_TOKEN *>(Token));
}

// --- the service bindings ---

EFI_GUID *ProtocolGuid(BOOLEAN IsIpv6) {
  return IsIpv6 ? &gEfiDns6ProtocolGuid : &gEfiDns4ProtocolGuid;
}

EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  BOOLEAN IsIpv6 = reinterpret_cast<ServiceBinding *>(This)->IsIpv6;
  DnsChild *Child = nullptr;
  for (DnsChild &Candidate : gChildren) {
    if (!Candidate.InUse) {
      Child = &Candidate;
      break;
    }
  }
  if (Child == nullptr) return EFI_OUT_OF_RESOURCES;
  // Clears what an earlier child left in the slot, such as its name and handle.
  ZeroBytes(Child, sizeof(*Child));
  if (IsIpv6) {
    Child->Face.Dns6 = {Dns6GetModeData,   Dns6Configure,      Dns6HostNameToIp, Dns6IpToHostName,
                        Dns6GeneralLookUp, Dns6UpdateDnsCache, Dns6Poll,         Dns6Cancel};
  } else {
    Child->Face.Dns4 = {Dns4GetModeData,   Dns4Configure,      Dns4HostNameToIp, Dns4IpToHostName,
                        Dns4GeneralLookUp, Dns4UpdateDnsCache, Dns4Poll,         Dns4Cancel};
  }
  Child->Magic = kDnsMagic;
  Child->IsIpv6 = IsIpv6;
  // Works on a copy, so the caller's handle is unchanged on failure. A null handle makes the
  // firmware create one; otherwise the interface joins the given handle.
  EFI_HANDLE Handle = *ChildHandle;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, ProtocolGuid(IsIpv6),
                                                    EFI_NATIVE_INTERFACE, &Child->Face);
  // InUse is still FALSE here, so the slot remains free for the next call.
  if (EFI_ERROR(Status)) return Status;
  Child->Handle = Handle;
  Child->InUse = TRUE;
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  BOOLEAN IsIpv6 = reinterpret_cast<ServiceBinding *>(This)->IsIpv6;
  for (DnsChild &Child : gChildren) {
    // The family is compared too, because one handle can carry an IPv4 child and an IPv6 child.
    if (!Child.InUse || Child.Handle != ChildHandle || Child.IsIpv6 != IsIpv6) continue;
    // Removed from the handle first: if the firmware refuses, the child is untouched and keeps
    // working.
    EFI_STATUS Status =
        gBS->UninstallProtocolInterface(ChildHandle, ProtocolGuid(IsIpv6), &Child.Face);
    if (EFI_ERROR(Status)) return Status;
    // Finishes a pending lookup before the slot is given up.
    Unconfigure(&Child);
    Child.Magic = 0;
    Child.InUse = FALSE;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

ServiceBinding gDns4Binding = {{CreateChild, DestroyChild}, FALSE};
ServiceBinding gDns6Binding = {{CreateChild, DestroyChild}, TRUE};

}  // namespace

EFI_STATUS InstallDns(EFI_HANDLE Controller) {
  EFI_STATUS Status = gBS->InstallProtocolInterface(
      &Controller, &gEfiDns4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE, &gDns4Binding);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->InstallProtocolInterface(&Controller, &gEfiDns6ServiceBindingProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &gDns6Binding);
  if (EFI_ERROR(Status)) return Status;
  // UninstallDns needs this handle, so it is stored once both bindings are installed.
  gController = Controller;
  return EFI_SUCCESS;
}

EFI_STATUS UninstallDns() {
  EFI_STATUS Status = gBS->UninstallProtocolInterface(
      gController, &gEfiDns6ServiceBindingProtocolGuid, &gDns6Binding);
  if (EFI_ERROR(Status)) return Status;
  return gBS->UninstallProtocolInterface(gController, &gEfiDns4ServiceBindingProtocolGuid,
                                         &gDns4Binding);
}

VOID SetDnsAnswers(const DnsAnswer *Answers, UINTN Count) {
  // Answers past the fourth are dropped: a Count of 6 stores 4.
  gAnswerCount = Count < kMaxAnswers ? Count : kMaxAnswers;
  CopyBytes(gAnswers, Answers, gAnswerCount * sizeof(DnsAnswer));
  // Children are left alone. A lookup already pending is answered from the new table, since the
  // search happens in Poll.
  gQueries = 0;
  ZeroBytes(&gLast, sizeof(gLast));
}

UINTN DnsQueries() { return gQueries; }
// Refers to the live record, which the next Configure, lookup or SetDnsAnswers changes; copy it to
// keep it.
const DnsQuery &LastDnsQuery() { return gLast; }

UINTN LiveDnsChildren() {
  UINTN Count = 0;
  // Counts both families; 0 means every child created has been destroyed.
  for (const DnsChild &Child : gChildren) Count += Child.InUse ? 1 : 0;
  return Count;
}

}  // namespace check
