// The TCP4 and TCP6 service bindings and protocols over the stack's raw TCP.
#pragma once

#include "net/controller.h"

namespace net {

VOID InitTcpBindings(Controller *Owner);
// Destroys every TCP child of the controller (its stop).
VOID DestroyTcpChildren(Controller *Owner);
// Completes what the stack has made ready: connections, data, ends. Run when the stack is left.
VOID SettleTcp();

}  // namespace net
