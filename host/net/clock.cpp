#include "host/net/clock.h"

#include <chrono>

#include "host/core/platform.h"

namespace quilvane::host::net {

namespace {

// Until the platform has a clock of its own, a private one stands in (real time, or virtual
// once asked), so that the network builds and runs either way.
struct StandIn {
  bool Virtual = false;
  uint64_t VirtualNow = 0;
};
StandIn gStandIn;

uint64_t RealNow() {
  auto Since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Since).count() /
                               100);
}

template <class P>
uint64_t NowOf(P &Platform) {
  if constexpr (requires { Platform.GetClock().Now(); }) {
    return Platform.GetClock().Now();
  } else {
    return gStandIn.Virtual ? gStandIn.VirtualNow : RealNow();
  }
}

template <class P>
void UseVirtualOf(P &Platform) {
  if constexpr (requires { Platform.GetClock().UseVirtual(true); }) {
    Platform.GetClock().UseVirtual(true);
  } else {
    if (!gStandIn.Virtual) gStandIn.VirtualNow = RealNow();
    gStandIn.Virtual = true;
  }
}

template <class P>
void AdvanceOf(P &Platform, uint64_t Units) {
  if constexpr (requires { Platform.GetClock().Advance(Units); }) {
    Platform.GetClock().Advance(Units);
  } else {
    gStandIn.VirtualNow += Units;
  }
}

template <class P>
void TickOf(P &Platform) {
  if constexpr (requires { Platform.Tick(); }) Platform.Tick();
}

}  // namespace

uint64_t ClockNow() { return NowOf(Platform::Current()); }
void ClockUseVirtual() { UseVirtualOf(Platform::Current()); }
void ClockAdvance(uint64_t Units) { AdvanceOf(Platform::Current(), Units); }
void PlatformTick() { TickOf(Platform::Current()); }

}  // namespace quilvane::host::net
