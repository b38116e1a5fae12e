// Getting to an HTTP service: the firmware's own, or QuilvaneNet and Quilvane loaded from the
// volume QuilvaneBoot came from and connected; then an IPv4 address on it.
#pragma once

#include "boot/boot.h"

namespace boot {

// The controller that carries the HTTP service binding; *Problem names what failed.
EFI_STATUS FindHttpService(EFI_HANDLE *Controller, const CHAR8 **Problem);

// Waits up to Limit milliseconds for the controller's IPv4 address (from DHCP); *Waited is
// the time it took, in milliseconds.
EFI_STATUS WaitForAddress(EFI_HANDLE Controller, UINT64 Limit, UINT64 *Waited,
                          EFI_IPv4_ADDRESS *Address);

// A millisecond clock for the time figures QuilvaneBoot prints and its waits.
EFI_STATUS StartClock();
UINT64 ClockMilliseconds();

}  // namespace boot
