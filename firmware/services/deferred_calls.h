// DEFERRED_CALL_PROTOCOL, which U-Boot lacks: work the driver queues at event-notify time, run
// by a later dispatch at the priority it was queued for, using the firmware's own RaiseTPL and
// RestoreTPL.
#pragma once

#include "firmware/services/services.h"

namespace services {

EFI_STATUS InstallDeferredCalls();
EFI_STATUS UninstallDeferredCalls();
UINTN DeferredCallsPending();

}  // namespace services
