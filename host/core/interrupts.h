// The interrupting mode of the host platform. Real firmware takes a timer interrupt every few
// milliseconds: due timers fire, the network stack's timer work (at TPL_CALLBACK) completes TCP
// tokens and dispatches the deferred-call queue, and notify functions above the interrupted
// level run, all at whatever instruction the caller was at. In this mode every call into the
// platform (boot services, runtime services, each protocol member the host provides) may first
// take such an interrupt; a seed picks which calls do, so that a failure replays.
//
// The body of a platform call is not interrupted again: the host's own services are written as
// if they raised the priority around their work, as the firmware's do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uefi.h"

namespace quilvane::host {

class Platform;

struct InterruptSchedule {
  bool Enabled = false;
  // 0: every call takes an interrupt; otherwise about one call in OneIn, drawn from Seed.
  uint64_t Seed = 0;
  uint32_t OneIn = 1;

  static InterruptSchedule Every() { return {true, 0, 1}; }
  static InterruptSchedule Seeded(uint64_t Seed, uint32_t OneIn = 3) { return {true, Seed, OneIn}; }
  // "every", or a decimal seed with an optional "/N" (one call in N); nothing on bad text.
  static std::optional<InterruptSchedule> Parse(std::string_view Text);
  // QUILVANE_INTERRUPTS of the environment, parsed as above: how the test suites are run
  // under interrupts. Off when it is unset or empty; a bad value aborts, so that a run meant to
  // take interrupts cannot quietly take none.
  static InterruptSchedule FromEnvironment();
  std::string Describe() const;
};

class Interrupts {
 public:
  explicit Interrupts(Platform &Owner) : Owner_(Owner) {}
  Interrupts(const Interrupts &) = delete;
  Interrupts &operator=(const Interrupts &) = delete;

  void SetSchedule(const InterruptSchedule &Schedule);
  const InterruptSchedule &Schedule() const { return Schedule_; }
  bool Enabled() const { return Schedule_.Enabled; }

  // Timer work of a platform component (a network, the deferred-call queue), run at
  // TPL_CALLBACK by every interrupt taken below that level, in the order of Order and then
  // of registration. Owner names the entry for its removal.
  void AddSource(const void *Owner, int Order, std::function<void()> Work);
  void RemoveSource(const void *Owner);

  // Calls that could have taken an interrupt, and those that did.
  uint64_t Boundaries() const { return Boundaries_; }
  uint64_t Taken() const { return Taken_; }

  // Entering and leaving a platform call; see Gated below.
  void Enter();
  void Leave() { Depth_--; }

 private:
  struct Source {
    const void *Owner;
    int Order;
    uint64_t Serial;
    std::function<void()> Work;
  };
  bool Draw();
  void Take();

  Platform &Owner_;
  InterruptSchedule Schedule_;
  uint64_t State_ = 0;
  uint64_t Boundaries_ = 0;
  uint64_t Taken_ = 0;
  uint64_t NextSerial_ = 0;
  int Depth_ = 0;
  std::vector<Source> Sources_;
};

// The interrupt gate of the current platform, for the length of one platform call.
class InterruptGate {
 public:
  InterruptGate();
  ~InterruptGate();
  InterruptGate(const InterruptGate &) = delete;
  InterruptGate &operator=(const InterruptGate &) = delete;

 private:
  Platform *Owner_;
};

// Gated<Fn>::Call is the EFIAPI function Fn behind an interrupt gate: tables and protocol
// interfaces hold it in place of Fn.
template <auto Fn>
struct Gated;
template <typename R, typename... A, R(EFIAPI *Fn)(A...)>
struct Gated<Fn> {
  static R EFIAPI Call(A... Args) {
    InterruptGate Gate;
    return Fn(Args...);
  }
};

}  // namespace quilvane::host
