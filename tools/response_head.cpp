/*
 * Copies a response's header fields out of the driver's array, then looks them up, prints them and
 * works out the body's framing. TakeResponseFields fills Fields, which Field, Block and
 * CreateBodyParser read; FramingOf then asks the parser that CreateBodyParser made. Code and
 * Status are not set here, so a caller fills them before it needs a parser or the printed block.
 */
#include "tools/response_head.h"

#include <strings.h>

namespace quilvane::tools {

// The result points into Fields, so it holds only until Fields changes or the head goes away.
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

EFI_STATUS CreateBodyParser(const ResponseHead &Head, EFI_HTTP_METHOD Method, BodyCallback Callback,
                            void *Context, MessageParser **Parser) {
  // The parser only reads the fields.
  std::vector<EFI_HTTP_HEADER> Fields;
  Fields.reserve(Head.Fields.size());
  for (const auto &[Name, Value] : Head.Fields) {
    Fields.push_back({const_cast<CHAR8 *>(Name.c_str()), const_cast<CHAR8 *>(Value.c_str())});
  }
  return CreateMessageParser(Method, Head.Code, Fields.size(), Fields.data(), Callback, Context,
                             Parser);
}

// Order matters: ContentLength counts only once the other three framings are ruled out.
BodyFraming FramingOf(const MessageParser &Parser, std::optional<uint64_t> *Length) {
  *Length = std::nullopt;
  if (Parser.NoBody) return BodyFraming::None;
  if (Parser.Chunked) return BodyFraming::Chunked;
  if (Parser.UntilClose) return BodyFraming::UntilClose;
  *Length = Parser.ContentLength;
  return Parser.ContentLength == 0 ? BodyFraming::None : BodyFraming::Length;
}

// A null Head just frees. Clearing the array and its count makes a second call harmless.
void TakeResponseFields(EFI_BOOT_SERVICES *Bs, EFI_HTTP_MESSAGE *Message, ResponseHead *Head) {
  if (Message->Headers != nullptr) {
    for (UINTN I = 0; I < Message->HeaderCount; I++) {
      EFI_HTTP_HEADER &Field = Message->Headers[I];
      if (Head != nullptr) {
        Head->Fields.emplace_back(Field.FieldName != nullptr ? Field.FieldName : "",
                                  Field.FieldValue != nullptr ? Field.FieldValue : "");
      }
      if (Field.FieldName != nullptr) Bs->FreePool(Field.FieldName);
      if (Field.FieldValue != nullptr) Bs->FreePool(Field.FieldValue);
    }
    Bs->FreePool(Message->Headers);
  }
  Message->Headers = nullptr;
  Message->HeaderCount = 0;
}

}  // namespace quilvane::tools
