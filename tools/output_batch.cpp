#include "tools/output_batch.h"

namespace quilvane::tools {

namespace {

constexpr size_t kGatherLimit = 64 * 1024;
// A piece this large is worth a write of its own; copying it would cost more than the call.
constexpr size_t kDirectFrom = 16 * 1024;

}  // namespace

void OutputBatch::Write(std::FILE *Out, const void *Data, size_t Length) {
  if (Length == 0) return;
  if (Out != Out_ || Length >= kDirectFrom || Gathered_.size() + Length > kGatherLimit) Flush();
  if (Length >= kDirectFrom) {
    std::fwrite(Data, 1, Length, Out);
    return;
  }
  Out_ = Out;
  if (Gathered_.capacity() < kGatherLimit) Gathered_.reserve(kGatherLimit);
  const auto *Bytes = static_cast<const uint8_t *>(Data);
  Gathered_.insert(Gathered_.end(), Bytes, Bytes + Length);
}

void OutputBatch::Flush() {
  if (Out_ != nullptr && !Gathered_.empty())
    std::fwrite(Gathered_.data(), 1, Gathered_.size(), Out_);
  Gathered_.clear();
  Out_ = nullptr;
}

}  // namespace quilvane::tools
