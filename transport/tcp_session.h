// The instance's own TCP child: creation, configuration for a server, connect, close and
// release of everything the instance holds.
#pragma once

#include "platform/uefi.h"

struct HttpInstance;
struct TokenEnvelope;

// Creates the instance's TCP child of its family and the URL buffer. Any failure undoes what was
// made and gives EFI_UNSUPPORTED.
EFI_STATUS InitTcpSession(HttpInstance *Instance, BOOLEAN IsIpv6);
// Closes the instance's opens of its TCP children and destroys its own child.
VOID UndoTcpChildren(HttpInstance *Instance);

// The opens that record the instance's Handle as a child controller of its own TCP child and of
// the service's TCP child. Closed before the child handle may vanish; reopened when it stays.
VOID CloseChildControllerOpens(HttpInstance *Instance);
VOID ReopenChildControllerOpens(HttpInstance *Instance);

// Fill the TCP configuration for ServerAddress4/6 and ServerPort and (re)configure the child;
// create the connection events.
EFI_STATUS ConfigureTcp4(HttpInstance *Instance);
EFI_STATUS ConfigureTcp6(HttpInstance *Instance);
// The connection state of the instance's TCP child, and one poll of it.
EFI_STATUS GetConnectionState(HttpInstance *Instance, UINT32 *State);
VOID PollTcp(HttpInstance *Instance);

// Connect the configured child, waiting by polling.
EFI_STATUS ConnectTcp(HttpInstance *Instance);
// Abort an established connection; State becomes HttpStateTcpClosed.
EFI_STATUS CloseTcp(HttpInstance *Instance);
