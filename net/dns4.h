// EFI_DNS4_SERVICE_BINDING_PROTOCOL and EFI_DNS4_PROTOCOL over the stack's DNS client: name to
// address lookups; the other members are not offered.
#pragma once

#include "net/controller.h"

namespace net {

VOID InitDns4Binding(Controller *Owner);
VOID DestroyDns4Children(Controller *Owner);
// Completes lookups the stack has answered. Run when the stack is left.
VOID SettleDns4();
// Forgets every lookup: the stack that would have answered them is stopping.
VOID ForgetDns4Lookups();

}  // namespace net
