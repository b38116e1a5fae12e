// HTTP/1.1 header sections as text: the strict reader behind the utilities protocol's Parse,
// and the writer behind its Build. Header sections come from the network, so the reader
// refuses anything outside the field-line grammar instead of guessing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quilvane::host::services {

struct HeaderField {
  std::string Name;
  std::string Value;
  bool operator==(const HeaderField &) const = default;
};

// A field name is a token: one or more of the letters, digits and !#$%&'*+-.^_`|~.
bool IsFieldName(std::string_view Name);
// A field value holds visible characters, bytes 0x80 to 0xFF, spaces and tabs; no other
// control character (CR, LF and NUL included).
bool IsFieldValue(std::string_view Value);
bool EqualNoCase(std::string_view A, std::string_view B);

// Reads a header section: field lines ended by CR LF or by a bare LF, optionally closed by an
// empty line after which nothing may follow; the last line may lack its line end. Values are
// trimmed of spaces and tabs; an obsolete folded line continues the value after one space.
// Returns false, with Fields emptied, for a line without a colon, a name that is not a token,
// a value with a control character, a CR not followed by LF, a folded line before any field,
// or bytes after the empty line.
bool ParseHeaderSection(std::string_view Section, std::vector<HeaderField> &Fields);

// "Name: Value\r\n" for each field, then the empty line "\r\n".
std::string FormatHeaderSection(const std::vector<HeaderField> &Fields);

}  // namespace quilvane::host::services
