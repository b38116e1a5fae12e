#include "transport/tcp_session.h"

#include "common/globals.h"
#include "common/http_instance.h"
#include "common/http_service.h"
#include "common/memory.h"
#include "common/platform_hooks.h"
#include "common/raised_tpl.h"
#include "common/service_child.h"
#include "common/token_envelope.h"
#include "transport/progress.h"
#include "transport/tcp_events.h"
#include "transport/tcp_family.h"

namespace {

constexpr UINTN URL_BUFFER_SIZE = 4096;
constexpr BOOLEAN kBothFamilies[] = {FALSE, TRUE};

// The handles and GUIDs that one family's TCP child is made and opened with.
struct TcpFamily {
  EFI_GUID *ServiceBindingGuid;
  EFI_GUID *ProtocolGuid;
  // Opens are recorded under this agent, so each must be closed with the same one.
  EFI_HANDLE Agent;
  EFI_HANDLE ServiceChild;
  // Child and Protocol address the instance's own fields, so creating or opening through them
  // updates the instance and a null there means that it has no child of this family.
  EFI_HANDLE *Child;
  VOID **Protocol;
};

TcpFamily FamilyOf(HttpInstance *Instance, BOOLEAN IsIpv6) {
  HttpService *Service = Instance->Service;
  if (IsIpv6) {
    return {&gEfiTcp6ServiceBindingProtocolGuid,
            &gEfiTcp6ProtocolGuid,
            Service->Ipv6AgentHandle,
            Service->Tcp6ServiceChild,
            &Instance->Tcp6Child,
            reinterpret_cast<VOID **>(&Instance->Tcp6Protocol)};
  }
  return {&gEfiTcp4ServiceBindingProtocolGuid,
          &gEfiTcp4ProtocolGuid,
          Service->Ipv4AgentHandle,
          Service->Tcp4ServiceChild,
          &Instance->Tcp4Child,
          reinterpret_cast<VOID **>(&Instance->Tcp4Protocol)};
}

// Closes the instance's opens of one family's TCP children and destroys its own child. Opens
// that were never made simply fail to close.
VOID UndoTcpChild(HttpInstance *Instance, BOOLEAN IsIpv6) {
  TcpFamily Family = FamilyOf(Instance, IsIpv6);
  EFI_HANDLE Controller = Instance->Service->ControllerHandle;
  if (*Family.Child != nullptr) {
    // These two closes match the BY_DRIVER and BY_CHILD_CONTROLLER opens in OpenTcpChild, which
    // differ in their controller handle. They come before the child is destroyed, while its handle
    // is still valid.
    gBS->CloseProtocol(*Family.Child, Family.ProtocolGuid, Family.Agent, Controller);
    gBS->CloseProtocol(*Family.Child, Family.ProtocolGuid, Family.Agent, Instance->Handle);
    DestroyServiceChild(Controller, Family.Agent, Family.ServiceBindingGuid, *Family.Child);
    *Family.Child = nullptr;
    *Family.Protocol = nullptr;
  }
  if (Family.ServiceChild != nullptr) {
    gBS->CloseProtocol(Family.ServiceChild, Family.ProtocolGuid, Family.Agent, Instance->Handle);
  }
}

}  // namespace

// Covers both families without asking which one was opened: a family without a child skips the
// destruction.
VOID UndoTcpChildren(HttpInstance *Instance) {
  UndoTcpChild(Instance, FALSE);
  UndoTcpChild(Instance, TRUE);
}

