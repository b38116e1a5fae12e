/*
 * Offers TCP4 and TCP6 service bindings on one controller and keeps the fixed tables of children,
 * connections and connect plans behind them. CreateChild fills a slot with the member functions of
 * its family; these turn This back into the child through ChildOf and pass the work to the shared
 * Child functions. A connect attempt draws the next plan through TakeConnectPlan, which yields a
 * scripted connection or a refusal. Connections stay in their table until ForgetConnections, so a
 * case can look at them after the driver is done.
 */
#include "firmware/check/scripted_tcp.h"

#include "firmware/check/tcp_child.h"

namespace check {

namespace {

constexpr UINTN kMaxChildren = 16;
constexpr UINTN kMaxConnections = 16;
constexpr UINTN kMaxPlans = 8;

// Protocol must stay first: CreateChild and DestroyChild get a pointer to it and cast that back to
// the ServiceBinding to learn the family.
struct ServiceBinding {
  EFI_SERVICE_BINDING_PROTOCOL Protocol;
  BOOLEAN IsIpv6;
};

TcpChild gChildren[kMaxChildren];
Connection gConnections[kMaxConnections];
UINTN gConnectionCount = 0;
ConnectPlan gPlans[kMaxPlans];
UINTN gPlanCount = 0;
UINTN gPlanNext = 0;
UINTN gAttempts = 0;
EFI_HANDLE gController = nullptr;

// Turns an interface pointer back into its child, or NULL. The interface handed out is
// &Child->Face, so Face has to be at the start of TcpChild. A pointer kept after DestroyChild
// still points into the static array, where Magic and InUse turn it away.
TcpChild *ChildOf(VOID *This) {
  TcpChild *Child = static_cast<TcpChild *>(This);
  if (This == nullptr || Child->Magic != kTcpChildMagic || !Child->InUse) return nullptr;
  return Child;
}

// The slot is counted only once its timer event exists, so a failure leaves the table as it was.
// Slots never move, which lets the timer's notify function hold the address of StallOver.
Connection *NewConnection(TcpChild *Child, const Step *Script) {
  if (gConnectionCount == kMaxConnections) return nullptr;
  Connection *Peer = &gConnections[gConnectionCount];
  ZeroBytes(Peer, sizeof(*Peer));
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SetFlag,
                                 &Peer->StallOver, &Peer->StallTimer))) {
    return nullptr;
  }
  gConnectionCount++;
  Peer->IsIpv6 = Child->IsIpv6;
  CopyBytes(Peer->RemoteAddress, Child->RemoteAddress, sizeof(Peer->RemoteAddress));
  Peer->RemotePort = Child->RemotePort;
  Peer->Script = Script;
  Peer->Attached = TRUE;
  return Peer;
}

// --- the protocol members ---

