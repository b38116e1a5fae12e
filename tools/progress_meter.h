// The progress meter on standard error: bytes, percent of Content-Length when known, rate and
// time left, redrawn at most ten times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace quilvane::tools {

class ProgressMeter {
 public:
  explicit ProgressMeter(bool Enabled, std::FILE *Out = stderr) : Enabled_(Enabled), Out_(Out) {}
  void Begin(std::optional<uint64_t> Total);
  void Advance(uint64_t Bytes);
  void End();

 private:
  void Draw(bool Final);
  bool Enabled_;
  std::FILE *Out_;
  std::optional<uint64_t> Total_;
  uint64_t Done_ = 0;
  std::chrono::steady_clock::time_point Start_{};
  std::chrono::steady_clock::time_point LastDraw_{};
  bool Active_ = false;
};

// "1.5 MiB" and friends.
void FormatBytes(double Bytes, char *Out, size_t Size);

}  // namespace quilvane::tools
