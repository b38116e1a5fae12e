/*
 * Arms a one-shot platform timer whose notify function marks the deadline passed, cancels the
 * network waits and re-arms itself as periodic until Disarm or another Arm.
 */
#include "tools/deadline.h"

#include "tools/network_view.h"

namespace quilvane::tools {

namespace {
// After the deadline the cancel is repeated, for a wait the driver starts after the first one.
constexpr UINT64 kRepeat100ns = 20 * 10000;  // 20 ms
}  // namespace

Deadline::Deadline(EFI_BOOT_SERVICES *Bs) : Bs_(Bs) {
  if (EFI_ERROR(
          Bs_->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Fire, this, &Timer_))) {
    Timer_ = nullptr;
  }
}

Deadline::~Deadline() {
  if (Timer_ != nullptr) Bs_->CloseEvent(Timer_);
}

void Deadline::Arm(Clock::time_point When) {
  When_ = When;
  Armed_ = true;
  Passed_ = false;
  if (Timer_ == nullptr) return;
  const auto Left = std::chrono::duration_cast<std::chrono::microseconds>(When - Clock::now());
  // Timer units are 100 ns, so 5000 microseconds left become 50000; a past deadline gives 1, since
  // a negative count would turn huge when cast.
  const UINT64 Units = Left.count() > 0 ? static_cast<UINT64>(Left.count()) * 10 : 1;
  Bs_->SetTimer(Timer_, TimerRelative, Units);
}

void Deadline::Disarm() {
  Armed_ = false;
  Passed_ = false;
  if (Timer_ != nullptr) Bs_->SetTimer(Timer_, TimerCancel, 0);
}

VOID EFIAPI Deadline::Fire(EFI_EVENT Event, VOID *Context) {
  auto *Self = static_cast<Deadline *>(Context);
  // Ignores a notification that runs after Disarm, which would otherwise start the timer again.
  if (!Self->Armed_) return;
  Self->Passed_ = true;
  CancelNetworkWaits(Self->Bs_);
  Self->Bs_->SetTimer(Event, TimerPeriodic, kRepeat100ns);
}

}  // namespace quilvane::tools
