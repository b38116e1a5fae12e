// The progress meter on standard error: the file's name (the URL's last segment), bytes of the
// total when Content-Length gives one, rate and time left, redrawn at most ten times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace quilvane::tools {

class ProgressMeter {
 public:
  explicit ProgressMeter(bool Enabled, std::FILE *Out = stderr) : Enabled_(Enabled), Out_(Out) {}
  // Show: this body may have a meter (not when it goes to the terminal the meter would cross).
  void Begin(std::optional<uint64_t> Total, const std::string &Name = "", bool Show = true);
  void Advance(uint64_t Bytes);
  void End();

 private:
  void Draw(bool Final);
  bool Enabled_;
  std::FILE *Out_;
  std::optional<uint64_t> Total_;
  std::string Name_;
  uint64_t Done_ = 0;
  std::chrono::steady_clock::time_point Start_{};
  std::chrono::steady_clock::time_point LastDraw_{};
  bool Active_ = false;
};

// "1.5 MiB" and friends.
void FormatBytes(double Bytes, char *Out, size_t Size);

}  // namespace quilvane::tools