template <typename ConnectionState, typename ConfigData, typename ModeData>
EFI_STATUS GetModeDataOf(VOID *This, ConnectionState *State, ConfigData *Config) {
  TcpChild *Child = ChildOf(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  // Gives State a value even if ChildGetState fails without setting one. The cast below works for
  // both families because TCP4 and TCP6 number their connection states alike.
  UINT32 Raw = Tcp4StateClosed;
  EFI_STATUS Status = ChildGetState(Child, &Raw);
  if (State != nullptr) *State = static_cast<ConnectionState>(Raw);
  if (Config != nullptr) return EFI_UNSUPPORTED;  // the driver never asks for it
  return Status;
}

EFI_STATUS EFIAPI Tcp4GetModeData(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CONNECTION_STATE *State,
                                  EFI_TCP4_CONFIG_DATA *Config, EFI_IP4_MODE_DATA *Ip,
                                  EFI_MANAGED_NETWORK_CONFIG_DATA *Mnp,
                                  EFI_SIMPLE_NETWORK_MODE *Snp) {
  // Asking for any of the IP, MNP or SNP data refuses the whole call, before State is written.
  if (Ip != nullptr || Mnp != nullptr || Snp != nullptr) return EFI_UNSUPPORTED;
  return GetModeDataOf<EFI_TCP4_CONNECTION_STATE, EFI_TCP4_CONFIG_DATA, EFI_IP4_MODE_DATA>(
      This, State, Config);
}

EFI_STATUS EFIAPI Tcp6GetModeData(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONNECTION_STATE *State,
                                  EFI_TCP6_CONFIG_DATA *Config, EFI_IP6_MODE_DATA *Ip,
                                  EFI_MANAGED_NETWORK_CONFIG_DATA *Mnp,
                                  EFI_SIMPLE_NETWORK_MODE *Snp) {
  if (Ip != nullptr || Mnp != nullptr || Snp != nullptr) return EFI_UNSUPPORTED;
  return GetModeDataOf<EFI_TCP6_CONNECTION_STATE, EFI_TCP6_CONFIG_DATA, EFI_IP6_MODE_DATA>(
      This, State, Config);
}

EFI_STATUS EFIAPI Tcp4Configure(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CONFIG_DATA *Data) {
  TcpChild *Child = ChildOf(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  // NULL configuration data is UEFI's way to reset a child, not an error.
  if (Data == nullptr) return ChildUnconfigure(Child);
  const EFI_TCP4_ACCESS_POINT &Point = Data->AccessPoint;
  // The 4 is the address length in bytes; Tcp6Configure passes 16 and is otherwise the same.
  return ChildConfigure(Child, Point.ActiveFlag, Point.RemoteAddress.Addr, 4, Point.RemotePort);
}

EFI_STATUS EFIAPI Tcp6Configure(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONFIG_DATA *Data) {
  TcpChild *Child = ChildOf(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  if (Data == nullptr) return ChildUnconfigure(Child);
  const EFI_TCP6_ACCESS_POINT &Point = Data->AccessPoint;
  return ChildConfigure(Child, Point.ActiveFlag, Point.RemoteAddress.Addr, 16, Point.RemotePort);
}

EFI_STATUS EFIAPI Tcp4Routes(EFI_TCP4_PROTOCOL *This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS *Subnet,
                             EFI_IPv4_ADDRESS *Mask, EFI_IPv4_ADDRESS *Gateway) {
  return ChildOf(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

// The members from here to PollMember are written once for both families. Only the type of This
// differs; both use the TCP4 token types.
template <typename Protocol>
EFI_STATUS EFIAPI ConnectMember(Protocol *This, EFI_TCP4_CONNECTION_TOKEN *Token) {
  TcpChild *Child = ChildOf(This);
  if (Child == nullptr || Token == nullptr) return EFI_INVALID_PARAMETER;
  return ChildConnect(Child, &Token->CompletionToken);
}

template <typename Protocol>
EFI_STATUS EFIAPI AcceptMember(Protocol *This, EFI_TCP4_LISTEN_TOKEN *Token) {
  return ChildOf(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

template <typename Protocol>
EFI_STATUS EFIAPI TransmitMember(Protocol *This, EFI_TCP4_IO_TOKEN *Token) {
  TcpChild *Child = ChildOf(This);
  return Child == nullptr ? EFI_INVALID_PARAMETER : ChildTransmit(Child, Token);
}

template <typename Protocol>
EFI_STATUS EFIAPI ReceiveMember(Protocol *This, EFI_TCP4_IO_TOKEN *Token) {
  TcpChild *Child = ChildOf(This);
  return Child == nullptr ? EFI_INVALID_PARAMETER : ChildReceive(Child, Token);
}

template <typename Protocol>
EFI_STATUS EFIAPI CloseMember(Protocol *This, EFI_TCP4_CLOSE_TOKEN *Token) {
  TcpChild *Child = ChildOf(This);
  return Child == nullptr ? EFI_INVALID_PARAMETER : ChildClose(Child, Token);
}

template <typename Protocol>
EFI_STATUS EFIAPI CancelMember(Protocol *This, EFI_TCP4_COMPLETION_TOKEN *Token) {
  TcpChild *Child = ChildOf(This);
  return Child == nullptr ? EFI_INVALID_PARAMETER : ChildCancel(Child, Token);
}

template <typename Protocol>
EFI_STATUS EFIAPI PollMember(Protocol *This) {
  TcpChild *Child = ChildOf(This);
  return Child == nullptr ? EFI_INVALID_PARAMETER : ChildPoll(Child);
}

// --- the service bindings ---

EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  BOOLEAN IsIpv6 = reinterpret_cast<ServiceBinding *>(This)->IsIpv6;
  TcpChild *Child = nullptr;
  for (TcpChild &Candidate : gChildren) {
    if (!Candidate.InUse) {
      Child = &Candidate;
      break;
    }
  }
  if (Child == nullptr) return EFI_OUT_OF_RESOURCES;
  // A reused slot still holds its last child's fields. InDestroy left TRUE, for one, would make
  // DestroyChild return success without removing the new child.
  ZeroBytes(Child, sizeof(*Child));
  if (IsIpv6) {
    Child->Face.Tcp6 = {Tcp6GetModeData,
                        Tcp6Configure,
                        ConnectMember<EFI_TCP6_PROTOCOL>,
                        AcceptMember<EFI_TCP6_PROTOCOL>,
                        TransmitMember<EFI_TCP6_PROTOCOL>,
                        ReceiveMember<EFI_TCP6_PROTOCOL>,
                        CloseMember<EFI_TCP6_PROTOCOL>,
                        CancelMember<EFI_TCP6_PROTOCOL>,
                        PollMember<EFI_TCP6_PROTOCOL>};
  } else {
    Child->Face.Tcp4 = {Tcp4GetModeData,
                        Tcp4Configure,
                        Tcp4Routes,
                        ConnectMember<EFI_TCP4_PROTOCOL>,
                        AcceptMember<EFI_TCP4_PROTOCOL>,
                        TransmitMember<EFI_TCP4_PROTOCOL>,
                        ReceiveMember<EFI_TCP4_PROTOCOL>,
                        CloseMember<EFI_TCP4_PROTOCOL>,
                        CancelMember<EFI_TCP4_PROTOCOL>,
                        PollMember<EFI_TCP4_PROTOCOL>};
  }
  Child->Magic = kTcpChildMagic;
  Child->IsIpv6 = IsIpv6;
  EFI_STATUS Status = StartChild(Child);
  if (EFI_ERROR(Status)) return Status;
  // A handle given is the one the protocol goes on; NULL asks for a new one.
  EFI_HANDLE Handle = *ChildHandle;
  Status =
      gBS->InstallProtocolInterface(&Handle, IsIpv6 ? &gEfiTcp6ProtocolGuid : &gEfiTcp4ProtocolGuid,
                                    EFI_NATIVE_INTERFACE, &Child->Face);
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(Child->ConnectTimer);
    return Status;
  }
  // The slot is claimed only here, after the steps that can fail; until then it counts as free.
  Child->Handle = Handle;
  Child->InUse = TRUE;
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  BOOLEAN IsIpv6 = reinterpret_cast<ServiceBinding *>(This)->IsIpv6;
  TcpChild *Child = nullptr;
  for (TcpChild &Candidate : gChildren) {
    // The family is compared as well as the handle, since one handle can carry both a TCP4 and a
    // TCP6 child.
    if (Candidate.InUse && Candidate.Handle == ChildHandle && Candidate.IsIpv6 == IsIpv6) {
      Child = &Candidate;
      break;
    }
  }
  if (Child == nullptr) return EFI_UNSUPPORTED;  // not a child of this service
  // Removing the protocol may call a driver's Stop, which destroys this child again.
  if (Child->InDestroy) return EFI_SUCCESS;
  Child->InDestroy = TRUE;
  EFI_STATUS Status = gBS->UninstallProtocolInterface(
      ChildHandle, IsIpv6 ? &gEfiTcp6ProtocolGuid : &gEfiTcp4ProtocolGuid, &Child->Face);
  // A refused uninstall leaves the child working; clearing InDestroy lets a later call try again.
  if (EFI_ERROR(Status)) {
    Child->InDestroy = FALSE;
    return Status;
  }
  EndChild(Child);
  Child->Magic = 0;
  Child->InUse = FALSE;
  return EFI_SUCCESS;
}

ServiceBinding gTcp4Binding = {{CreateChild, DestroyChild}, FALSE};
ServiceBinding gTcp6Binding = {{CreateChild, DestroyChild}, TRUE};

}  // namespace

// Success with a NULL *Peer means the attempt is refused. With plans {A, NULL}, the first attempt
// gets a connection running A, the second is refused by its plan and the third because no plan is
// left. A plan is used up even when no connection can be made for it.
EFI_STATUS TakeConnectPlan(TcpChild *Child, Connection **Peer) {
  gAttempts++;
  *Peer = nullptr;
  const Step *Script = gPlanNext < gPlanCount ? gPlans[gPlanNext++].Script : nullptr;
  if (Script == nullptr) return EFI_SUCCESS;
  *Peer = NewConnection(Child, Script);
  return *Peer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS InstallTcp(EFI_HANDLE *Controller) {
  EFI_STATUS Status = StartTcpClock();
  if (EFI_ERROR(Status)) return Status;
  // When *Controller is NULL this install creates the handle and stores it there, so the next one
  // lands on the same handle.
  Status = gBS->InstallProtocolInterface(Controller, &gEfiTcp4ServiceBindingProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &gTcp4Binding.Protocol);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->InstallProtocolInterface(Controller, &gEfiTcp6ServiceBindingProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &gTcp6Binding.Protocol);
  if (EFI_ERROR(Status)) return Status;
  gController = *Controller;
  return EFI_SUCCESS;
}

EFI_STATUS UninstallTcp() {
  EFI_STATUS Status = gBS->UninstallProtocolInterface(
      gController, &gEfiTcp6ServiceBindingProtocolGuid, &gTcp6Binding.Protocol);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->UninstallProtocolInterface(gController, &gEfiTcp4ServiceBindingProtocolGuid,
                                           &gTcp4Binding.Protocol);
  if (EFI_ERROR(Status)) return Status;
  // Stopped only once both bindings are off, so no child can be created while the clock is down.
  StopTcpClock();
  gController = nullptr;
  return EFI_SUCCESS;
}

// Plans past kMaxPlans are dropped: of ten, the last two attempts are refused. Only the Script
// pointers are copied, so the step arrays must outlive their use. The attempt count and the
// connections already made are left alone.
VOID PlanConnections(const ConnectPlan *Plans, UINTN Count) {
  gPlanCount = Count < kMaxPlans ? Count : kMaxPlans;
  CopyBytes(gPlans, Plans, gPlanCount * sizeof(ConnectPlan));
  gPlanNext = 0;
}

// Pointers from ConnectionAt go stale here: the records are zeroed and their slots are handed out
// again from index 0.
VOID ForgetConnections() {
  // A child that still holds one of them lets go first.
  for (TcpChild &Child : gChildren) {
    if (Child.InUse && Child.Peer != nullptr) ChildUnconfigure(&Child);
  }
  for (UINTN I = 0; I < gConnectionCount; I++) ReleasePeer(&gConnections[I]);
  gConnectionCount = 0;
  gPlanCount = gPlanNext = 0;
  gAttempts = 0;
}

UINTN ConnectAttempts() { return gAttempts; }
// Includes connections that have since closed; a refused attempt shows only in ConnectAttempts.
UINTN ConnectionsMade() { return gConnectionCount; }
Connection *ConnectionAt(UINTN Index) {
  return Index < gConnectionCount ? &gConnections[Index] : nullptr;
}

UINTN LiveTcpChildren() {
  UINTN Count = 0;
  for (const TcpChild &Child : gChildren) Count += Child.InUse ? 1 : 0;
  return Count;
}

// Returns how many handles were stored, which is less than LiveTcpChildren when Capacity is too
// small.
UINTN LiveTcpChildHandles(EFI_HANDLE *Handles, UINTN Capacity) {
  UINTN Count = 0;
  for (const TcpChild &Child : gChildren) {
    if (Child.InUse && Count < Capacity) Handles[Count++] = Child.Handle;
  }
  return Count;
}

}  // namespace check
