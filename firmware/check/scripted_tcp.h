// TCP4 and TCP6 service bindings whose children talk to scripted peers in memory (see
// scripted_peer.h). The children behave as a UEFI TCP does for the calls the driver makes:
// transmissions and receives complete from the child's Poll, a connect completes from a firmware
// timer event, Cancel and a reset with Configure(NULL) complete what they abort at once.
#pragma once

#include "firmware/check/scripted_peer.h"

namespace check {

// Installs both service bindings on *Controller (a new handle when it is NULL).
EFI_STATUS InstallTcp(EFI_HANDLE *Controller);
EFI_STATUS UninstallTcp();

// The next connect attempts, in order; attempts beyond them are refused. Each case plans its
// own after the connections of the last one are forgotten.
VOID PlanConnections(const ConnectPlan *Plans, UINTN Count);
VOID ForgetConnections();
UINTN ConnectAttempts();
UINTN ConnectionsMade();
Connection *ConnectionAt(UINTN Index);
// TCP children not yet destroyed, of both families; their handles, up to Capacity of them.
UINTN LiveTcpChildren();
UINTN LiveTcpChildHandles(EFI_HANDLE *Handles, UINTN Capacity);

}  // namespace check
