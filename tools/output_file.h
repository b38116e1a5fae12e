// Where a body goes: standard output or a file. Small pieces (many small responses, a body that
// comes in small pieces) are gathered and written together; a large piece goes straight from
// the caller's buffer in one write, after whatever was gathered before it. Every write, the
// flush and the close are checked, and the first failure is kept with the system's reason, so
// that a full disk or a target that cannot be written ends the fetch with exit 23 instead of a
// short file.
//
// A file is written under a temporary name beside its target and takes the target's place only
// when Close finds every write done: a fetch that fails or is interrupted leaves the file that
// was there as it was. A target that is no regular file (/dev/null, a pipe) is written itself.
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

  // Opens Path for writing; empty or "-" is standard output. False (with Failure() set) when it
  // cannot be opened.
  bool Open(const std::string &Path);
  // Opens Path as Open does, its content starting with the first Bytes bytes of Base (a partial
  // download, or the target itself), which stays as it is until Close.
  bool OpenContinuing(const std::string &Path, const std::string &Base, uint64_t Bytes);
  bool IsOpen() const { return File_ != nullptr; }
  // The output is a terminal (standard output left on one).
  bool IsTerminal() const;
  // False once any write has failed; later writes are not tried. A small piece may only be
  // gathered: its write, and its failure, come with a later Write, Flush or Close.
  bool Write(const void *Data, size_t Size);
  // Writes what was gathered. Due before anything goes to another stream whose order with this
  // one matters. False when this or any earlier step failed.
  bool Flush();
  // Flushes, and closes a file, which then replaces its target. False when this or any earlier
  // step failed (the target is left as it was then).
  bool Close();
  // Closes a file without putting it in the target's place (what was written directly to a
  // target that is no regular file stays written). Standard output is only flushed.
  void Discard();
  // Closes a file that stopped short and keeps what came as Partial (for a later resume)
  // instead of the target; false when nothing could be kept (then nothing is).
  bool KeepAsPartial(const std::string &Partial);

  // "cannot write boot.img: No space left on device", or empty.
  const std::string &Failure() const { return Failure_; }
  // Bytes that reached the file (gathered ones once they are written).
  uint64_t Written() const { return Written_; }

 private:
  void Fail(const char *What, int Error);
  bool WriteNow(const void *Data, size_t Size);

  std::FILE *File_ = nullptr;
  std::string Path_;       // the target, as given
  std::string Target_;     // the file it replaces, a symbolic link followed
  std::string Temporary_;  // beside it; empty when the target is written itself
  bool OwnsFile_ = false;
  uint64_t Written_ = 0;
  std::string Failure_;
  std::vector<uint8_t> Gathered_;
};

}  // namespace quilvane::tools
