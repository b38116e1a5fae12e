// A fresh DNS child per resolution: made, configured, asked, polled and torn down in one call.
#include "dns/resolve.h"

#include "common/globals.h"
#include "common/http_instance.h"
#include "common/http_service.h"
#include "common/memory.h"
#include "common/platform_hooks.h"
#include "common/raised_tpl.h"
#include "common/scope_exit.h"
#include "common/service_child.h"
#include "transport/tcp_events.h"

namespace {

constexpr UINT8 kUdpProtocol = 17;

// What differs between the two families; the resolution itself is written once, below.
struct Dns4Family {
  using Address = EFI_IPv4_ADDRESS;
  using IpConfig = EFI_IP4_CONFIG2_PROTOCOL;
  using Protocol = EFI_DNS4_PROTOCOL;
  using ConfigData = EFI_DNS4_CONFIG_DATA;
  using Token = EFI_DNS4_COMPLETION_TOKEN;
  static constexpr EFI_IP4_CONFIG2_DATA_TYPE kDnsServerType = Ip4Config2DataTypeDnsServer;
  static EFI_GUID *IpConfigGuid() { return &gEfiIp4Config2ProtocolGuid; }
  static EFI_GUID *BindingGuid() { return &gEfiDns4ServiceBindingProtocolGuid; }
  static EFI_GUID *ProtocolGuid() { return &gEfiDns4ProtocolGuid; }
  static EFI_HANDLE Agent(const HttpService *Service) { return Service->Ipv4AgentHandle; }

  static VOID FillConfig(const HttpInstance *Instance, Address *Servers, UINTN ServerCount,
                         ConfigData *Config) {
    Config->DnsServerListCount = ServerCount;
    Config->DnsServerList = Servers;
    Config->UseDefaultSetting = Instance->IPv4Node.UseDefaultAddress;
    Config->EnableDnsCache = TRUE;
    Config->Protocol = kUdpProtocol;
    // With the default address in use, both fields keep the zeros that ResolveHost put in the
    // record.
    if (!Instance->IPv4Node.UseDefaultAddress) {
      Config->StationIp = Instance->IPv4Node.LocalAddress;
      Config->SubnetMask = Instance->IPv4Node.LocalSubnet;
    }
  }
};

struct Dns6Family {
  using Address = EFI_IPv6_ADDRESS;
  using IpConfig = EFI_IP6_CONFIG_PROTOCOL;
  using Protocol = EFI_DNS6_PROTOCOL;
  using ConfigData = EFI_DNS6_CONFIG_DATA;
  using Token = EFI_DNS6_COMPLETION_TOKEN;
  static constexpr EFI_IP6_CONFIG_DATA_TYPE kDnsServerType = Ip6ConfigDataTypeDnsServer;
  static EFI_GUID *IpConfigGuid() { return &gEfiIp6ConfigProtocolGuid; }
  static EFI_GUID *BindingGuid() { return &gEfiDns6ServiceBindingProtocolGuid; }
  static EFI_GUID *ProtocolGuid() { return &gEfiDns6ProtocolGuid; }
  static EFI_HANDLE Agent(const HttpService *Service) { return Service->Ipv6AgentHandle; }

  // Unlike the IPv4 side, this hands over the node's local address whatever it holds.
  static VOID FillConfig(const HttpInstance *Instance, Address *Servers, UINTN ServerCount,
                         ConfigData *Config) {
    Config->EnableDnsCache = TRUE;
    Config->Protocol = kUdpProtocol;
    Config->StationIp = Instance->IPv6Node.LocalAddress;
    Config->DnsServerCount = static_cast<UINT32>(ServerCount);
    Config->DnsServerList = Servers;
  }
};

// The controller's DNS servers of the family, as its IP configuration protocol reports them.
// *Servers stays NULL (count 0) when there are none or they cannot be read; only a buffer that
// cannot be had is an error.
template <typename Family>
EFI_STATUS ReadDnsServers(EFI_HANDLE Controller, typename Family::Address **Servers, UINTN *Count) {
  *Servers = nullptr;
  *Count = 0;
  typename Family::IpConfig *Config = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, Family::IpConfigGuid(),
                                    reinterpret_cast<VOID **>(&Config))) ||
      Config == nullptr) {
    return EFI_SUCCESS;
  }
  UINTN Size = 0;
  // A size of zero with no buffer asks for the needed size, which arrives with
  // EFI_BUFFER_TOO_SMALL. Any other status, success included, counts as no server list.
  if (Config->GetData(Config, Family::kDnsServerType, &Size, nullptr) != EFI_BUFFER_TOO_SMALL ||
      Size == 0) {
    return EFI_SUCCESS;
  }
  VOID *Buffer = AllocatePool(Size);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  // The count comes from Size after this second read: 8 bytes of IPv4 addresses make 2 servers. On
  // failure the outputs still hold null and 0.
  if (EFI_ERROR(Config->GetData(Config, Family::kDnsServerType, &Size, Buffer))) {
    FreePool(Buffer);
    return EFI_SUCCESS;
  }
  *Servers = static_cast<typename Family::Address *>(Buffer);
  *Count = Size / sizeof(typename Family::Address);
  return EFI_SUCCESS;
}

