// One scripted TCP child: the state machine behind the TCP4 and TCP6 members (whose tokens and
// records share one layout), over the peer its connect met (scripted_peer.h).
#pragma once

#include "firmware/check/scripted_peer.h"

namespace check {

constexpr UINT32 kTcpChildMagic = 0x50436354;  // "TcCP"
constexpr UINTN kMaxTcpIo = 8;                 // pending transmits, and receives, a child takes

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
  EFI_TCP4_IO_TOKEN *Transmits[kMaxTcpIo];
  UINTN TransmitCount;
  EFI_TCP4_IO_TOKEN *Receives[kMaxTcpIo];
  UINTN ReceiveCount;
};

// The peer the next connect attempt meets, from the case's plans: *Peer NULL for a refusal.
// Kept with the plans in scripted_tcp.cpp.
EFI_STATUS TakeConnectPlan(TcpChild *Child, Connection **Peer);

// The timer event every Poll checks, so that a firmware that runs its timers only when asked
// (U-Boot's) runs them.
EFI_STATUS StartTcpClock();
VOID StopTcpClock();

// A child record made (its connect timer) and ended (what it held let go, pending tokens aborted).
EFI_STATUS StartChild(TcpChild *Child);
VOID EndChild(TcpChild *Child);

// The members; each returns what the protocol member returns.
EFI_STATUS ChildGetState(TcpChild *Child, UINT32 *State);
EFI_STATUS ChildConfigure(TcpChild *Child, BOOLEAN ActiveFlag, const UINT8 *Remote, UINTN Length,
                          UINT16 Port);
EFI_STATUS ChildUnconfigure(TcpChild *Child);
EFI_STATUS ChildConnect(TcpChild *Child, EFI_TCP4_COMPLETION_TOKEN *Token);
EFI_STATUS ChildTransmit(TcpChild *Child, EFI_TCP4_IO_TOKEN *Token);
EFI_STATUS ChildReceive(TcpChild *Child, EFI_TCP4_IO_TOKEN *Token);
EFI_STATUS ChildClose(TcpChild *Child, EFI_TCP4_CLOSE_TOKEN *Token);
EFI_STATUS ChildCancel(TcpChild *Child, EFI_TCP4_COMPLETION_TOKEN *Token);
EFI_STATUS ChildPoll(TcpChild *Child);

}  // namespace check
