/*
 * Keeps a child's pending tokens in small queues and moves their bytes to and from a scripted peer
 * only when ChildPoll runs. The transmit, receive and close members merely check a token and store
 * it, while a connect is completed by the child's timer. Phase decides what is accepted:
 * configuring leads to PhaseClosed, a connect passes through PhaseConnecting to PhaseOpen, and a
 * close, refusal or peer reset leads back to PhaseClosed. A token leaves the child's record before
 * its event is signalled.
 */
#include "firmware/check/tcp_child.h"

namespace check {

namespace {

// The delay keeps the outcome of a connect out of ChildConnect's return: it arrives later, through
// the token.
constexpr UINT64 kConnectDelay = Milliseconds(1);

// No timer is ever set on it and it has no notify function. It exists to be passed to CheckEvent,
// which would reject an event of type EVT_NOTIFY_SIGNAL.
EFI_EVENT gClock = nullptr;

// The status is stored before the signal, since whoever the event wakes reads it from the token.
VOID Complete(EFI_TCP4_COMPLETION_TOKEN *Token, EFI_STATUS Status) {
  Token->Status = Status;
  gBS->SignalEvent(Token->Event);
}

// Takes the first I/O token off a queue.
EFI_TCP4_IO_TOKEN *TakeFirst(EFI_TCP4_IO_TOKEN **Queue, UINTN *Count) {
  if (*Count == 0) return nullptr;
  EFI_TCP4_IO_TOKEN *First = Queue[0];
  // The ranges overlap whenever more than two tokens wait, so this relies on CopyBytes coping with
  // a move towards lower addresses. With one token left the length is zero.
  CopyBytes(&Queue[0], &Queue[1], (*Count - 1) * sizeof(Queue[0]));
  (*Count)--;
  return First;
}

// Tokens are told apart by address. I/O and close tokens embed their completion token, so the
// address of that member is what gets compared, and a token pending in one role cannot be queued
// again in another.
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
    // Stops the timer from firing for a connect that is answered here. A notification already
    // under way finds ConnectToken null and returns.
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
    // A peer that has already reset the connection is told nothing more; otherwise exactly one of
    // DriverReset and DriverFin is set.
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
  // Only an open child is sure to have a peer; a refused connect, for one, has none.
  if (Child->Phase != PhaseOpen) return FALSE;
  RunScript(Child->Peer);
  if (!Child->Peer->Reset) return FALSE;
  // The FALSE does not send a FIN: Peer->Reset is set, so Detach records neither kind of ending.
  Detach(Child, FALSE);
  FlushAll(Child, EFI_CONNECTION_RESET);
  Child->Phase = PhaseClosed;
  // CheckIo answers later I/O from this flag until the next connect or ChildUnconfigure clears it.
  Child->WasReset = TRUE;
  return TRUE;
}

VOID EFIAPI ConnectTimerNotify(EFI_EVENT Event, VOID *Context) {
  TcpChild *Child = static_cast<TcpChild *>(Context);
  EFI_TCP4_COMPLETION_TOKEN *Token = Child->ConnectToken;
  // A connect that was flushed in the meantime leaves nothing to complete.
  if (Token == nullptr || Child->Phase != PhaseConnecting) return;
  Child->ConnectToken = nullptr;
  if (Child->ConnectRefused) {
    Child->Phase = PhaseClosed;
    Complete(Token, EFI_CONNECTION_REFUSED);
    return;
  }
  // The phase changes before the token is signalled, so that whoever it wakes can transmit and
  // receive at once. A reset that the script reaches here does not alter this token's success; the
  // next call that looks for one reports it.
  Child->Phase = PhaseOpen;
  RunScript(Child->Peer);
  Complete(Token, EFI_SUCCESS);
}

// An empty fragment may have a null buffer, but a table without fragments is refused. The sum is
// 64 bits wide so that it cannot wrap into a match: lengths 0xFFFFFFFF and 2 add up to
// 0x100000001, not to a DataLength of 1.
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
  // Looks for the reset before the phase is tested, since it may turn an open child into a closed
  // one.
  EndOnPeerReset(Child);
  // After the peer's reset, later I/O hears of it rather than of a closed instance.
  if (Child->Phase == PhaseClosed && Child->WasReset) return EFI_CONNECTION_RESET;
  if (Child->Phase != PhaseOpen || Child->CloseToken != nullptr ||
      IsQueued(Child, &Token->CompletionToken)) {
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

// Completes the tokens of one queue that Token names (all of them for NULL) as aborted.
BOOLEAN CancelQueued(EFI_TCP4_IO_TOKEN **Queue, UINTN *Count, EFI_TCP4_COMPLETION_TOKEN *Token) {
  BOOLEAN Found = FALSE;
  // The index advances only past tokens that stay, because a removal slides the next one into the
  // same slot. With A, B, C queued and B named, B goes at index 1 and C is then examined at index
  // 1.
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

// The bytes of the due segment that fit, into the receive's fragments in order.
VOID Deliver(TcpChild *Child, EFI_TCP4_IO_TOKEN *Io, Span Segment) {
  // A 10-byte segment over fragments of 4, 4 and 8 bytes fills 4, 4 and 2, and DataLength becomes
  // 10. A 20-byte segment fills all 16, and only those 16 are consumed. The fragment lengths are
  // overwritten with what was placed, so the caller must set them again before reusing the token.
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
    // Taken off the child first, or FlushAll would complete the close itself with EFI_ABORTED.
    // Receives still waiting are aborted, and the close token completes last.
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
      // Append stands on the left of && so that later fragments are still tried after one fails. A
      // single failure is enough to turn the whole token into EFI_DEVICE_ERROR.
      Kept = Append(&Peer->Sent, Tx->FragmentTable[I].FragmentBuffer,
                    Tx->FragmentTable[I].FragmentLength) &&
             Kept;
    }
    Complete(&Io->CompletionToken, Kept ? EFI_SUCCESS : EFI_DEVICE_ERROR);
    Progress = TRUE;
  }
  // Runs after the transmits, with this pass's bytes already in Peer->Sent.
  RunScript(Peer);
  Span Segment = DueSegment(Peer);
  // One pass delivers at most one segment, to the oldest receive.
  if (Segment.Length != 0 && Child->ReceiveCount != 0) {
    Deliver(Child, TakeFirst(Child->Receives, &Child->ReceiveCount), Segment);
    return TRUE;
  }
  // The peer's FIN is reported only once no segment is due, so data ahead of it is delivered
  // first. It then completes all waiting receives, not just the oldest.
  if (Peer->Fin && Segment.Length == 0 && Child->ReceiveCount != 0) {
    while (EFI_TCP4_IO_TOKEN *Io = TakeFirst(Child->Receives, &Child->ReceiveCount)) {
      Complete(&Io->CompletionToken, EFI_CONNECTION_FIN);
    }
    Progress = TRUE;
  }
  return Progress;
}

}  // namespace

