// The command's own bound on a wait (--connect-timeout, --max-time). The driver waits inside
// its calls for a connection, a TLS handshake or a header block, polling the platform; a timer
// of the platform fires in those polls, and its notify function cancels every TCP and DNS wait,
// so the driver's call returns at once with a failure the command then reports as a time-out.
#pragma once

#include <chrono>

#include "platform/uefi.h"

namespace quilvane::tools {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(EFI_BOOT_SERVICES *Bs);
  ~Deadline();
  Deadline(const Deadline &) = delete;
  Deadline &operator=(const Deadline &) = delete;

  // Fires at When (at once when it is past); a later Arm replaces it.
  void Arm(Clock::time_point When);
  void Disarm();
  // The deadline passed (and the waits were cancelled) since the last Arm.
  bool Passed() const { return Passed_ || (Armed_ && Clock::now() >= When_); }
  // As Passed, without reading the clock while the timer is there to fire: cheap enough for
  // every turn of a wait.
  bool Fired() const { return Timer_ != nullptr ? Passed_ : Passed(); }

 private:
  static VOID EFIAPI Fire(EFI_EVENT Event, VOID *Context);

  EFI_BOOT_SERVICES *Bs_;
  EFI_EVENT Timer_ = nullptr;
  Clock::time_point When_{};
  bool Armed_ = false;
  bool Passed_ = false;
};

}  // namespace quilvane::tools
