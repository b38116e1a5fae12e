// Where a body goes: standard output or a file. Small pieces (many small responses, a body that
// comes in small pieces) are gathered and written together; a large piece goes straight from
// the caller's buffer in one write, after whatever was gathered before it. Every write, the
// flush and the close are checked, and the first failure is kept with the system's reason, so
// that a full disk or a target that cannot be written ends the fetch with exit 23 instead of a
// short file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
  // False once any write has failed; later writes are not tried. A small piece may only be
  // gathered: its write, and its failure, come with a later Write, Flush or Close.
  bool Write(const void *Data, size_t Size);
  // Writes what was gathered. Due before anything goes to another stream whose order with this
  // one matters. False when this or any earlier step failed.
  bool Flush();
  // Flushes, and closes a file. False when this or any earlier step failed.
  bool Close();

  // "cannot write boot.img: No space left on device", or empty.
  const std::string &Failure() const { return Failure_; }
  // Bytes that reached the file (gathered ones once they are written).
  uint64_t Written() const { return Written_; }

 private:
  void Fail(const char *What, int Error);
  bool WriteNow(const void *Data, size_t Size);

  std::FILE *File_ = nullptr;
  std::string Path_;
  bool OwnsFile_ = false;
  uint64_t Written_ = 0;
  std::string Failure_;
  std::vector<uint8_t> Gathered_;
};

}  // namespace quilvane::tools
