// The instance's own TCP child: creation, configuration for a server, connect, close and
// release of everything the instance holds.
#pragma once

#include "platform/uefi.h"

struct HttpInstance;
struct TokenEnvelope;

// Creates the instance's TCP child of its family and the URL buffer. Any failure undoes what was
// made and gives EFI_UNSUPPORTED.
EFI_STATUS InitTcpSession(HttpInstance *Instance, BOOLEAN IsIpv6);
// Closes the connection and releases events, buffers, queues, the TLS child and the TCP child.
// Leaves State as it is.
VOID CleanInstance(HttpInstance *Instance);

// The opens that record the instance's Handle as a child controller of its own TCP child and of
// the service's TCP child. Closed before the child handle may vanish; reopened when it stays.
VOID CloseChildControllerOpens(HttpInstance *Instance);
VOID ReopenChildControllerOpens(HttpInstance *Instance);

// Fill the TCP configuration for ServerAddress4/6 and ServerPort and (re)configure the child;
// create the connection events and the envelope's transmit token.
EFI_STATUS ConfigureTcp4(HttpInstance *Instance, TokenEnvelope *Envelope);
EFI_STATUS ConfigureTcp6(HttpInstance *Instance, TokenEnvelope *Envelope);

// Make sure the configured child is connected (and for HTTPS has its TLS session).
EFI_STATUS ConnectServer4(HttpInstance *Instance);
EFI_STATUS ConnectServer6(HttpInstance *Instance);

// Connect the configured child, waiting by polling.
EFI_STATUS ConnectTcp(HttpInstance *Instance);
// Abort an established connection; State becomes HttpStateTcpClosed.
EFI_STATUS CloseTcp(HttpInstance *Instance);
