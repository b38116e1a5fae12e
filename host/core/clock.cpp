#include "host/core/clock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "host/core/platform.h"

namespace quilvane::host {

namespace {
uint64_t RawMonotonic() {
  auto Since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Since).count() /
                               100);
}
}  // namespace

Clock::Clock(Platform &Owner) : Owner_(Owner), RealBase_(RawMonotonic()) {}

uint64_t Clock::RealNow() const { return RawMonotonic() - RealBase_ + RealOffset_; }

uint64_t Clock::Now() const { return Virtual_ ? VirtualNow_ : RealNow(); }

void Clock::UseVirtual(bool On) {
  if (On == Virtual_) return;
  if (On) {
    VirtualNow_ = RealNow();
  } else {
    uint64_t Real = RealNow();
    if (VirtualNow_ > Real) RealOffset_ += VirtualNow_ - Real;
  }
  Virtual_ = On;
}

void Clock::Advance(uint64_t Units100ns) {
  if (!Virtual_) {
    std::fprintf(stderr, "host: Clock::Advance ignored: the clock is real\n");
    return;
  }
  uint64_t Target = Units100ns > UINT64_MAX - VirtualNow_ ? UINT64_MAX : VirtualNow_ + Units100ns;
  Owner_.Tick();
  // Each step moves strictly forward, so the walk ends even with periodic timers about. A notify
  // function may advance the clock itself; time then never steps back to this call's target.
  for (;;) {
    auto Next = Owner_.Events().NextDeadlineAfter(VirtualNow_);
    if (!Next || *Next > Target) break;
    VirtualNow_ = *Next;
    Owner_.Tick();
  }
  VirtualNow_ = std::max(VirtualNow_, Target);
  Owner_.Tick();
}

}  // namespace quilvane::host
