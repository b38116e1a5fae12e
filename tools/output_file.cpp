#include "tools/output_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quilvane::tools {

namespace {

constexpr size_t kGatherLimit = 64 * 1024;
// A piece this large is worth a write of its own; copying it would cost more than the call.
constexpr size_t kDirectFrom = 16 * 1024;

}  // namespace

OutputFile::~OutputFile() { Close(); }

void OutputFile::Fail(const char *What, int Error) {
  if (!Failure_.empty()) return;
  Failure_ = std::string(What) + " " + Path_ + ": " + std::strerror(Error);
}

bool OutputFile::Open(const std::string &Path) {
  Close();
  Failure_.clear();
  Written_ = 0;
  if (Path.empty() || Path == "-") {
    File_ = stdout;
    OwnsFile_ = false;
    Path_ = "standard output";
  } else {
    Path_ = Path;
    OwnsFile_ = true;
    File_ = std::fopen(Path.c_str(), "wb");
    if (File_ == nullptr) {
      Fail("cannot open", errno);
      return false;
    }
  }
  // Unbuffered in stdio: the pieces are gathered here, and a large one goes straight from the
  // body buffer. A stdio buffer smaller than a piece splits it into two writes; a larger one
  // copies every byte once more.
  std::setvbuf(File_, nullptr, _IONBF, 0);
  return true;
}

bool OutputFile::IsTerminal() const { return File_ != nullptr && isatty(fileno(File_)) == 1; }

bool OutputFile::WriteNow(const void *Data, size_t Size) {
  errno = 0;
  const size_t Put = std::fwrite(Data, 1, Size, File_);
  Written_ += Put;
  if (Put != Size) {
    Fail("cannot write", errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

bool OutputFile::Write(const void *Data, size_t Size) {
  if (File_ == nullptr || !Failure_.empty()) return false;
  if (Size == 0) return true;
  if ((Size >= kDirectFrom || Gathered_.size() + Size > kGatherLimit) && !Flush()) return false;
  if (Size >= kDirectFrom) return WriteNow(Data, Size);
  if (Gathered_.capacity() < kGatherLimit) Gathered_.reserve(kGatherLimit);
  const auto *Bytes = static_cast<const uint8_t *>(Data);
  Gathered_.insert(Gathered_.end(), Bytes, Bytes + Size);
  return true;
}

bool OutputFile::Flush() {
  if (File_ == nullptr) return Failure_.empty();
  // After a failure the gathered bytes have nowhere to go.
  const bool Written =
      !Failure_.empty() || Gathered_.empty() || WriteNow(Gathered_.data(), Gathered_.size());
  Gathered_.clear();
  return Written && Failure_.empty();
}

bool OutputFile::Close() {
  if (File_ == nullptr) return Failure_.empty();
  Flush();
  errno = 0;
  if (std::fflush(File_) != 0) Fail("cannot write", errno != 0 ? errno : EIO);
  if (OwnsFile_) {
    errno = 0;
    if (std::fclose(File_) != 0) Fail("cannot close", errno != 0 ? errno : EIO);
    std::vector<uint8_t>().swap(Gathered_);  // a closed file keeps no buffer
  } else {
    clearerr(File_);  // standard output goes on for the next URL
  }
  File_ = nullptr;
  return Failure_.empty();
}

}  // namespace quilvane::tools
