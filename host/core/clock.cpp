#include "host/core/clock.h"

#include <time.h>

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

// The monotonic clock as of the last kernel tick, in 100 ns units.
uint64_t CoarseMonotonic() {
  timespec Reading{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &Reading);
  return (static_cast<uint64_t>(Reading.tv_sec) * 1000000000u + Reading.tv_nsec) / 100;
}

uint64_t CoarseResolution() {
  timespec Step{};
  if (clock_getres(CLOCK_MONOTONIC_COARSE, &Step) != 0) return 0;
  return (static_cast<uint64_t>(Step.tv_sec) * 1000000000u + Step.tv_nsec) / 100 + 1;
}
}  // namespace

Clock::Clock(Platform &Owner)
    : Owner_(Owner), RealBase_(RawMonotonic()), CoarseStep_(CoarseResolution()) {}

bool Clock::Before(uint64_t Deadline) const {
  if (Virtual_) return VirtualNow_ < Deadline;
  if (CoarseStep_ != 0) {
    // The coarse clock counts from the same origin as the raw one and lags it by at most a step.
    const uint64_t Latest = CoarseMonotonic() + CoarseStep_;
    if (Latest > RealBase_ && Latest - RealBase_ + RealOffset_ < Deadline) return true;
  }
  return RealNow() < Deadline;
}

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
