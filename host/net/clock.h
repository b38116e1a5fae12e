// The platform's clock and its tick, as the network uses them.
#pragma once

#include <cstdint>

namespace quilvane::host::net {

// Now, in 100 ns units (virtual or real, as the platform's clock is set).
uint64_t ClockNow();
void ClockUseVirtual();
void ClockAdvance(uint64_t Units);
// Fires due timers and dispatches pending notifications.
void PlatformTick();

}  // namespace quilvane::host::net
