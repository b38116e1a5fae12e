#include "tools/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace quilvane::tools {

namespace {

constexpr size_t kGatherLimit = 64 * 1024;
// A piece this large is worth a write of its own; copying it would cost more than the call.
constexpr size_t kDirectFrom = 16 * 1024;

// Where a file for Path is written first: in the folder of the file that Path names (a symbolic
// link's target), so that the rename stays on one file system. Empty when the target exists and
// is no regular file: that one is written itself.
bool TemporaryFor(const std::string &Path, std::string *Target, std::string *Temporary,
                  int *Error) {
  *Target = Path;
  Temporary->clear();
  struct stat Info {};
  if (stat(Path.c_str(), &Info) == 0) {
    if (S_ISDIR(Info.st_mode)) {
      *Error = EISDIR;
      return false;
    }
    if (!S_ISREG(Info.st_mode)) return true;
    // A file that may not be written is not replaced either.
    if (access(Path.c_str(), W_OK) != 0) {
      *Error = errno;
      return false;
    }
    char Resolved[PATH_MAX];
    if (realpath(Path.c_str(), Resolved) != nullptr) *Target = Resolved;
  }
  const size_t Slash = Target->rfind('/');
  const std::string Folder = Slash == std::string::npos ? "" : Target->substr(0, Slash + 1);
  const std::string Name = Slash == std::string::npos ? *Target : Target->substr(Slash + 1);
  *Temporary = Folder + "." + Name + ".quilvane-XXXXXX";
  return true;
}

}  // namespace

OutputFile::~OutputFile() { Discard(); }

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
    int Error = 0;
    if (!TemporaryFor(Path, &Target_, &Temporary_, &Error)) {
      Fail("cannot open", Error);
      return false;
    }
    if (Temporary_.empty()) {
      File_ = std::fopen(Path.c_str(), "wb");
    } else {
      const int Fd = mkstemp(Temporary_.data());
      if (Fd >= 0) {
        // The mode a new file gets, rather than mkstemp's private one.
        const mode_t Mask = umask(0);
        umask(Mask);
        fchmod(Fd, 0666 & ~Mask);
        File_ = fdopen(Fd, "wb");
        if (File_ == nullptr) close(Fd);
      }
      if (File_ == nullptr) {
        const int Why = errno;
        if (Fd >= 0) unlink(Temporary_.c_str());
        Temporary_.clear();
        Fail("cannot open", Why);
        return false;
      }
    }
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

bool OutputFile::OpenContinuing(const std::string &Path, const std::string &Base, uint64_t Bytes) {
  if (!Open(Path)) return false;
  std::FILE *From = std::fopen(Base.c_str(), "rb");
  if (From == nullptr) {
    const int Why = errno;
    Discard();
    Path_ = Base;
    Fail("cannot read", Why);
    return false;
  }
  std::vector<uint8_t> Piece(1 << 16);
  uint64_t Left = Bytes;
  while (Left > 0) {
    const size_t Got = std::fread(Piece.data(), 1, std::min<uint64_t>(Left, Piece.size()), From);
    if (Got == 0) break;
    if (!WriteNow(Piece.data(), Got)) break;
    Left -= Got;
  }
  std::fclose(From);
  if (Failure_.empty() && Left > 0) {
    Discard();
    Path_ = Base;
    Fail("cannot read", EIO);  // it shrank under us
    return false;
  }
  return Failure_.empty();
}

bool OutputFile::KeepAsPartial(const std::string &Partial) {
  if (File_ == nullptr || !OwnsFile_ || Temporary_.empty()) {
    Discard();
    return false;
  }
  Flush();
  const bool Flushed = std::fflush(File_) == 0;
  const bool Closed = std::fclose(File_) == 0;
  File_ = nullptr;
  Gathered_.clear();
  std::vector<uint8_t>().swap(Gathered_);
  const bool Kept =
      Flushed && Closed && Written_ > 0 && std::rename(Temporary_.c_str(), Partial.c_str()) == 0;
  if (!Kept) unlink(Temporary_.c_str());
  Temporary_.clear();
  return Kept;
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
    if (!Temporary_.empty()) {
      errno = 0;
      if (Failure_.empty() && std::rename(Temporary_.c_str(), Target_.c_str()) != 0) {
        Fail("cannot write", errno != 0 ? errno : EIO);
      }
      if (!Failure_.empty()) unlink(Temporary_.c_str());
      Temporary_.clear();
    }
  } else {
    clearerr(File_);  // standard output goes on for the next URL
  }
  File_ = nullptr;
  return Failure_.empty();
}

void OutputFile::Discard() {
  if (File_ == nullptr) return;
  if (!OwnsFile_ || Temporary_.empty()) {
    Close();
    return;
  }
  std::fclose(File_);
  File_ = nullptr;
  unlink(Temporary_.c_str());
  Temporary_.clear();
  Gathered_.clear();
  std::vector<uint8_t>().swap(Gathered_);
}

}  // namespace quilvane::tools
