// Where a body goes: standard output or a file. Every write, the flush and the close are
// checked, and the first failure is kept with the system's reason, so that a full disk or a
// target that cannot be written ends the fetch with exit 23 instead of a short file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace quilvane::tools {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile();

  // Opens Path for writing, truncating it; empty or "-" is standard output. False (with
  // Failure() set) when it cannot be opened.
  bool Open(const std::string &Path);
  bool IsOpen() const { return File_ != nullptr; }
  // The output is a terminal (standard output left on one).
  bool IsTerminal() const;
  // False once any write has failed; later writes are not tried.
  bool Write(const void *Data, size_t Size);
  // Flushes, and closes a file. False when this or any earlier step failed.
  bool Close();

  // "cannot write boot.img: No space left on device", or empty.
  const std::string &Failure() const { return Failure_; }
  uint64_t Written() const { return Written_; }

 private:
  void Fail(const char *What, int Error);
  void Unbuffer();

  std::FILE *File_ = nullptr;
  std::string Path_;
  bool OwnsFile_ = false;
  uint64_t Written_ = 0;
  std::string Failure_;
};

}  // namespace quilvane::tools