namespace {

// Makes the child and three opens, in an order where each needs the one before. A failure returns
// at once and leaves what was already made in place; InitTcpSession undoes it through
// UndoTcpChildren.
EFI_STATUS OpenTcpChild(HttpInstance *Instance, BOOLEAN IsIpv6) {
  TcpFamily Family = FamilyOf(Instance, IsIpv6);
  EFI_HANDLE Controller = Instance->Service->ControllerHandle;
  // A family whose side of the service is not started has no service child to hang from.
  if (Family.ServiceChild == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS Status =
      CreateServiceChild(Controller, Family.Agent, Family.ServiceBindingGuid, Family.Child);
  if (EFI_ERROR(Status)) return Status;
  VOID *Interface = nullptr;
  // This open holds the child for the driver on the controller. Its interface pointer is not kept;
  // the next open stores the one the instance uses.
  Status = gBS->OpenProtocol(*Family.Child, Family.ProtocolGuid, &Interface, Family.Agent,
                             Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->OpenProtocol(*Family.Child, Family.ProtocolGuid, Family.Protocol, Family.Agent,
                             Instance->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) return Status;
  // Ties the instance's handle to the service's child as well, so that the instance shows up as a
  // child controller of the service. The interface is again not needed.
  return gBS->OpenProtocol(Family.ServiceChild, Family.ProtocolGuid, &Interface, Family.Agent,
                           Instance->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

// Shared by both families. Times are in seconds: a silent peer is probed after 7200 s, then up to
// 6 times 30 s apart, so a dead connection is noticed after about 7380 s. Options not named here
// stay zero.
VOID FillTcpOption(EFI_TCP4_OPTION *Option) {
  ZeroMem(Option, sizeof(*Option));
  Option->ReceiveBufferSize = ReadSetting(TcpBufferSizeSetting);
  Option->SendBufferSize = ReadSetting(TcpBufferSizeSetting);
  Option->MaxSynBackLog = 5;
  // This also bounds the wait in ConnectTcp, whose loop has no timeout of its own.
  Option->ConnectionTimeout = 60;
  Option->DataRetries = 12;
  Option->FinTimeout = 2;
  Option->KeepAliveProbes = 6;
  Option->KeepAliveTime = 7200;
  Option->KeepAliveInterval = 30;
  Option->EnableNagle = TRUE;
  Option->EnableWindowScaling = TRUE;
}

}  // namespace

EFI_STATUS GetConnectionState(HttpInstance *Instance, UINT32 *State) {
  const InstanceTcp T = TcpOf(Instance);
  return T.Calls->GetState(T.Tcp, State);
}

VOID PollTcp(HttpInstance *Instance) {
  const InstanceTcp T = TcpOf(Instance);
  T.Calls->Poll(T.Tcp);
}

// Removes the child-controller opens but keeps the driver's own BY_DRIVER open, so the TCP child
// survives and ReopenChildControllerOpens can restore the relation.
VOID CloseChildControllerOpens(HttpInstance *Instance) {
  for (BOOLEAN IsIpv6 : kBothFamilies) {
    TcpFamily Family = FamilyOf(Instance, IsIpv6);
    if (*Family.Child != nullptr) {
      gBS->CloseProtocol(*Family.Child, Family.ProtocolGuid, Family.Agent, Instance->Handle);
    }
    // OpenTcpChild opens the service's child for this handle only along with a child of the
    // instance, so without one there is nothing to close.
    if (Family.ServiceChild != nullptr && *Family.Child != nullptr) {
      gBS->CloseProtocol(Family.ServiceChild, Family.ProtocolGuid, Family.Agent, Instance->Handle);
    }
  }
}

VOID ReopenChildControllerOpens(HttpInstance *Instance) {
  for (BOOLEAN IsIpv6 : kBothFamilies) {
    TcpFamily Family = FamilyOf(Instance, IsIpv6);
    // A family that the instance does not use has no opens to restore.
    if (*Family.Child == nullptr) continue;
    VOID *Interface = nullptr;
    // Stores the interface pointer in the instance again, as the first open did.
    gBS->OpenProtocol(*Family.Child, Family.ProtocolGuid, Family.Protocol, Family.Agent,
                      Instance->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (Family.ServiceChild != nullptr) {
      gBS->OpenProtocol(Family.ServiceChild, Family.ProtocolGuid, &Interface, Family.Agent,
                        Instance->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    }
  }
}

EFI_STATUS InitTcpSession(HttpInstance *Instance, BOOLEAN IsIpv6) {
  EFI_STATUS Status = OpenTcpChild(Instance, IsIpv6);
  if (!EFI_ERROR(Status)) {
    // The buffer is allocated last, so a failure on any path leaves only the TCP children to undo.
    Instance->UrlBuffer = static_cast<CHAR8 *>(AllocateZeroPool(URL_BUFFER_SIZE));
    if (Instance->UrlBuffer == nullptr) Status = EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(Status)) {
    UndoTcpChildren(Instance);
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

namespace {

// The same for both families once the configuration record is filled: an established or
// closed child is reset first, then configured, and the connection's events made.
template <typename Protocol, typename ConfigData>
EFI_STATUS ApplyTcpConfiguration(HttpInstance *Instance, Protocol *Tcp, ConfigData *Config) {
  if (Tcp == nullptr) return EFI_NOT_READY;
  EFI_STATUS Status;
  if (Instance->State == HttpStateTcpConnected || Instance->State == HttpStateTcpClosed) {
    if (EFI_ERROR(Status = Tcp->Configure(Tcp, nullptr))) return Status;
    Instance->State = HttpStateTcpReset;
  }
  if (EFI_ERROR(Status = Tcp->Configure(Tcp, Config))) return Status;
  if (EFI_ERROR(Status = CreateConnectionEvents(Instance))) return Status;
  Instance->State = HttpStateTcpConfigured;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ConfigureTcp4(HttpInstance *Instance) {
  EFI_TCP4_CONFIG_DATA *Config = &Instance->Tcp4ConfigData;
  ZeroMem(Config, sizeof(*Config));
  Config->TypeOfService = 8;
  Config->TimeToLive = 255;
  const EFI_HTTPv4_ACCESS_POINT &Node = Instance->IPv4Node;
  Config->AccessPoint.UseDefaultAddress = Node.UseDefaultAddress;
  if (!Node.UseDefaultAddress) {
    Config->AccessPoint.StationAddress = Node.LocalAddress;
    Config->AccessPoint.SubnetMask = Node.LocalSubnet;
  }
  Config->AccessPoint.StationPort = Node.LocalPort;
  Config->AccessPoint.RemoteAddress = Instance->ServerAddress4;
  Config->AccessPoint.RemotePort = Instance->ServerPort;
  Config->AccessPoint.ActiveFlag = TRUE;
  Config->ControlOption = &Instance->Tcp4Option;
  FillTcpOption(&Instance->Tcp4Option);

  return ApplyTcpConfiguration(Instance, Instance->Tcp4Protocol, Config);
}

EFI_STATUS ConfigureTcp6(HttpInstance *Instance) {
  EFI_TCP6_CONFIG_DATA *Config = &Instance->Tcp6ConfigData;
  ZeroMem(Config, sizeof(*Config));
  Config->TrafficClass = 0;
  Config->HopLimit = 255;
  Config->AccessPoint.StationAddress = Instance->IPv6Node.LocalAddress;
  Config->AccessPoint.StationPort = Instance->IPv6Node.LocalPort;
  Config->AccessPoint.RemoteAddress = Instance->ServerAddress6;
  Config->AccessPoint.RemotePort = Instance->ServerPort;
  Config->AccessPoint.ActiveFlag = TRUE;
  Config->ControlOption = &Instance->Tcp6Option;
  FillTcpOption(&Instance->Tcp6Option);

  return ApplyTcpConfiguration(Instance, Instance->Tcp6Protocol, Config);
}

EFI_STATUS ConnectTcp(HttpInstance *Instance) {
  Instance->ConnectionNumber++;
  const InstanceTcp T = TcpOf(Instance);
  if (T.Tcp == nullptr) return EFI_NOT_READY;
  const ConnectionTokens Tokens = ConnectionTokensOf(Instance);
  Tokens.Connect->CompletionToken.Status = EFI_NOT_READY;
  *Tokens.ConnectDone = FALSE;
  EFI_STATUS Status = T.Calls->Connect(T.Tcp, Tokens.Connect);
  NotifyProgress(HttpNotifyTcpConnect, Status);
  if (EFI_ERROR(Status)) return Status;
  // TCP ends the attempt itself within the configured ConnectionTimeout.
  while (!*Tokens.ConnectDone) {
    OpenedTpl Open;
    PollTcp(Instance);
  }
  if (!EFI_ERROR(Tokens.Connect->CompletionToken.Status)) Instance->State = HttpStateTcpConnected;
  return Tokens.Connect->CompletionToken.Status;
}

EFI_STATUS CloseTcp(HttpInstance *Instance) {
  if (Instance->State == HttpStateTcpConnected) {
    const InstanceTcp T = TcpOf(Instance);
    const ConnectionTokens Tokens = ConnectionTokensOf(Instance);
    Tokens.Close->AbortOnClose = TRUE;
    *Tokens.CloseDone = FALSE;
    EFI_STATUS Status = T.Calls->Close(T.Tcp, Tokens.Close);
    if (EFI_ERROR(Status)) return Status;
    // Held, unlike the other waits: the completion work must not meet a connection half gone
    // (it would still send queued requests on it), and an abortive close ends within TCP's
    // own poll, with no timer of the platform's to wait for.
    while (!*Tokens.CloseDone) PollTcp(Instance);
  }
  Instance->State = HttpStateTcpClosed;
  return EFI_SUCCESS;
}