EFI_STATUS ChildGetState(TcpChild *Child, UINT32 *State) {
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
  // A requested close shows in the state before ChildPoll carries it out. LastAck means the peer's
  // FIN came first, FinWait1 that it has not come yet.
  if (Child->CloseToken != nullptr) {
    *State = Peer->Fin ? Tcp4StateLastAck : Tcp4StateFinWait1;
  } else {
    *State = Peer->Fin ? Tcp4StateCloseWait : Tcp4StateEstablished;
  }
  return EFI_SUCCESS;
}

// Accepted in any phase. ChildConfigure refuses a child that is already configured, so this has to
// come between two configurations.
EFI_STATUS ChildUnconfigure(TcpChild *Child) {
  Detach(Child, TRUE);
  FlushAll(Child, EFI_ABORTED);
  Child->Phase = PhaseUnconfigured;
  Child->WasReset = FALSE;
  return EFI_SUCCESS;
}

// Length must not exceed the 16 bytes of RemoteAddress; nothing here checks it. A shorter address
// leaves the remaining bytes zero.
EFI_STATUS ChildConfigure(TcpChild *Child, BOOLEAN ActiveFlag, const UINT8 *Remote, UINTN Length,
                          UINT16 Port) {
  if (Child->Phase != PhaseUnconfigured) return EFI_ACCESS_DENIED;  // reset with NULL first
  if (!ActiveFlag) return EFI_UNSUPPORTED;                          // no passive opens here
  BOOLEAN AllZero = TRUE;
  // A Length of 0 leaves AllZero TRUE and is refused as well.
  for (UINTN I = 0; I < Length; I++) AllZero = AllZero && Remote[I] == 0;
  if (Port == 0 || AllZero) return EFI_INVALID_PARAMETER;
  ZeroBytes(Child->RemoteAddress, sizeof(Child->RemoteAddress));
  CopyBytes(Child->RemoteAddress, Remote, Length);
  Child->RemotePort = Port;
  Child->Phase = PhaseClosed;
  return EFI_SUCCESS;
}

