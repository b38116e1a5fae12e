// The task priority around the driver: every call into it and every callback from it must
// leave the level as it found it (a caller's notify function runs at its event's level).
// Firmware has no query of the level; the check reads it through its own raise and restore.
#pragma once

#include "firmware/check/check.h"

namespace check {

EFI_TPL CurrentTpl();
// Notes a fault when the level is not Want after What.
VOID ExpectTpl(const CHAR8 *What, EFI_TPL Want);
// Faults since the last reset, and the first one's What.
UINTN TplFaults();
const CHAR8 *FirstTplFault();
VOID ResetTplFaults();

}  // namespace check
