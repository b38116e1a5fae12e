// Body bytes on their way to an output stream. Small pieces (many small responses, a body that
// comes in small pieces) are gathered and written together; a large piece goes straight from
// the caller's buffer in one write, after whatever was gathered before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace quilvane::tools {

class OutputBatch {
 public:
  OutputBatch() = default;
  OutputBatch(const OutputBatch &) = delete;
  OutputBatch &operator=(const OutputBatch &) = delete;
  ~OutputBatch() { Flush(); }

  void Write(std::FILE *Out, const void *Data, size_t Length);
  // Writes what was gathered. Due before the stream is closed and before anything goes to
  // another stream whose order with this one matters.
  void Flush();

 private:
  std::FILE *Out_ = nullptr;
  std::vector<uint8_t> Gathered_;
};

}  // namespace quilvane::tools
