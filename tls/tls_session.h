// The instance's TLS session, as the TCP session and the request path use it.
#pragma once

#include "platform/uefi.h"

struct HttpInstance;

// Runs the handshake on the connected TCP child, bounded by the armed Timer.
EFI_STATUS RunTlsHandshake(HttpInstance *Instance, EFI_EVENT Timer);
// Closes the TLS send and receive token events of the instance's family.
VOID CloseTlsIoEvents(HttpInstance *Instance);
