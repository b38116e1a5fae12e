// The platform's time base, in 100 ns units like the timer services. Real by default; a test
// switches to virtual time and moves it on by hand, so that time-outs are exact and instant.
#pragma once

#include <cstdint>

namespace quilvane::host {

class Platform;

class Clock {
 public:
  explicit Clock(Platform &Owner);
  Clock(const Clock &) = delete;
  Clock &operator=(const Clock &) = delete;

  // 100 ns units since the platform was made; never goes backwards, whichever mode is on.
  uint64_t Now() const;
  // TRUE when Now() is certainly earlier than Deadline. On the real clock this asks the coarse
  // clock, some ten times cheaper to read and never ahead of the real one by more than its
  // resolution; only near the deadline does it fall back to Now().
  bool Before(uint64_t Deadline) const;
  bool IsVirtual() const { return Virtual_; }
  // Virtual time starts from the current reading, and real time resumes from the virtual one.
  void UseVirtual(bool On);
  // Virtual only: moves time on, stopping at every timer deadline on the way so that each timer
  // fires when it is due (a periodic one once per period), with notifications dispatched.
  void Advance(uint64_t Units100ns);

 private:
  uint64_t RealNow() const;

  Platform &Owner_;
  bool Virtual_ = false;
  uint64_t VirtualNow_ = 0;
  uint64_t RealBase_ = 0;    // raw monotonic reading at construction
  uint64_t CoarseStep_ = 0;  // resolution of the coarse clock; 0 when there is none
  uint64_t RealOffset_ = 0;  // added to real readings after a spell of virtual time
};

}  // namespace quilvane::host
