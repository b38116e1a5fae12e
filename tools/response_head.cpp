/*
 * Turns the driver's header array into owned strings and works out from them where a body ends.
 * TakeResponseFields fills the list in array order and releases the driver's memory; Field then
 * searches that list for FramingOf. FramingOf also needs Status set beforehand, since some
 * statuses rule out a body whatever the fields say.
 */
#include "tools/response_head.h"

#include <strings.h>

#include <cctype>

namespace quilvane::tools {

namespace {

std::string Trimmed(const std::string &Text) {
  size_t Start = 0, End = Text.size();
  while (Start < End && std::isspace(static_cast<unsigned char>(Text[Start]))) Start++;
  while (End > Start && std::isspace(static_cast<unsigned char>(Text[End - 1]))) End--;
  return Text.substr(Start, End - Start);
}

// The last coding of a Transfer-Encoding list.
std::string FinalCoding(const std::string &Value) {
  // "gzip, chunked" gives "chunked"; a value without a comma is taken whole.
  const size_t Comma = Value.rfind(',');
  return Trimmed(Comma == std::string::npos ? Value : Value.substr(Comma + 1));
}

}  // namespace

// The result points into Fields, so adding a field can leave it dangling.
const std::string *ResponseHead::Field(const char *Name) const {
  for (const auto &[FieldName, Value] : Fields) {
    if (strcasecmp(FieldName.c_str(), Name) == 0) return &Value;
  }
  return nullptr;
}

std::string ResponseHead::Block() const {
  std::string Text = "HTTP " + std::to_string(Status) + "\r\n";
  for (const auto &[Name, Value] : Fields) Text += Name + ": " + Value + "\r\n";
  return Text + "\r\n";
}

BodyFraming FramingOf(const ResponseHead &Head, EFI_HTTP_METHOD Method,
                      std::optional<uint64_t> *Length) {
  *Length = std::nullopt;
  // Tested before the fields, because a reply to HEAD may carry the Content-Length of a body that
  // is not sent.
  if (Method == HttpMethodHead || (Head.Status >= 100 && Head.Status < 200) || Head.Status == 204 ||
      Head.Status == 304) {
    return BodyFraming::None;
  }
  // Transfer-Encoding overrides Content-Length, and Length then stays empty.
  if (const std::string *Coding = Head.Field("Transfer-Encoding")) {
    return strcasecmp(FinalCoding(*Coding).c_str(), "chunked") == 0 ? BodyFraming::Chunked
                                                                    : BodyFraming::UntilClose;
  }
  if (const std::string *Value = Head.Field("Content-Length")) {
    const std::string Digits = Trimmed(*Value);
    uint64_t Number = 0;
    bool Valid = !Digits.empty();
    for (char C : Digits) {
      // The limit is tested before multiplying, so Number cannot wrap: 18446744073709551615
      // passes, while the same digits ending in 6 are rejected.
      if (C < '0' || C > '9' || Number > (UINT64_MAX - (C - '0')) / 10) {
        Valid = false;
        break;
      }
      Number = Number * 10 + static_cast<uint64_t>(C - '0');
    }
    if (Valid) {
      *Length = Number;
      return Number == 0 ? BodyFraming::None : BodyFraming::Length;
    }
  }
  return BodyFraming::UntilClose;
}

void TakeResponseFields(EFI_BOOT_SERVICES *Bs, EFI_HTTP_MESSAGE *Message, ResponseHead *Head) {
  if (Message->Headers != nullptr) {
    for (UINTN I = 0; I < Message->HeaderCount; I++) {
      EFI_HTTP_HEADER &Field = Message->Headers[I];
      // A null Head discards the fields, but their memory is still freed below.
      if (Head != nullptr) {
        Head->Fields.emplace_back(Field.FieldName != nullptr ? Field.FieldName : "",
                                  Field.FieldValue != nullptr ? Field.FieldValue : "");
      }
      if (Field.FieldName != nullptr) Bs->FreePool(Field.FieldName);
      if (Field.FieldValue != nullptr) Bs->FreePool(Field.FieldValue);
    }
    Bs->FreePool(Message->Headers);
  }
  // Clearing both members makes a second call on the same message harmless instead of a double
  // free.
  Message->Headers = nullptr;
  Message->HeaderCount = 0;
}

}  // namespace quilvane::tools
