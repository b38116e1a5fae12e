/*
 * Turns header text into name and value pairs and back, with the character checks and the
 * case-blind comparison that go with it. The parser walks the section line by line, cuts off the
 * line end, then takes the line as the closing empty line, a continuation or a new field. A breach
 * of the grammar leaves through one helper that empties the output, so a caller never gets a
 * partial list.
 */
#include "host/services/header_block.h"

#include <array>

namespace quilvane::host::services {

namespace {

// The token characters of RFC 9110, as a table: every byte of every field name is looked up.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> Table{};
  for (int C = 'a'; C <= 'z'; C++) Table[C] = true;
  for (int C = 'A'; C <= 'Z'; C++) Table[C] = true;
  for (int C = '0'; C <= '9'; C++) Table[C] = true;
  for (char C : std::string_view("!#$%&'*+-.^_`|~")) Table[static_cast<unsigned char>(C)] = true;
  return Table;
}();

bool IsTokenChar(unsigned char C) { return kTokenChars[C]; }

bool IsWhitespace(char C) { return C == ' ' || C == '\t'; }

std::string_view TrimWhitespace(std::string_view Text) {
  while (!Text.empty() && IsWhitespace(Text.front())) Text.remove_prefix(1);
  while (!Text.empty() && IsWhitespace(Text.back())) Text.remove_suffix(1);
  return Text;
}

char FoldCase(char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C; }

bool Refuse(std::vector<HeaderField> &Fields) {
  Fields.clear();
  return false;
}

}  // namespace

bool IsFieldName(std::string_view Name) {
  if (Name.empty()) return false;
  for (char C : Name) {
    if (!IsTokenChar(static_cast<unsigned char>(C))) return false;
  }
  return true;
}

bool IsFieldValue(std::string_view Value) {
  for (char C : Value) {
    // As a signed char, a byte from 0x80 up would be negative and fail the test against 0x20.
    auto Byte = static_cast<unsigned char>(C);
    if ((Byte < 0x20 && Byte != '\t') || Byte == 0x7F) return false;
  }
  return true;
}

bool EqualNoCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); I++) {
    if (FoldCase(A[I]) != FoldCase(B[I])) return false;
  }
  return true;
}

bool ParseHeaderSection(std::string_view Section, std::vector<HeaderField> &Fields) {
  Fields.clear();
  size_t Position = 0;
  while (Position < Section.size()) {
    const size_t LineFeed = Section.find('\n', Position);
    std::string_view Line =
        Section.substr(Position, LineFeed == std::string_view::npos ? std::string_view::npos
                                                                    : LineFeed - Position);
    Position = LineFeed == std::string_view::npos ? Section.size() : LineFeed + 1;
    // Only a CR right before an LF ends a line; any other CR fails the checks below.
    if (LineFeed != std::string_view::npos && !Line.empty() && Line.back() == '\r') {
      Line.remove_suffix(1);
    }

    if (Line.empty()) {
      // "A: 1\r\n\r\n" is 8 bytes: its empty line leaves Position at 8, the end, and passes. With
      // one more byte behind it the section is refused.
      if (Position != Section.size()) return Refuse(Fields);  // the section ended earlier
      break;
    }

    // A line of nothing but spaces or tabs also counts as a continuation, not as the closing empty
    // line; its trimmed piece is empty and leaves the value as it was.
    if (IsWhitespace(Line.front())) {
      if (Fields.empty()) return Refuse(Fields);  // a continuation of nothing
      std::string_view Piece = TrimWhitespace(Line);
      if (!IsFieldValue(Piece)) return Refuse(Fields);
      std::string &Value = Fields.back().Value;
      if (!Piece.empty()) {
        // "A: 1" followed by the line "  2" gives "1 2". A value still empty gets no space, so it
        // never starts with one.
        if (!Value.empty()) Value += ' ';
        Value += Piece;
      }
      continue;
    }

    // The first colon splits the line, so "Host: a:80" gives the value "a:80".
    const size_t Colon = Line.find(':');
    if (Colon == std::string_view::npos) return Refuse(Fields);
    std::string_view Name = Line.substr(0, Colon);
    std::string_view Value = TrimWhitespace(Line.substr(Colon + 1));
    // A space before the colon is not part of a token, so it is refused here too.
    if (!IsFieldName(Name) || !IsFieldValue(Value)) return Refuse(Fields);
    Fields.push_back({std::string(Name), std::string(Value)});
  }
  return true;
}

std::string FormatHeaderSection(const std::vector<HeaderField> &Fields) {
  std::string Out;
  for (const HeaderField &Field : Fields) {
    Out += Field.Name;
    Out += ": ";
    Out += Field.Value;
    Out += "\r\n";
  }
  Out += "\r\n";
  return Out;
}

}  // namespace quilvane::host::services
