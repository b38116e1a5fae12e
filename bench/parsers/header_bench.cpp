// The host's header Parse against http-parser over one response header section. Parse hands
// out a pool array and a copy of every name and value; the http-parser side is measured twice:
// producing the same output (heap copies of each name and value and an array of them), and
// only finding the fields (pointers into the input), which is all http-parser does by itself.
#include <benchmark/benchmark.h>
#include <http_parser.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/parsers/inputs.h"
#include "common/memory.h"
#include "host/services/http_utilities.h"

namespace quilvane::bench {
namespace {

void SetBytes(benchmark::State &State) {
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) *
                          static_cast<int64_t>(ResponseHeaderSection().size()));
}

void HeaderParseQuilvane(benchmark::State &State) {
  std::string Section = ResponseHeaderSection();
  for (auto _ : State) {
    EFI_HTTP_HEADER *Fields = nullptr;
    UINTN Count = 0;
    if (EFI_ERROR(host::services::HttpUtilitiesParse(
            host::services::HttpUtilities(), Section.data(), Section.size(), &Fields, &Count))) {
      State.SkipWithError("Parse refused the benchmark header section");
      return;
    }
    benchmark::DoNotOptimize(Fields);
    for (UINTN I = 0; I < Count; I++) {
      FreePool(Fields[I].FieldName);
      FreePool(Fields[I].FieldValue);
    }
    FreePool(Fields);
  }
  SetBytes(State);
}

struct Span {
  const char *At;
  size_t Length;
};
struct FieldSpans {
  Span Names[64];
  Span Values[64];
  size_t Count = 0;
};

// Fields arrive whole when the section is fed in one run, as here.
int OnField(http_parser *Parser, const char *At, size_t Length) {
  auto *F = static_cast<FieldSpans *>(Parser->data);
  if (F->Count == 64) return 1;
  F->Names[F->Count] = {At, Length};
  return 0;
}

int OnValue(http_parser *Parser, const char *At, size_t Length) {
  auto *F = static_cast<FieldSpans *>(Parser->data);
  F->Values[F->Count++] = {At, Length};
  return 0;
}

int OnHeadersComplete(http_parser *) { return 1; }  // stop before any body

bool FindFields(const std::string &Message, const http_parser_settings &Settings,
                FieldSpans *Spans) {
  http_parser Parser;
  http_parser_init(&Parser, HTTP_RESPONSE);
  Parser.data = Spans;
  http_parser_execute(&Parser, &Settings, Message.data(), Message.size());
  return HTTP_PARSER_ERRNO(&Parser) == HPE_OK ||
         HTTP_PARSER_ERRNO(&Parser) == HPE_CB_headers_complete;
}

char *CopyText(const Span &S) {
  char *Text = static_cast<char *>(std::malloc(S.Length + 1));
  std::memcpy(Text, S.At, S.Length);
  Text[S.Length] = '\0';
  return Text;
}

http_parser_settings HeaderSettings() {
  http_parser_settings Settings;
  http_parser_settings_init(&Settings);
  Settings.on_header_field = OnField;
  Settings.on_header_value = OnValue;
  Settings.on_headers_complete = OnHeadersComplete;
  return Settings;
}

void HeaderParseHttpParserCopied(benchmark::State &State) {
  const std::string Message = kStatusLine + ResponseHeaderSection();
  const http_parser_settings Settings = HeaderSettings();
  for (auto _ : State) {
    FieldSpans Spans;
    if (!FindFields(Message, Settings, &Spans)) {
      State.SkipWithError("http-parser refused the benchmark header section");
      return;
    }
    struct Field {
      char *Name;
      char *Value;
    };
    auto *Fields = static_cast<Field *>(std::malloc(Spans.Count * sizeof(Field)));
    for (size_t I = 0; I < Spans.Count; I++) {
      Fields[I] = {CopyText(Spans.Names[I]), CopyText(Spans.Values[I])};
    }
    benchmark::DoNotOptimize(Fields);
    for (size_t I = 0; I < Spans.Count; I++) {
      std::free(Fields[I].Name);
      std::free(Fields[I].Value);
    }
    std::free(Fields);
  }
  SetBytes(State);
}

void HeaderParseHttpParserSpans(benchmark::State &State) {
  const std::string Message = kStatusLine + ResponseHeaderSection();
  const http_parser_settings Settings = HeaderSettings();
  for (auto _ : State) {
    FieldSpans Spans;
    if (!FindFields(Message, Settings, &Spans)) {
      State.SkipWithError("http-parser refused the benchmark header section");
      return;
    }
    benchmark::DoNotOptimize(Spans);
  }
  SetBytes(State);
}

BENCHMARK(HeaderParseQuilvane);
BENCHMARK(HeaderParseHttpParserCopied);
BENCHMARK(HeaderParseHttpParserSpans);

}  // namespace
}  // namespace quilvane::bench
