// The DNS4 and DNS6 service bindings and protocols over the stack's DNS client: name to
// address lookups; the other members are not offered.
#pragma once

#include "net/controller.h"

namespace net {

VOID InitDnsBindings(Controller *Owner);
VOID DestroyDnsChildren(Controller *Owner);
// Completes lookups the stack has answered. Run when the stack is left.
VOID SettleDns();
// Forgets every lookup: the stack that would have answered them is stopping.
VOID ForgetDnsLookups();

}  // namespace net