// Everything one resolution holds; Release gives it back in the order the platform expects:
// the event first (nothing can set the done flag after that), the answer, the opened protocol,
// the child, the server list.
template <typename Family>
struct Resolution {
  EFI_HANDLE Controller = nullptr;
  EFI_HANDLE Agent = nullptr;
  typename Family::Address *Servers = nullptr;
  EFI_HANDLE Child = nullptr;
  typename Family::Protocol *Dns = nullptr;
  // Has no initializer, so ResolveHost must zero it before Release can run: Release decides by its
  // event and answer pointers what there is to give back.
  typename Family::Token Token;
  // The event's notification gets this field's address, so the record must stay in place until the
  // event is closed.
  BOOLEAN Done = FALSE;

  VOID Release() {
    if (Token.Event != nullptr) gBS->CloseEvent(Token.Event);
    // The address list is a separate buffer reached through the answer, so it must be freed first.
    if (auto *Answer = Token.RspData.H2AData) {
      FreePool(Answer->IpList);
      FreePool(Answer);
    }
    if (Dns != nullptr) {
      // A null configuration resets the DNS instance while its protocol is still open.
      Dns->Configure(Dns, nullptr);
      gBS->CloseProtocol(Child, Family::ProtocolGuid(), Agent, Controller);
    }
    if (Child != nullptr) DestroyServiceChild(Controller, Agent, Family::BindingGuid(), Child);
    FreePool(Servers);
  }
};

// Runs one resolution from start to end and blocks until the DNS protocol completes the token.
// *Address is written only on success. The steps fill R in turn, and its null fields mark what has
// not been acquired yet.
template <typename Family>
EFI_STATUS ResolveHost(HttpInstance *Instance, CHAR16 *HostName,
                       typename Family::Address *Address) {
  if (Instance == nullptr || Instance->Service == nullptr || HostName == nullptr ||
      Address == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Resolution<Family> R;
  ZeroMem(&R.Token, sizeof R.Token);
  R.Controller = Instance->Service->ControllerHandle;
  R.Agent = Family::Agent(Instance->Service);

  UINTN ServerCount = 0;
  EFI_STATUS Status = ReadDnsServers<Family>(R.Controller, &R.Servers, &ServerCount);
  if (EFI_ERROR(Status)) return Status;
  // Armed only now because a failed server read leaves nothing to give back. From here each return
  // runs Release, after the returned status has been copied out of R.
  auto Release = ScopeExit([&] { R.Release(); });

  Status = CreateServiceChild(R.Controller, R.Agent, Family::BindingGuid(), &R.Child);
  if (EFI_ERROR(Status)) {
    R.Child = nullptr;  // whatever a failed CreateChild left there is no child of ours
    return Status;
  }
  // Opened into a local and stored in R only on success, so that Release neither resets nor closes
  // a protocol that was not opened.
  typename Family::Protocol *Dns = nullptr;
  Status = gBS->OpenProtocol(R.Child, Family::ProtocolGuid(), reinterpret_cast<VOID **>(&Dns),
                             R.Agent, R.Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  R.Dns = Dns;

  typename Family::ConfigData Config;
  // FillConfig sets only some of the fields; the others must read as zero.
  ZeroMem(&Config, sizeof Config);
  // The configuration only points at the server list, which R still owns. With no servers found it
  // carries a count of 0 and a null list.
  Family::FillConfig(Instance, R.Servers, ServerCount, &Config);
  Config.RetryInterval = ReadSetting(DnsRetryIntervalSetting);
  Config.RetryCount = ReadSetting(DnsRetryCountSetting);
  Status = Dns->Configure(Dns, &Config);
  if (EFI_ERROR(Status)) return Status;

  // TPL_NOTIFY lies above TPL_CALLBACK, so the notification can set the flag even while the
  // operation holds its raised level.
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetDoneFlag, &R.Done, &R.Token.Event);
  if (EFI_ERROR(Status)) {
    // Release closes any event that is not null, so a failed creation must leave null here.
    R.Token.Event = nullptr;
    return Status;
  }
  // Flag and status are set before the request goes out; set afterwards, they could overwrite a
  // completion that arrived during the call, and the loop below would not end.
  R.Done = FALSE;
  R.Token.Status = EFI_NOT_READY;
  Status = Dns->HostNameToIp(Dns, HostName, &R.Token);
  if (EFI_ERROR(Status)) return Status;

  // The DNS protocol ends the token itself, with an answer or after its own retries.
  while (!R.Done) {
    // Scoped to the loop body, so the level is restored before Done is tested again and before the
    // answer is read.
    OpenedTpl Open;
    Dns->Poll(Dns);
  }

  // HostNameToIp's status told only whether the request was accepted; the outcome of the lookup is
  // in the token.
  if (EFI_ERROR(R.Token.Status)) return R.Token.Status;
  const auto *Answer = R.Token.RspData.H2AData;
  // A lookup that succeeds without giving an address still counts as a failure, so the caller
  // never gets an unset *Address with a success status.
  if (Answer == nullptr || Answer->IpCount == 0 || Answer->IpList == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  // Copied out because Release frees the list on return. Only the first address is used: of three,
  // the other two are dropped.
  CopyMem(Address, &Answer->IpList[0], sizeof *Address);
  return EFI_SUCCESS;
}

}  // namespace

// The family argument alone selects the agent handle, the protocols and the node settings, so a
// change to the steps in ResolveHost affects IPv4 and IPv6 alike.
EFI_STATUS ResolveHostByDns4(HttpInstance *Instance, CHAR16 *HostName, EFI_IPv4_ADDRESS *Address) {
  return ResolveHost<Dns4Family>(Instance, HostName, Address);
}

EFI_STATUS ResolveHostByDns6(HttpInstance *Instance, CHAR16 *HostName, EFI_IPv6_ADDRESS *Address) {
  return ResolveHost<Dns6Family>(Instance, HostName, Address);
}
