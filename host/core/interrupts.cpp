#include "host/core/interrupts.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "host/core/platform.h"

namespace quilvane::host {

std::optional<InterruptSchedule> InterruptSchedule::Parse(std::string_view Text) {
  if (Text == "every") return Every();
  uint64_t Seed = 0;
  uint32_t OneIn = 3;
  const char *End = Text.data() + Text.size();
  auto [Next, Error] = std::from_chars(Text.data(), End, Seed);
  if (Error != std::errc() || Next == Text.data()) return std::nullopt;
  if (Next != End) {
    if (*Next != '/') return std::nullopt;
    auto [Last, Bad] = std::from_chars(Next + 1, End, OneIn);
    if (Bad != std::errc() || Last != End || OneIn == 0) return std::nullopt;
  }
  return Seeded(Seed, OneIn);
}

InterruptSchedule InterruptSchedule::FromEnvironment() {
  const char *Text = std::getenv("QUILVANE_INTERRUPTS");
  if (Text == nullptr || *Text == '\0') return {};
  std::optional<InterruptSchedule> Parsed = Parse(Text);
  if (!Parsed) {
    std::fprintf(stderr, "host: QUILVANE_INTERRUPTS=%s is neither \"every\" nor SEED[/N]\n", Text);
    std::abort();
  }
  return *Parsed;
}

std::string InterruptSchedule::Describe() const {
  if (!Enabled) return "no interrupts";
  if (OneIn <= 1) return "interrupts at every call";
  return "interrupts at one call in " + std::to_string(OneIn) + ", seed " + std::to_string(Seed);
}

void Interrupts::SetSchedule(const InterruptSchedule &Schedule) {
  Schedule_ = Schedule;
  State_ = Schedule.Seed;
  Boundaries_ = Taken_ = 0;
}

void Interrupts::AddSource(const void *Owner, int Order, std::function<void()> Work) {
  Sources_.push_back({Owner, Order, NextSerial_++, std::move(Work)});
  std::stable_sort(Sources_.begin(), Sources_.end(),
                   [](const Source &A, const Source &B) { return A.Order < B.Order; });
}

void Interrupts::RemoveSource(const void *Owner) {
  std::erase_if(Sources_, [Owner](const Source &S) { return S.Owner == Owner; });
}

bool Interrupts::Draw() {
  if (Schedule_.OneIn <= 1) return true;
  // splitmix64: a fixed sequence for each seed, so that a failing run replays.
  uint64_t Z = (State_ += 0x9E3779B97F4A7C15ull);
  Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
  Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
  return ((Z ^ (Z >> 31)) % Schedule_.OneIn) == 0;
}

void Interrupts::Enter() {
  if (Depth_++ != 0 || !Schedule_.Enabled) return;
  EventSystem &Events = Owner_.Events();
  if (Events.CurrentTpl() >= TPL_HIGH_LEVEL) return;  // interrupts are masked
  Boundaries_++;
  if (!Draw()) return;
  Taken_++;
  Take();
}

void Interrupts::Take() {
  EventSystem &Events = Owner_.Events();
  Events.Tick();  // due timers, and the notify functions above the interrupted level
  if (Events.CurrentTpl() >= TPL_CALLBACK) return;
  const EFI_TPL Interrupted = Events.Raise(TPL_CALLBACK);
  // A source's work may add or remove sources: each is looked up again by its serial.
  std::vector<uint64_t> Serials;
  for (const Source &S : Sources_) Serials.push_back(S.Serial);
  for (uint64_t Serial : Serials) {
    auto Found = std::find_if(Sources_.begin(), Sources_.end(),
                              [Serial](const Source &S) { return S.Serial == Serial; });
    if (Found == Sources_.end()) continue;
    std::function<void()> Work = Found->Work;
    Work();
  }
  Events.Restore(Interrupted);
}

// A protocol may be used with no platform at all (a unit test of its store); then there is
// nothing to interrupt.
InterruptGate::InterruptGate() : Owner_(Platform::CurrentOrNull()) {
  if (Owner_ != nullptr) Owner_->GetInterrupts().Enter();
}
InterruptGate::~InterruptGate() {
  if (Owner_ != nullptr) Owner_->GetInterrupts().Leave();
}

}  // namespace quilvane::host
