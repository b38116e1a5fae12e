#include "firmware/check/scripted_tcp.h"

namespace check {

namespace {

constexpr UINT32 kChildMagic = 0x50436354;  // "TcCP"
constexpr UINTN kMaxChildren = 16;
constexpr UINTN kMaxConnections = 16;
constexpr UINTN kMaxPlans = 8;
constexpr UINTN kMaxIo = 8;
constexpr UINT64 kConnectDelay = Milliseconds(1);

enum ChildPhase : UINT8 { PhaseUnconfigured, PhaseClosed, PhaseConnecting, PhaseOpen };

struct TcpChild {
  union {
    EFI_TCP4_PROTOCOL Tcp4;
    EFI_TCP6_PROTOCOL Tcp6;
  } Face;  // first, so that the interface leads back to its child
  UINT32 Magic;
  BOOLEAN InUse;
  BOOLEAN IsIpv6;
  BOOLEAN InDestroy;
  EFI_HANDLE Handle;
  ChildPhase Phase;
  BOOLEAN WasReset;  // the last connection ended in a reset
  UINT8 RemoteAddress[16];
  UINT16 RemotePort;
  Connection *Peer;        // while connecting and open
  BOOLEAN ConnectRefused;  // the plan of the connect under way
  EFI_EVENT ConnectTimer;  // its notify function completes the connect
  EFI_TCP4_COMPLETION_TOKEN *ConnectToken;
  EFI_TCP4_CLOSE_TOKEN *CloseToken;
  EFI_TCP4_IO_TOKEN *Transmits[kMaxIo];
  UINTN TransmitCount;
  EFI_TCP4_IO_TOKEN *Receives[kMaxIo];
  UINTN ReceiveCount;
};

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
EFI_EVENT gClock = nullptr;  // checked by every Poll, so the firmware runs its timers

VOID Complete(EFI_TCP4_COMPLETION_TOKEN *Token, EFI_STATUS Status) {
  Token->Status = Status;
  gBS->SignalEvent(Token->Event);
}

TcpChild *ChildOf(VOID *This) {
  TcpChild *Child = static_cast<TcpChild *>(This);
  if (This == nullptr || Child->Magic != kChildMagic || !Child->InUse) return nullptr;
  return Child;
}

// Takes the first I/O token off a queue.
EFI_TCP4_IO_TOKEN *TakeFirst(EFI_TCP4_IO_TOKEN **Queue, UINTN *Count) {
  if (*Count == 0) return nullptr;
  EFI_TCP4_IO_TOKEN *First = Queue[0];
  CopyBytes(&Queue[0], &Queue[1], (*Count - 1) * sizeof(Queue[0]));
  (*Count)--;
  return First;
}

BOOLEAN IsQueued(const TcpChild *Child, const EFI_TCP4_COMPLETION_TOKEN *Token) {
  if (Child->ConnectToken == Token) return TRUE;
  if (Child->CloseToken != nullptr && &Child->CloseToken->CompletionToken == Token) return TRUE;
  for (UINTN I = 0; I < Child->TransmitCount; I++) {
    if (&Child->Transmits[I]->CompletionToken == Token) return TRUE;
  }
  for (UINTN I = 0; I < Child->ReceiveCount; I++) {
    if (&Child->Receives[I]->CompletionToken == Token) return TRUE;
  }
  return FALSE;
}

// Completes every pending token of the child with Status; the connect and close tokens too.
VOID FlushAll(TcpChild *Child, EFI_STATUS Status) {
  EFI_TCP4_IO_TOKEN *Io;
  while ((Io = TakeFirst(Child->Transmits, &Child->TransmitCount)) != nullptr) {
    Complete(&Io->CompletionToken, Status);
  }
  while ((Io = TakeFirst(Child->Receives, &Child->ReceiveCount)) != nullptr) {
    Complete(&Io->CompletionToken, Status);
  }
  if (EFI_TCP4_COMPLETION_TOKEN *Connect = Child->ConnectToken) {
    Child->ConnectToken = nullptr;
    gBS->SetTimer(Child->ConnectTimer, TimerCancel, 0);
    Complete(Connect, Status);
  }
  if (EFI_TCP4_CLOSE_TOKEN *Close = Child->CloseToken) {
    Child->CloseToken = nullptr;
    Complete(&Close->CompletionToken, Status);
  }
}

// The child lets go of its connection; the peer learns how.
VOID Detach(TcpChild *Child, BOOLEAN Abort) {
  if (Connection *Peer = Child->Peer) {
    if (!Peer->Reset) {
      if (Abort) {
        Peer->DriverReset = TRUE;
      } else {
        Peer->DriverFin = TRUE;
      }
    }
    Peer->Attached = FALSE;
    Child->Peer = nullptr;
  }
}

// A reset the script has reached ends the connection at once, as a stack ends it on the
// peer's RST: whatever is pending completes with EFI_CONNECTION_RESET. TRUE when it did.
BOOLEAN EndOnPeerReset(TcpChild *Child) {
  if (Child->Phase != PhaseOpen) return FALSE;
  RunScript(Child->Peer);
  if (!Child->Peer->Reset) return FALSE;
  Detach(Child, FALSE);
  FlushAll(Child, EFI_CONNECTION_RESET);
  Child->Phase = PhaseClosed;
  Child->WasReset = TRUE;
  return TRUE;
}

VOID EFIAPI ConnectTimerNotify(EFI_EVENT Event, VOID *Context) {
  TcpChild *Child = static_cast<TcpChild *>(Context);
  EFI_TCP4_COMPLETION_TOKEN *Token = Child->ConnectToken;
  if (Token == nullptr || Child->Phase != PhaseConnecting) return;
  Child->ConnectToken = nullptr;
  if (Child->ConnectRefused) {
    Child->Phase = PhaseClosed;
    Complete(Token, EFI_CONNECTION_REFUSED);
    return;
  }
  Child->Phase = PhaseOpen;
  RunScript(Child->Peer);
  Complete(Token, EFI_SUCCESS);
}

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

// --- the members, shared by both families: the records of the two have one layout ---

EFI_STATUS GetState(TcpChild *Child, UINT32 *State) {
  *State = Tcp4StateClosed;
  EndOnPeerReset(Child);
  switch (Child->Phase) {
    case PhaseUnconfigured:
      return EFI_NOT_STARTED;
    case PhaseClosed:
      return EFI_SUCCESS;
    case PhaseConnecting:
      *State = Tcp4StateSynSent;
      return EFI_SUCCESS;
    case PhaseOpen:
      break;
  }
  Connection *Peer = Child->Peer;
  if (Child->CloseToken != nullptr) {
    *State = Peer->Fin ? Tcp4StateLastAck : Tcp4StateFinWait1;
  } else {
    *State = Peer->Fin ? Tcp4StateCloseWait : Tcp4StateEstablished;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Unconfigure(TcpChild *Child) {
  Detach(Child, TRUE);
  FlushAll(Child, EFI_ABORTED);
  Child->Phase = PhaseUnconfigured;
  Child->WasReset = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS ConfigureWith(TcpChild *Child, BOOLEAN ActiveFlag, const UINT8 *Remote, UINTN Length,
                         UINT16 Port) {
  if (Child->Phase != PhaseUnconfigured) return EFI_ACCESS_DENIED;  // reset with NULL first
  if (!ActiveFlag) return EFI_UNSUPPORTED;                          // no passive opens here
  BOOLEAN AllZero = TRUE;
  for (UINTN I = 0; I < Length; I++) AllZero = AllZero && Remote[I] == 0;
  if (Port == 0 || AllZero) return EFI_INVALID_PARAMETER;
  ZeroBytes(Child->RemoteAddress, sizeof(Child->RemoteAddress));
  CopyBytes(Child->RemoteAddress, Remote, Length);
  Child->RemotePort = Port;
  Child->Phase = PhaseClosed;
  return EFI_SUCCESS;
}

EFI_STATUS Connect(TcpChild *Child, EFI_TCP4_COMPLETION_TOKEN *Token) {
  if (Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  EndOnPeerReset(Child);
  if (Child->Phase == PhaseUnconfigured) return EFI_NOT_STARTED;
  if (Child->Phase != PhaseClosed || IsQueued(Child, Token)) return EFI_ACCESS_DENIED;
  gAttempts++;
  const Step *Script = gPlanNext < gPlanCount ? gPlans[gPlanNext++].Script : nullptr;
  Child->ConnectRefused = Script == nullptr;
  Child->Peer = nullptr;
  if (Script != nullptr && (Child->Peer = NewConnection(Child, Script)) == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = gBS->SetTimer(Child->ConnectTimer, TimerRelative, kConnectDelay);
  if (EFI_ERROR(Status)) {
    Detach(Child, TRUE);
    return Status;
  }
  Child->WasReset = FALSE;
  Child->ConnectToken = Token;
  Child->Phase = PhaseConnecting;
  return EFI_SUCCESS;
}

BOOLEAN FragmentsAreValid(UINT32 DataLength, UINT32 Count, const EFI_TCP4_FRAGMENT_DATA *Table) {
  if (Count == 0) return FALSE;
  UINT64 Sum = 0;
  for (UINT32 I = 0; I < Count; I++) {
    if (Table[I].FragmentLength != 0 && Table[I].FragmentBuffer == nullptr) return FALSE;
    Sum += Table[I].FragmentLength;
  }
  return Sum == DataLength;
}

// What Transmit and Receive refuse before they queue anything.
EFI_STATUS CheckIo(TcpChild *Child, EFI_TCP4_IO_TOKEN *Token) {
  if (Child->Phase == PhaseUnconfigured) return EFI_NOT_STARTED;
  EndOnPeerReset(Child);
  // After the peer's reset, later I/O hears of it rather than of a closed instance.
  if (Child->Phase == PhaseClosed && Child->WasReset) return EFI_CONNECTION_RESET;
  if (Child->Phase != PhaseOpen || Child->CloseToken != nullptr ||
      IsQueued(Child, &Token->CompletionToken)) {
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Transmit(TcpChild *Child, EFI_TCP4_IO_TOKEN *Token) {
  if (Token == nullptr || Token->CompletionToken.Event == nullptr ||
      Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_TCP4_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  if (!FragmentsAreValid(Tx->DataLength, Tx->FragmentCount, Tx->FragmentTable)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = CheckIo(Child, Token);
  if (EFI_ERROR(Status)) return Status;
  if (Child->TransmitCount == kMaxIo) return EFI_OUT_OF_RESOURCES;
  Child->Transmits[Child->TransmitCount++] = Token;
  return EFI_SUCCESS;
}

EFI_STATUS Receive(TcpChild *Child, EFI_TCP4_IO_TOKEN *Token) {
  if (Token == nullptr || Token->CompletionToken.Event == nullptr ||
      Token->Packet.RxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_TCP4_RECEIVE_DATA *Rx = Token->Packet.RxData;
  if (Rx->DataLength == 0) return EFI_INVALID_PARAMETER;  // could never complete
  if (!FragmentsAreValid(Rx->DataLength, Rx->FragmentCount, Rx->FragmentTable)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = CheckIo(Child, Token);
  if (EFI_ERROR(Status)) return Status;
  RunScript(Child->Peer);
  if (Child->Peer->Fin && DueSegment(Child->Peer).Length == 0) return EFI_CONNECTION_FIN;
  if (Child->ReceiveCount == kMaxIo) return EFI_OUT_OF_RESOURCES;
  Child->Receives[Child->ReceiveCount++] = Token;
  return EFI_SUCCESS;
}

EFI_STATUS Close(TcpChild *Child, EFI_TCP4_CLOSE_TOKEN *Token) {
  if (Token == nullptr || Token->CompletionToken.Event == nullptr) return EFI_INVALID_PARAMETER;
  if (Child->Phase == PhaseUnconfigured) return EFI_NOT_STARTED;
  if (Child->CloseToken != nullptr || IsQueued(Child, &Token->CompletionToken)) {
    return EFI_ACCESS_DENIED;
  }
  Child->CloseToken = Token;
  return EFI_SUCCESS;
}

// Completes the tokens of one queue that Token names (all of them for NULL) as aborted.
BOOLEAN CancelQueued(EFI_TCP4_IO_TOKEN **Queue, UINTN *Count, EFI_TCP4_COMPLETION_TOKEN *Token) {
  BOOLEAN Found = FALSE;
  for (UINTN I = 0; I < *Count;) {
    EFI_TCP4_IO_TOKEN *Io = Queue[I];
    if (Token != nullptr && &Io->CompletionToken != Token) {
      I++;
      continue;
    }
    CopyBytes(&Queue[I], &Queue[I + 1], (*Count - I - 1) * sizeof(Queue[0]));
    (*Count)--;
    Complete(&Io->CompletionToken, EFI_ABORTED);
    Found = TRUE;
  }
  return Found;
}

EFI_STATUS Cancel(TcpChild *Child, EFI_TCP4_COMPLETION_TOKEN *Token) {
  if (Child->Phase == PhaseUnconfigured) return EFI_NOT_STARTED;
  BOOLEAN Found = CancelQueued(Child->Transmits, &Child->TransmitCount, Token);
  Found = CancelQueued(Child->Receives, &Child->ReceiveCount, Token) || Found;
  // Cancelling everything when nothing was pending is no error.
  return Found || Token == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The bytes of the due segment that fit, into the receive's fragments in order.
VOID Deliver(TcpChild *Child, EFI_TCP4_IO_TOKEN *Io, Span Segment) {
  EFI_TCP4_RECEIVE_DATA *Rx = Io->Packet.RxData;
  UINTN Placed = 0;
  for (UINT32 I = 0; I < Rx->FragmentCount; I++) {
    UINTN Room = Rx->FragmentTable[I].FragmentLength;
    UINTN Take = Segment.Length - Placed < Room ? Segment.Length - Placed : Room;
    CopyBytes(Rx->FragmentTable[I].FragmentBuffer, Segment.Data + Placed, Take);
    Rx->FragmentTable[I].FragmentLength = static_cast<UINT32>(Take);
    Placed += Take;
  }
  Rx->DataLength = static_cast<UINT32>(Placed);
  ConsumeSegment(Child->Peer, Placed);
  Complete(&Io->CompletionToken, EFI_SUCCESS);
}

// One pass over an open connection; TRUE when anything happened.
BOOLEAN PassOpen(TcpChild *Child) {
  Connection *Peer = Child->Peer;
  BOOLEAN Progress = FALSE;
  if (Child->CloseToken != nullptr) {
    // Every byte queued before the close goes out ahead of it, unless the close aborts.
    BOOLEAN Abort = Child->CloseToken->AbortOnClose;
    if (!Abort) {
      while (EFI_TCP4_IO_TOKEN *Io = TakeFirst(Child->Transmits, &Child->TransmitCount)) {
        const EFI_TCP4_TRANSMIT_DATA *Tx = Io->Packet.TxData;
        for (UINT32 I = 0; I < Tx->FragmentCount; I++) {
          Append(&Peer->Sent, Tx->FragmentTable[I].FragmentBuffer,
                 Tx->FragmentTable[I].FragmentLength);
        }
        Complete(&Io->CompletionToken, EFI_SUCCESS);
      }
    }
    EFI_TCP4_CLOSE_TOKEN *Closing = Child->CloseToken;
    Child->CloseToken = nullptr;
    Detach(Child, Abort);
    FlushAll(Child, EFI_ABORTED);
    Child->Phase = PhaseClosed;
    Complete(&Closing->CompletionToken, EFI_SUCCESS);
    return TRUE;
  }

  if (EndOnPeerReset(Child)) return TRUE;
  while (EFI_TCP4_IO_TOKEN *Io = TakeFirst(Child->Transmits, &Child->TransmitCount)) {
    const EFI_TCP4_TRANSMIT_DATA *Tx = Io->Packet.TxData;
    BOOLEAN Kept = TRUE;
    for (UINT32 I = 0; I < Tx->FragmentCount; I++) {
      Kept = Append(&Peer->Sent, Tx->FragmentTable[I].FragmentBuffer,
                    Tx->FragmentTable[I].FragmentLength) &&
             Kept;
    }
    Complete(&Io->CompletionToken, Kept ? EFI_SUCCESS : EFI_DEVICE_ERROR);
    Progress = TRUE;
  }
  RunScript(Peer);
  Span Segment = DueSegment(Peer);
  if (Segment.Length != 0 && Child->ReceiveCount != 0) {
    Deliver(Child, TakeFirst(Child->Receives, &Child->ReceiveCount), Segment);
    return TRUE;
  }
  if (Peer->Fin && Segment.Length == 0 && Child->ReceiveCount != 0) {
    while (EFI_TCP4_IO_TOKEN *Io = TakeFirst(Child->Receives, &Child->ReceiveCount)) {
      Complete(&Io->CompletionToken, EFI_CONNECTION_FIN);
    }
    Progress = TRUE;
  }
  return Progress;
}

EFI_STATUS Poll(TcpChild *Child) {
  // A firmware whose timers run only when someone asks (U-Boot's) runs them now.
  gBS->CheckEvent(gClock);
  if (Child->Phase == PhaseUnconfigured) return EFI_NOT_STARTED;
  if (Child->CloseToken != nullptr && Child->Phase != PhaseOpen) {
    // A close with no connection to wind down: everything ends now.
    EFI_TCP4_CLOSE_TOKEN *Closing = Child->CloseToken;
    Child->CloseToken = nullptr;
    Detach(Child, TRUE);
    FlushAll(Child, EFI_ABORTED);
    Child->Phase = PhaseClosed;
    Complete(&Closing->CompletionToken, EFI_SUCCESS);
    return EFI_SUCCESS;
  }
  if (Child->Phase != PhaseOpen) return EFI_NOT_READY;
  return PassOpen(Child) ? EFI_SUCCESS : EFI_NOT_READY;
}

// --- the protocol members ---

template <typename ConnectionState, typename ConfigData, typename ModeData>
EFI_STATUS GetModeDataOf(VOID *This, ConnectionState *State, ConfigData *Config) {
  TcpChild *Child = ChildOf(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 Raw = Tcp4StateClosed;
  EFI_STATUS Status = GetState(Child, &Raw);
  if (State != nullptr) *State = static_cast<ConnectionState>(Raw);
  if (Config != nullptr) return EFI_UNSUPPORTED;  // the driver never asks for it
  return Status;
}

EFI_STATUS EFIAPI Tcp4GetModeData(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CONNECTION_STATE *State,
                                  EFI_TCP4_CONFIG_DATA *Config, EFI_IP4_MODE_DATA *Ip,
                                  EFI_MANAGED_NETWORK_CONFIG_DATA *Mnp,
                                  EFI_SIMPLE_NETWORK_MODE *Snp) {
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
  if (Data == nullptr) return Unconfigure(Child);
  const EFI_TCP4_ACCESS_POINT &Point = Data->AccessPoint;
  return ConfigureWith(Child, Point.ActiveFlag, Point.RemoteAddress.Addr, 4, Point.RemotePort);
}

EFI_STATUS EFIAPI Tcp6Configure(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONFIG_DATA *Data) {
  TcpChild *Child = ChildOf(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  if (Data == nullptr) return Unconfigure(Child);
  const EFI_TCP6_ACCESS_POINT &Point = Data->AccessPoint;
  return ConfigureWith(Child, Point.ActiveFlag, Point.RemoteAddress.Addr, 16, Point.RemotePort);
}

EFI_STATUS EFIAPI Tcp4Routes(EFI_TCP4_PROTOCOL *This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS *Subnet,
                             EFI_IPv4_ADDRESS *Mask, EFI_IPv4_ADDRESS *Gateway) {
  return ChildOf(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

template <typename Protocol>
EFI_STATUS EFIAPI ConnectMember(Protocol *This, EFI_TCP4_CONNECTION_TOKEN *Token) {
  TcpChild *Child = ChildOf(This);
  if (Child == nullptr || Token == nullptr) return EFI_INVALID_PARAMETER;
  return Connect(Child, &Token->CompletionToken);
}

template <typename Protocol>
EFI_STATUS EFIAPI AcceptMember(Protocol *This, EFI_TCP4_LISTEN_TOKEN *Token) {
  return ChildOf(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

template <typename Protocol>
EFI_STATUS EFIAPI TransmitMember(Protocol *This, EFI_TCP4_IO_TOKEN *Token) {
  TcpChild *Child = ChildOf(This);
  return Child == nullptr ? EFI_INVALID_PARAMETER : Transmit(Child, Token);
}

template <typename Protocol>
EFI_STATUS EFIAPI ReceiveMember(Protocol *This, EFI_TCP4_IO_TOKEN *Token) {
  TcpChild *Child = ChildOf(This);
  return Child == nullptr ? EFI_INVALID_PARAMETER : Receive(Child, Token);
}

template <typename Protocol>
EFI_STATUS EFIAPI CloseMember(Protocol *This, EFI_TCP4_CLOSE_TOKEN *Token) {
  TcpChild *Child = ChildOf(This);
  return Child == nullptr ? EFI_INVALID_PARAMETER : Close(Child, Token);
}

template <typename Protocol>
EFI_STATUS EFIAPI CancelMember(Protocol *This, EFI_TCP4_COMPLETION_TOKEN *Token) {
  TcpChild *Child = ChildOf(This);
  return Child == nullptr ? EFI_INVALID_PARAMETER : Cancel(Child, Token);
}

template <typename Protocol>
EFI_STATUS EFIAPI PollMember(Protocol *This) {
  TcpChild *Child = ChildOf(This);
  return Child == nullptr ? EFI_INVALID_PARAMETER : Poll(Child);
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
  Child->Magic = kChildMagic;
  Child->IsIpv6 = IsIpv6;
  EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                       ConnectTimerNotify, Child, &Child->ConnectTimer);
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
  if (EFI_ERROR(Status)) {
    Child->InDestroy = FALSE;
    return Status;
  }
  Detach(Child, TRUE);
  FlushAll(Child, EFI_ABORTED);
  gBS->CloseEvent(Child->ConnectTimer);
  Child->Magic = 0;
  Child->InUse = FALSE;
  return EFI_SUCCESS;
}

ServiceBinding gTcp4Binding = {{CreateChild, DestroyChild}, FALSE};
ServiceBinding gTcp6Binding = {{CreateChild, DestroyChild}, TRUE};

}  // namespace

EFI_STATUS InstallTcp(EFI_HANDLE *Controller) {
  EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &gClock);
  if (EFI_ERROR(Status)) return Status;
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
  gBS->CloseEvent(gClock);
  gClock = nullptr;
  gController = nullptr;
  return EFI_SUCCESS;
}

VOID PlanConnections(const ConnectPlan *Plans, UINTN Count) {
  gPlanCount = Count < kMaxPlans ? Count : kMaxPlans;
  CopyBytes(gPlans, Plans, gPlanCount * sizeof(ConnectPlan));
  gPlanNext = 0;
}

VOID ForgetConnections() {
  // A child that still holds one of them lets go first.
  for (TcpChild &Child : gChildren) {
    if (Child.InUse && Child.Peer != nullptr) Unconfigure(&Child);
  }
  for (UINTN I = 0; I < gConnectionCount; I++) ReleasePeer(&gConnections[I]);
  gConnectionCount = 0;
  gPlanCount = gPlanNext = 0;
  gAttempts = 0;
}

UINTN ConnectAttempts() { return gAttempts; }
UINTN ConnectionsMade() { return gConnectionCount; }
Connection *ConnectionAt(UINTN Index) {
  return Index < gConnectionCount ? &gConnections[Index] : nullptr;
}

UINTN LiveTcpChildren() {
  UINTN Count = 0;
  for (const TcpChild &Child : gChildren) Count += Child.InUse ? 1 : 0;
  return Count;
}

}  // namespace check

namespace check {

UINTN LiveTcpChildHandles(EFI_HANDLE *Handles, UINTN Capacity) {
  UINTN Count = 0;
  for (const TcpChild &Child : gChildren) {
    if (Child.InUse && Count < Capacity) Handles[Count++] = Child.Handle;
  }
  return Count;
}

}  // namespace check
