// The instance's connection as HTTP uses it: TCP, with the TLS session over it for HTTPS.
#pragma once

#include "platform/uefi.h"

struct HttpInstance;

// Make sure the configured child is connected (and for HTTPS has its TLS session). A new
// connection starts with no response state of the old one.
EFI_STATUS ConnectServer4(HttpInstance *Instance);
EFI_STATUS ConnectServer6(HttpInstance *Instance);
// Abort an established connection (State becomes HttpStateTcpClosed) and release what was read
// of it.
EFI_STATUS CloseConnection(HttpInstance *Instance);
// Closes the connection and releases events, buffers, queues, the TLS child and the TCP child.
// Leaves State as it is.
VOID CleanInstance(HttpInstance *Instance);
