// The status and header fields of one response, copied out of the driver's header array, which
// is freed at once (it is the caller's to free, on every path).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "message/body_parser.h"
#include "platform/uefi.h"

namespace quilvane::tools {

struct ResponseHead {
  EFI_HTTP_STATUS_CODE Code = HTTP_STATUS_UNSUPPORTED_STATUS;
  unsigned Status = 0;  // the number; 0 when the driver's enumeration cannot name it
  // The driver's enumeration names every status of 300 to 308, so one it cannot name that
  // still comes with EFI_HTTP_ERROR (a 418, a 429) is an error status for -f.
  bool UnnamedError = false;
  std::vector<std::pair<std::string, std::string>> Fields;

  // The first field of that name (letter case aside), or nullptr.
  const std::string *Field(const char *Name) const;
  // "HTTP 200\r\n", the fields, and the empty line: what -i prints.
  std::string Block() const;
  // 1xx other than 101: it never takes the place of the final response.
  bool IsInterim() const { return Status >= 100 && Status < 200 && Status != 101; }
};

// How the body of a response is framed. The driver decides it once, with the toolkit's body
// parser over the response's method, status and fields; the parser made here from the same
// fields decides it the same way, whatever form a field takes ("chunked,", a coding per field,
// "chunked;x=1"), so that a body is de-chunked exactly when the driver frames it as chunked.
enum class BodyFraming { None, Length, Chunked, UntilClose };
// The parser of Head's body (its owner frees it with FreePool); Callback gets the de-chunked
// bytes. A Content-Length the driver would not frame by fails, as the driver's header call does.
EFI_STATUS CreateBodyParser(const ResponseHead &Head, EFI_HTTP_METHOD Method, BodyCallback Callback,
                            void *Context, MessageParser **Parser);
// Length is the body's announced length, for Length (and None by a length of 0).
BodyFraming FramingOf(const MessageParser &Parser, std::optional<uint64_t> *Length);

// Copies Message's header array into Head and frees it (each name and value, then the array),
// leaving Message with none.
void TakeResponseFields(EFI_BOOT_SERVICES *Bs, EFI_HTTP_MESSAGE *Message, ResponseHead *Head);

}  // namespace quilvane::tools
