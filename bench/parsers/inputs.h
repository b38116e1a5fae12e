// The inputs both sides of each parser benchmark read: the same bytes for the driver and for
// the library it is compared with.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quilvane::bench {

// URLs of the kind a boot loader fetches: names, address literals, ports, escapes, queries.
const std::vector<std::string> &BenchUrls();
size_t TotalLength(const std::vector<std::string> &Texts);

// Response bodies of BodyBytes() payload bytes: chunked with ChunkSize-byte chunks, or plain.
constexpr size_t kBodyBytes = 1u << 20;
// Bodies are fed in runs of this size, as a TCP receive would hand them over.
constexpr size_t kRunBytes = 16 * 1024;
std::string ChunkedBody(size_t Payload, size_t ChunkSize);
std::string PlainBody(size_t Payload);

// A response header section as a web server sends it (field lines and the empty line), and
// the status line a full-message parser needs in front of it.
const std::string &ResponseHeaderSection();
constexpr const char *kStatusLine = "HTTP/1.1 200 OK\r\n";

}  // namespace quilvane::bench
