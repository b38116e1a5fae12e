/*
 * Keeps a running byte count for one body at a time and redraws a single terminal line from it.
 * Begin resets the count and the clock, Advance adds bytes and draws when enough time has passed,
 * and End draws a last time and moves to a new line. The count grows even while the meter is
 * inactive.
 */
#include "tools/progress_meter.h"

namespace quilvane::tools {

void FormatBytes(double Bytes, char *Out, size_t Size) {
  const char *Units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int Unit = 0;
  // 1536 becomes "1.5 KiB"; the bound keeps the index on the last unit, so larger values just show
  // more TiB.
  while (Bytes >= 1024.0 && Unit < 4) {
    Bytes /= 1024.0;
    Unit++;
  }
  std::snprintf(Out, Size, Unit == 0 ? "%.0f %s" : "%.1f %s", Bytes, Units[Unit]);
}

void ProgressMeter::Begin(std::optional<uint64_t> Total, const std::string &Name, bool Show) {
  Total_ = Total;
  // 21 characters plus the dots make 24, the width of the name column in Draw.
  Name_ = Name.size() > 24 ? Name.substr(0, 21) + "..." : Name;
  Done_ = 0;
  Start_ = std::chrono::steady_clock::now();
  LastDraw_ = {};
  Active_ = Enabled_ && Show;
}

void ProgressMeter::Advance(uint64_t Bytes) {
  Done_ += Bytes;
  if (!Active_) return;
  const auto Now = std::chrono::steady_clock::now();
  // Bytes from a skipped redraw are already in Done_, so the next draw includes them.
  if (Now - LastDraw_ < std::chrono::milliseconds(100)) return;
  LastDraw_ = Now;
  Draw(false);
}

void ProgressMeter::End() {
  if (!Active_) return;
  Draw(true);
  std::fputc('\n', Out_);
  Active_ = false;
}

void ProgressMeter::Draw(bool Final) {
  const double Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start_).count();
  const double Rate = Seconds > 0 ? static_cast<double>(Done_) / Seconds : 0;
  char Done[32], Speed[32], Total[32];
  FormatBytes(static_cast<double>(Done_), Done, sizeof(Done));
  FormatBytes(Rate, Speed, sizeof(Speed));
  if (Total_ && *Total_ > 0) {
    FormatBytes(static_cast<double>(*Total_), Total, sizeof(Total));
    const double Percent = 100.0 * static_cast<double>(Done_) / static_cast<double>(*Total_);
    // With 3 MiB of 4 MiB done after 6 s, the rate is 0.5 MiB/s and 2 s are left. The comparison
    // keeps the unsigned subtraction from wrapping once Done_ passes the total.
    const double Left =
        Rate > 0 && *Total_ > Done_ ? static_cast<double>(*Total_ - Done_) / Rate : 0;
    std::fprintf(Out_, "\r%-24s %5.1f%%  %10s of %-10s  %10s/s  %s %5.0fs ", Name_.c_str(), Percent,
                 Done, Total, Speed, Final ? "took" : "left", Final ? Seconds : Left);
  } else {
    std::fprintf(Out_, "\r%-24s         %10s  %10s/s  %5.0fs ", Name_.c_str(), Done, Speed,
                 Seconds);
  }
  std::fflush(Out_);
}

}  // namespace quilvane::tools
