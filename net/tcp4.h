// EFI_TCP4_SERVICE_BINDING_PROTOCOL and EFI_TCP4_PROTOCOL over the stack's raw TCP.
#pragma once

#include "net/controller.h"

namespace net {

VOID InitTcp4Binding(Controller *Owner);
// Destroys every TCP child of the controller (its stop).
VOID DestroyTcp4Children(Controller *Owner);
// Completes what the stack has made ready: connections, data, ends. Run when the stack is left.
VOID SettleTcp4();

}  // namespace net
