// DEFERRED_CALL_PROTOCOL, which U-Boot lacks: work the driver queues at event-notify time, run
// by a later dispatch at the priority it was queued for, using the firmware's own RaiseTPL and
// RestoreTPL.
#pragma once

#include "firmware/services/services.h"

namespace services {

EFI_STATUS InstallDeferredCalls();
EFI_STATUS UninstallDeferredCalls();
UINTN DeferredCallsPending();
// Called after each deferred call with the level it ran at, before that level is left; the
// firmware check watches the task priority through it.
using DeferredCallWatch = VOID (*)(EFI_TPL RanAt);
VOID WatchDeferredCalls(DeferredCallWatch Watch);

}  // namespace services
