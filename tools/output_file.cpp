#include "tools/output_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quilvane::tools {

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
    Unbuffer();
    return true;
  }
  Path_ = Path;
  OwnsFile_ = true;
  File_ = std::fopen(Path.c_str(), "wb");
  if (File_ == nullptr) {
    Fail("cannot open", errno);
    return false;
  }
  Unbuffer();
  return true;
}

// Each piece is one write straight from the body buffer: a stdio buffer smaller than a piece
// splits it into two writes, and a larger one copies every byte once more.
void OutputFile::Unbuffer() { std::setvbuf(File_, nullptr, _IONBF, 0); }

bool OutputFile::IsTerminal() const { return File_ != nullptr && isatty(fileno(File_)) == 1; }

bool OutputFile::Write(const void *Data, size_t Size) {
  if (File_ == nullptr || !Failure_.empty()) return false;
  if (Size == 0) return true;
  errno = 0;
  const size_t Put = std::fwrite(Data, 1, Size, File_);
  Written_ += Put;
  if (Put != Size) {
    Fail("cannot write", errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

bool OutputFile::Close() {
  if (File_ == nullptr) return Failure_.empty();
  errno = 0;
  if (std::fflush(File_) != 0) Fail("cannot write", errno != 0 ? errno : EIO);
  if (OwnsFile_) {
    errno = 0;
    if (std::fclose(File_) != 0) Fail("cannot close", errno != 0 ? errno : EIO);
  } else {
    clearerr(File_);  // standard output goes on for the next URL
  }
  File_ = nullptr;
  return Failure_.empty();
}

}  // namespace quilvane::tools
