/*
 * Forwards each call to the clock or tick of whichever Platform is current at that moment, keeping
 * no state here.
 */
#include "host/net/clock.h"

#include "host/core/platform.h"

namespace quilvane::host::net {

uint64_t ClockNow() { return Platform::Current().GetClock().Now(); }
void ClockUseVirtual() { Platform::Current().GetClock().UseVirtual(true); }
void ClockAdvance(uint64_t Units) { Platform::Current().GetClock().Advance(Units); }
void PlatformTick() { Platform::Current().Tick(); }

}  // namespace quilvane::host::net
