#include "transport/tcp_session.h"

#include "common/globals.h"
#include "common/http_instance.h"
#include "common/http_service.h"
#include "common/memory.h"
#include "common/raised_tpl.h"
#include "common/token_envelope.h"
#include "driver/service_child.h"
#include "http/http_operations.h"
#include "http/platform_hooks.h"
#include "tls/tls_session.h"
#include "transport/progress.h"
#include "transport/tcp_events.h"

namespace {

constexpr UINTN URL_BUFFER_SIZE = 4096;
constexpr BOOLEAN kBothFamilies[] = {FALSE, TRUE};
constexpr UINT64 TLS_HANDSHAKE_TIMEOUT = 600000000;  // 60 s in 100 ns units

// The handles and GUIDs that one family's TCP child is made and opened with.
struct TcpFamily {
  EFI_GUID *ServiceBindingGuid;
  EFI_GUID *ProtocolGuid;
  EFI_HANDLE Agent;
  EFI_HANDLE ServiceChild;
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

VOID UndoTcpChildren(HttpInstance *Instance) {
  UndoTcpChild(Instance, FALSE);
  UndoTcpChild(Instance, TRUE);
}

// Nothing of TCP may still hold a token of the instance when its envelopes are released: cancel
// whatever is pending and let the completion work that this queues run now, while the instance
// is whole.
VOID DrainPendingIo(HttpInstance *Instance) {
  if (Instance->LocalAddressIsIPv6) {
    if (Instance->Tcp6Protocol == nullptr) return;
    Instance->Tcp6Protocol->Cancel(Instance->Tcp6Protocol, nullptr);
  } else {
    if (Instance->Tcp4Protocol == nullptr) return;
    Instance->Tcp4Protocol->Cancel(Instance->Tcp4Protocol, nullptr);
  }
  if (gDeferredCall != nullptr) gDeferredCall->Dispatch(gDeferredCall);
}

// An envelope still queued when the instance is reset: its caller token is completed as aborted
// unless its completion was already reported, its events are closed so that nothing can run for
// it later, and it is freed.
EFI_STATUS ReleaseEnvelope(TokenMap *Map, TokenMapItem *Item, VOID *Context) {
  HttpInstance *Instance = static_cast<HttpInstance *>(Context);
  TokenEnvelope *Envelope = Item->Value;
  if (Envelope == nullptr) return EFI_SUCCESS;
  BOOLEAN IsRequest = Map == &Instance->PendingRequests;
  Tcp4TransmitIo *Tx =
      Instance->LocalAddressIsIPv6 ? &Envelope->TransmitToken6 : &Envelope->TransmitToken4;
  Tcp4ReceiveIo *Rx =
      Instance->LocalAddressIsIPv6 ? &Envelope->ReceiveToken6 : &Envelope->ReceiveToken4;
  // A completed transmission already closed its event and freed its buffer.
  if (!Envelope->TransmitDone) {
    if (Tx->Token.CompletionToken.Event != nullptr)
      gBS->CloseEvent(Tx->Token.CompletionToken.Event);
    if (!Instance->IsHttps) FreePool(Tx->Data.FragmentTable[0].FragmentBuffer);
  }
  if (Rx->Token.CompletionToken.Event != nullptr) gBS->CloseEvent(Rx->Token.CompletionToken.Event);
  BOOLEAN Reported = IsRequest && Envelope->TransmitDone;
  EFI_HTTP_TOKEN *Token = Envelope->HttpToken;
  if (!Reported && Token != nullptr) {
    Token->Status = EFI_ABORTED;
    if (Token->Event != nullptr) gBS->SignalEvent(Token->Event);
  }
  FreePool(Envelope);
  Item->Value = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS OpenTcpChild(HttpInstance *Instance, BOOLEAN IsIpv6) {
  TcpFamily Family = FamilyOf(Instance, IsIpv6);
  EFI_HANDLE Controller = Instance->Service->ControllerHandle;
  // A family whose side of the service is not started has no service child to hang from.
  if (Family.ServiceChild == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS Status =
      CreateServiceChild(Controller, Family.Agent, Family.ServiceBindingGuid, Family.Child);
  if (EFI_ERROR(Status)) return Status;
  VOID *Interface = nullptr;
  Status = gBS->OpenProtocol(*Family.Child, Family.ProtocolGuid, &Interface, Family.Agent,
                             Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->OpenProtocol(*Family.Child, Family.ProtocolGuid, Family.Protocol, Family.Agent,
                             Instance->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) return Status;
  return gBS->OpenProtocol(Family.ServiceChild, Family.ProtocolGuid, &Interface, Family.Agent,
                           Instance->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

VOID FillTcpOption(EFI_TCP4_OPTION *Option) {
  ZeroMem(Option, sizeof(*Option));
  Option->ReceiveBufferSize = ReadSetting(TcpBufferSizeSetting);
  Option->SendBufferSize = ReadSetting(TcpBufferSizeSetting);
  Option->MaxSynBackLog = 5;
  Option->ConnectionTimeout = 60;
  Option->DataRetries = 12;
  Option->FinTimeout = 2;
  Option->KeepAliveProbes = 6;
  Option->KeepAliveTime = 7200;
  Option->KeepAliveInterval = 30;
  Option->EnableNagle = TRUE;
  Option->EnableWindowScaling = TRUE;
}

// The connection state of the instance's TCP child.
EFI_STATUS GetConnectionState(HttpInstance *Instance, UINT32 *State) {
  if (Instance->LocalAddressIsIPv6) {
    EFI_TCP6_CONNECTION_STATE Tcp6State = Tcp6StateClosed;
    EFI_STATUS Status = Instance->Tcp6Protocol->GetModeData(Instance->Tcp6Protocol, &Tcp6State,
                                                            nullptr, nullptr, nullptr, nullptr);
    *State = Tcp6State;
    return Status;
  }
  EFI_TCP4_CONNECTION_STATE Tcp4State = Tcp4StateClosed;
  EFI_STATUS Status = Instance->Tcp4Protocol->GetModeData(Instance->Tcp4Protocol, &Tcp4State,
                                                          nullptr, nullptr, nullptr, nullptr);
  *State = Tcp4State;
  return Status;
}

VOID PollTcp(HttpInstance *Instance) {
  if (Instance->LocalAddressIsIPv6) {
    Instance->Tcp6Protocol->Poll(Instance->Tcp6Protocol);
  } else {
    Instance->Tcp4Protocol->Poll(Instance->Tcp4Protocol);
  }
}

EFI_STATUS ConnectServer(HttpInstance *Instance) {
  VOID *Protocol = Instance->LocalAddressIsIPv6 ? static_cast<VOID *>(Instance->Tcp6Protocol)
                                                : static_cast<VOID *>(Instance->Tcp4Protocol);
  if (Instance->State < HttpStateTcpConfigured || Protocol == nullptr) return EFI_NOT_READY;

  UINT32 State = Tcp4StateClosed;
  EFI_STATUS Status = GetConnectionState(Instance, &State);
  if (EFI_ERROR(Status)) return Status;
  static_assert(Tcp4StateEstablished == static_cast<int>(Tcp6StateEstablished));
  if (State == Tcp4StateEstablished) return EFI_SUCCESS;  // reused, TLS session included
  if (State > Tcp4StateEstablished) CloseTcp(Instance);   // the server began to close

  Status = ConnectTcp(Instance);
  if (EFI_ERROR(Status) || !Instance->IsHttps) return Status;

  if (Instance->TimeoutTimer == nullptr) {
    Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Instance->TimeoutTimer);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->SetTimer(Instance->TimeoutTimer, TimerRelative, TLS_HANDSHAKE_TIMEOUT);
  }
  if (!EFI_ERROR(Status)) {
    Status = RunTlsHandshake(Instance, Instance->TimeoutTimer);
    NotifyProgress(HttpNotifyTlsHandshake, Status);
    gBS->SetTimer(Instance->TimeoutTimer, TimerCancel, 0);
  }
  if (EFI_ERROR(Status)) CloseTlsIoEvents(Instance);
  return Status;
}

}  // namespace

VOID CloseChildControllerOpens(HttpInstance *Instance) {
  for (BOOLEAN IsIpv6 : kBothFamilies) {
    TcpFamily Family = FamilyOf(Instance, IsIpv6);
    if (*Family.Child != nullptr) {
      gBS->CloseProtocol(*Family.Child, Family.ProtocolGuid, Family.Agent, Instance->Handle);
    }
    if (Family.ServiceChild != nullptr && *Family.Child != nullptr) {
      gBS->CloseProtocol(Family.ServiceChild, Family.ProtocolGuid, Family.Agent, Instance->Handle);
    }
  }
}

VOID ReopenChildControllerOpens(HttpInstance *Instance) {
  for (BOOLEAN IsIpv6 : kBothFamilies) {
    TcpFamily Family = FamilyOf(Instance, IsIpv6);
    if (*Family.Child == nullptr) continue;
    VOID *Interface = nullptr;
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
    Instance->UrlBuffer = static_cast<CHAR8 *>(AllocateZeroPool(URL_BUFFER_SIZE));
    if (Instance->UrlBuffer == nullptr) Status = EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(Status)) {
    UndoTcpChildren(Instance);
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

VOID CleanInstance(HttpInstance *Instance) {
  CloseTcp(Instance);
  DrainPendingIo(Instance);
  CloseConnectionEvents(Instance);
  if (Instance->TimeoutTimer != nullptr) {
    gBS->CloseEvent(Instance->TimeoutTimer);
    Instance->TimeoutTimer = nullptr;
  }
  ReleaseCache(Instance);
  FreePool(Instance->ServerHost);
  Instance->ServerHost = nullptr;
  ReleaseBodyParser(Instance);
  FreePool(Instance->UrlBuffer);
  Instance->UrlBuffer = nullptr;
  TokenMapIterate(&Instance->PendingRequests, ReleaseEnvelope, Instance);
  TokenMapIterate(&Instance->PendingResponses, ReleaseEnvelope, Instance);
  TokenMapClean(&Instance->PendingRequests);
  TokenMapClean(&Instance->PendingResponses);
  FreePool(Instance->SpareEnvelope);
  Instance->SpareEnvelope = nullptr;
  if (Instance->TlsServiceBinding != nullptr && Instance->TlsChild != nullptr) {
    Instance->TlsServiceBinding->DestroyChild(Instance->TlsServiceBinding, Instance->TlsChild);
    Instance->TlsChild = nullptr;
  }
  UndoTcpChildren(Instance);
  CloseTlsIoEvents(Instance);
}

namespace {

// The same for both families once the configuration record is filled: an established or
// closed child is reset first, then configured, and the connection's events made.
template <typename Protocol, typename ConfigData>
EFI_STATUS ApplyTcpConfiguration(HttpInstance *Instance, Protocol *Tcp, ConfigData *Config,
                                 TokenEnvelope *Envelope) {
  if (Tcp == nullptr) return EFI_NOT_READY;
  EFI_STATUS Status;
  if (Instance->State == HttpStateTcpConnected || Instance->State == HttpStateTcpClosed) {
    if (EFI_ERROR(Status = Tcp->Configure(Tcp, nullptr))) return Status;
    Instance->State = HttpStateTcpReset;
  }
  if (EFI_ERROR(Status = Tcp->Configure(Tcp, Config))) return Status;
  if (EFI_ERROR(Status = CreateConnectionEvents(Instance))) return Status;
  if (EFI_ERROR(Status = CreateTransmitToken(Envelope))) return Status;
  Instance->State = HttpStateTcpConfigured;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ConfigureTcp4(HttpInstance *Instance, TokenEnvelope *Envelope) {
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

  return ApplyTcpConfiguration(Instance, Instance->Tcp4Protocol, Config, Envelope);
}

EFI_STATUS ConfigureTcp6(HttpInstance *Instance, TokenEnvelope *Envelope) {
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

  return ApplyTcpConfiguration(Instance, Instance->Tcp6Protocol, Config, Envelope);
}

EFI_STATUS ConnectServer4(HttpInstance *Instance) {
  if (Instance->LocalAddressIsIPv6) return EFI_NOT_READY;
  return ConnectServer(Instance);
}

EFI_STATUS ConnectServer6(HttpInstance *Instance) {
  if (!Instance->LocalAddressIsIPv6) return EFI_NOT_READY;
  return ConnectServer(Instance);
}

EFI_STATUS ConnectTcp(HttpInstance *Instance) {
  EFI_STATUS Status;
  BOOLEAN *Done;
  EFI_STATUS *TokenStatus;
  // A new connection owes nothing to the one before: its first bytes are a new response.
  ReleaseResponseState(Instance);
  Instance->ConnectionNumber++;
  if (Instance->LocalAddressIsIPv6) {
    if (Instance->Tcp6Protocol == nullptr) return EFI_NOT_READY;
    TokenStatus = &Instance->Tcp6ConnectToken.CompletionToken.Status;
    Done = &Instance->Tcp6ConnectDone;
    *TokenStatus = EFI_NOT_READY;
    *Done = FALSE;
    Status = Instance->Tcp6Protocol->Connect(Instance->Tcp6Protocol, &Instance->Tcp6ConnectToken);
  } else {
    if (Instance->Tcp4Protocol == nullptr) return EFI_NOT_READY;
    TokenStatus = &Instance->Tcp4ConnectToken.CompletionToken.Status;
    Done = &Instance->Tcp4ConnectDone;
    *TokenStatus = EFI_NOT_READY;
    *Done = FALSE;
    Status = Instance->Tcp4Protocol->Connect(Instance->Tcp4Protocol, &Instance->Tcp4ConnectToken);
  }
  NotifyProgress(HttpNotifyTcpConnect, Status);
  if (EFI_ERROR(Status)) return Status;
  // TCP ends the attempt itself within the configured ConnectionTimeout.
  while (!*Done) {
    OpenedTpl Open;
    PollTcp(Instance);
  }
  if (!EFI_ERROR(*TokenStatus)) Instance->State = HttpStateTcpConnected;
  return *TokenStatus;
}

EFI_STATUS CloseTcp(HttpInstance *Instance) {
  if (Instance->State == HttpStateTcpConnected) {
    EFI_STATUS Status;
    BOOLEAN *Done;
    if (Instance->LocalAddressIsIPv6) {
      Instance->Tcp6CloseToken.AbortOnClose = TRUE;
      Done = &Instance->Tcp6CloseDone;
      *Done = FALSE;
      Status = Instance->Tcp6Protocol->Close(Instance->Tcp6Protocol, &Instance->Tcp6CloseToken);
    } else {
      Instance->Tcp4CloseToken.AbortOnClose = TRUE;
      Done = &Instance->Tcp4CloseDone;
      *Done = FALSE;
      Status = Instance->Tcp4Protocol->Close(Instance->Tcp4Protocol, &Instance->Tcp4CloseToken);
    }
    if (EFI_ERROR(Status)) return Status;
    // Held, unlike the other waits: the completion work must not meet a connection half gone
    // (it would still send queued requests on it), and an abortive close ends within TCP's
    // own poll, with no timer of the platform's to wait for.
    while (!*Done) PollTcp(Instance);
  }
  Instance->State = HttpStateTcpClosed;
  ReleaseResponseState(Instance);  // what was read of the connection goes with it
  return EFI_SUCCESS;
}