EFI_STATUS ChildConnect(TcpChild *Child, EFI_TCP4_COMPLETION_TOKEN *Token) {
  if (Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  // Lets a connection the peer has reset fall back to PhaseClosed, from which a new connect is
  // allowed.
  EndOnPeerReset(Child);
  if (Child->Phase == PhaseUnconfigured) return EFI_NOT_STARTED;
  if (Child->Phase != PhaseClosed || IsQueued(Child, Token)) return EFI_ACCESS_DENIED;
  EFI_STATUS Status = TakeConnectPlan(Child, &Child->Peer);
  if (EFI_ERROR(Status)) return Status;
  // A plan without a peer is a refusal. The call still returns EFI_SUCCESS, and the token later
  // completes with EFI_CONNECTION_REFUSED.
  Child->ConnectRefused = Child->Peer == nullptr;
  Status = gBS->SetTimer(Child->ConnectTimer, TimerRelative, kConnectDelay);
  if (EFI_ERROR(Status)) {
    Detach(Child, TRUE);
    return Status;
  }
  Child->WasReset = FALSE;
  Child->ConnectToken = Token;
  Child->Phase = PhaseConnecting;
  return EFI_SUCCESS;
}

// Only the token's address is kept, and the fragments are read during a later ChildPoll. Token,
// table and buffers must therefore stay valid and unchanged until it completes.
EFI_STATUS ChildTransmit(TcpChild *Child, EFI_TCP4_IO_TOKEN *Token) {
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
  if (Child->TransmitCount == kMaxTcpIo) return EFI_OUT_OF_RESOURCES;
  Child->Transmits[Child->TransmitCount++] = Token;
  return EFI_SUCCESS;
}

EFI_STATUS ChildReceive(TcpChild *Child, EFI_TCP4_IO_TOKEN *Token) {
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
  // Data still due ahead of the FIN lets the receive be queued.
  if (Child->Peer->Fin && DueSegment(Child->Peer).Length == 0) return EFI_CONNECTION_FIN;
  if (Child->ReceiveCount == kMaxTcpIo) return EFI_OUT_OF_RESOURCES;
  Child->Receives[Child->ReceiveCount++] = Token;
  return EFI_SUCCESS;
}

// Records the request for ChildPoll to carry out. From here on CheckIo refuses new transmits and
// receives on an open child.
EFI_STATUS ChildClose(TcpChild *Child, EFI_TCP4_CLOSE_TOKEN *Token) {
  if (Token == nullptr || Token->CompletionToken.Event == nullptr) return EFI_INVALID_PARAMETER;
  if (Child->Phase == PhaseUnconfigured) return EFI_NOT_STARTED;
  if (Child->CloseToken != nullptr || IsQueued(Child, &Token->CompletionToken)) {
    return EFI_ACCESS_DENIED;
  }
  Child->CloseToken = Token;
  return EFI_SUCCESS;
}

EFI_STATUS ChildCancel(TcpChild *Child, EFI_TCP4_COMPLETION_TOKEN *Token) {
  if (Child->Phase == PhaseUnconfigured) return EFI_NOT_STARTED;
  BOOLEAN Found = CancelQueued(Child->Transmits, &Child->TransmitCount, Token);
  // The call stands on the left of || so that a match among the transmits does not skip the
  // receives.
  Found = CancelQueued(Child->Receives, &Child->ReceiveCount, Token) || Found;
  // Cancelling everything when nothing was pending is no error.
  return Found || Token == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS ChildPoll(TcpChild *Child) {
  // A firmware whose timers run only when someone asks (U-Boot's) runs them now.
  gBS->CheckEvent(gClock);
  // The phase is read after the clock check, which may have run ConnectTimerNotify and changed it.
  if (Child->Phase == PhaseUnconfigured) return EFI_NOT_STARTED;
  if (Child->CloseToken != nullptr && Child->Phase != PhaseOpen) {
    // A close with no connection to wind down: everything ends now.
    EFI_TCP4_CLOSE_TOKEN *Closing = Child->CloseToken;
    // Cleared so that FlushAll leaves it alone. A connect still under way is aborted there, and
    // its timer cancelled.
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

EFI_STATUS StartTcpClock() {
  return gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &gClock);
}

// Clearing gClock makes a second call, or one without a start, harmless.
VOID StopTcpClock() {
  if (gClock != nullptr) gBS->CloseEvent(gClock);
  gClock = nullptr;
}

// The timer holds the address of Child as its context, so the record must not move or be freed
// before EndChild.
EFI_STATUS StartChild(TcpChild *Child) {
  return gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ConnectTimerNotify, Child,
                          &Child->ConnectTimer);
}

// The timer is closed last because FlushAll may still have to cancel it.
VOID EndChild(TcpChild *Child) {
  Detach(Child, TRUE);
  FlushAll(Child, EFI_ABORTED);
  gBS->CloseEvent(Child->ConnectTimer);
  Child->ConnectTimer = nullptr;
}

}  // namespace check
