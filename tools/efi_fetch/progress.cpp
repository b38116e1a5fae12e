/*
 * Draws a progress line whose clock is a firmware timer. Begin resets the counters and starts the
 * timer, Tick counts tenths of a second from its notification, and Advance adds bytes and redraws
 * only if the count has moved since the last drawing. End stops the timer and draws once more.
 * Begin keeps the name's pointer, so the name must live until End.
 */
#include "tools/efi_fetch/progress.h"

#include "common/globals.h"
#include "tools/efi_fetch/console.h"

namespace quilvane::efi_fetch {

namespace {

constexpr UINT64 kTenthOfASecond = 1000000;  // in timer units of 100 ns

}  // namespace

VOID EFIAPI Progress::Tick(EFI_EVENT Event, VOID *Context) {
  static_cast<Progress *>(Context)->Tenths_ = static_cast<Progress *>(Context)->Tenths_ + 1;
}

Progress::~Progress() {
  if (Timer_ != nullptr) gBS->CloseEvent(Timer_);
}

VOID Progress::Begin(const CHAR16 *Name, UINT64 Total) {
  Name_ = Name;
  Total_ = Total;
  Done_ = 0;
  Tenths_ = 0;
  DrawnAt_ = 0;
  Active_ = TRUE;
  // Without a timer the line is drawn at the end only.
  if (EFI_ERROR(
          gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Tick, this, &Timer_)) ||
      EFI_ERROR(gBS->SetTimer(Timer_, TimerPeriodic, kTenthOfASecond))) {
    if (Timer_ != nullptr) gBS->CloseEvent(Timer_);
    Timer_ = nullptr;
  }
}

VOID Progress::Advance(UINT64 Bytes) {
  Done_ += Bytes;
  if (!Active_ || Tenths_ == DrawnAt_) return;
  DrawnAt_ = Tenths_;
  Draw(FALSE);
}

VOID Progress::End() {
  if (!Active_) return;
  // The timer goes before the last drawing, so Tenths_ no longer changes under it.
  if (Timer_ != nullptr) gBS->CloseEvent(Timer_);
  Timer_ = nullptr;
  Draw(TRUE);
  Active_ = FALSE;
}

VOID Progress::Draw(BOOLEAN Final) {
  Line L;
  L.Wide(Name_).Text("  ");
  if (Total_ != 0) {
    // 150 of 400 bytes give 37; a body longer than announced stays at 100.
    const UINT64 Percent = Done_ >= Total_ ? 100 : Done_ * 100 / Total_;
    L.Number(Percent).Text("%  ").Size(Done_).Text(" of ").Size(Total_);
  } else {
    L.Size(Done_);
  }
  // One reading serves both rate and time, as Tick may run in between. 3000000 bytes in 25 tenths
  // show 1200000 a second and 2.5 s; zero tenths, as without a timer, leave both out.
  const UINT64 Tenths = Tenths_;
  if (Tenths != 0) {
    L.Text("  ").Size(Done_ * 10 / Tenths).Text("/s");
    if (Final) L.Text("  in ").Number(Tenths / 10).Text(".").Number(Tenths % 10).Text(" s");
  }
  // Blanks rub out what a longer line before left.
  L.Text("    ").Redraw();
  if (Final) Line().Print();
}

}  // namespace quilvane::efi_fetch
