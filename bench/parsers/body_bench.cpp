// Body framing: the driver's body parser against http-parser, on the same chunked and
// length-framed bodies fed in the same runs. http-parser reads a whole message, so its side
// also reads a status line and one header field first (under 60 bytes per megabyte of body).
#include <benchmark/benchmark.h>
#include <http_parser.h>

#include <string>

#include "bench/parsers/inputs.h"
#include "common/memory.h"
#include "message/body_parser.h"

namespace quilvane::bench {
namespace {

struct BodySink {
  uint64_t Bytes = 0;
  bool Complete = false;
};

EFI_STATUS CountBody(BodyEvent Event, const CHAR8 *Data, UINT64 Length, VOID *Context) {
  auto *Sink = static_cast<BodySink *>(Context);
  if (Event == BodyEventData) {
    Sink->Bytes += Length;
  } else {
    Sink->Complete = true;
  }
  return EFI_SUCCESS;
}

void FeedQuilvane(benchmark::State &State, const std::string &Body, bool Chunked, size_t Payload) {
  char LengthText[24];
  std::snprintf(LengthText, sizeof LengthText, "%zu", Payload);
  EFI_HTTP_HEADER Header{};
  Header.FieldName = const_cast<CHAR8 *>(Chunked ? "Transfer-Encoding" : "Content-Length");
  Header.FieldValue = const_cast<CHAR8 *>(Chunked ? "chunked" : LengthText);
  for (auto _ : State) {
    BodySink Sink;
    MessageParser *Parser = nullptr;
    CreateMessageParser(HttpMethodGet, HTTP_STATUS_200_OK, 1, &Header, CountBody, &Sink, &Parser);
    for (size_t At = 0; At < Body.size(); At += kRunBytes) {
      size_t N = Body.size() - At < kRunBytes ? Body.size() - At : kRunBytes;
      if (EFI_ERROR(FeedBodyParser(Parser, N, Body.data() + At))) {
        State.SkipWithError("the body parser refused a benchmark body");
        break;
      }
    }
    if (!Sink.Complete || Sink.Bytes != Payload) State.SkipWithError("body not read to its end");
    FreePool(Parser);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) *
                          static_cast<int64_t>(Body.size()));
}

int OnBody(http_parser *Parser, const char *, size_t Length) {
  static_cast<BodySink *>(Parser->data)->Bytes += Length;
  return 0;
}

int OnComplete(http_parser *Parser) {
  static_cast<BodySink *>(Parser->data)->Complete = true;
  return 0;
}

void FeedHttpParser(benchmark::State &State, const std::string &Body, bool Chunked,
                    size_t Payload) {
  const std::string Head = std::string(kStatusLine) +
                           (Chunked ? "Transfer-Encoding: chunked\r\n"
                                    : "Content-Length: " + std::to_string(Payload) + "\r\n") +
                           "\r\n";
  http_parser_settings Settings;
  http_parser_settings_init(&Settings);
  Settings.on_body = OnBody;
  Settings.on_message_complete = OnComplete;
  for (auto _ : State) {
    BodySink Sink;
    http_parser Parser;
    http_parser_init(&Parser, HTTP_RESPONSE);
    Parser.data = &Sink;
    http_parser_execute(&Parser, &Settings, Head.data(), Head.size());
    for (size_t At = 0; At < Body.size(); At += kRunBytes) {
      size_t N = Body.size() - At < kRunBytes ? Body.size() - At : kRunBytes;
      if (http_parser_execute(&Parser, &Settings, Body.data() + At, N) != N ||
          HTTP_PARSER_ERRNO(&Parser) != HPE_OK) {
        State.SkipWithError("http-parser refused a benchmark body");
        break;
      }
    }
    if (!Sink.Complete || Sink.Bytes != Payload) State.SkipWithError("body not read to its end");
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) *
                          static_cast<int64_t>(Body.size()));
}

const std::string &Chunked4k() {
  static const std::string Body = ChunkedBody(kBodyBytes, 4096);
  return Body;
}
const std::string &Chunked64() {
  static const std::string Body = ChunkedBody(kBodyBytes, 64);
  return Body;
}
const std::string &Plain() {
  static const std::string Body = PlainBody(kBodyBytes);
  return Body;
}

void BodyChunked4kQuilvane(benchmark::State &S) { FeedQuilvane(S, Chunked4k(), true, kBodyBytes); }
void BodyChunked4kHttpParser(benchmark::State &S) {
  FeedHttpParser(S, Chunked4k(), true, kBodyBytes);
}
void BodyChunked64Quilvane(benchmark::State &S) { FeedQuilvane(S, Chunked64(), true, kBodyBytes); }
void BodyChunked64HttpParser(benchmark::State &S) {
  FeedHttpParser(S, Chunked64(), true, kBodyBytes);
}
void BodyLengthQuilvane(benchmark::State &S) { FeedQuilvane(S, Plain(), false, kBodyBytes); }
void BodyLengthHttpParser(benchmark::State &S) { FeedHttpParser(S, Plain(), false, kBodyBytes); }

BENCHMARK(BodyChunked4kQuilvane);
BENCHMARK(BodyChunked4kHttpParser);
BENCHMARK(BodyChunked64Quilvane);
BENCHMARK(BodyChunked64HttpParser);
BENCHMARK(BodyLengthQuilvane);
BENCHMARK(BodyLengthHttpParser);

}  // namespace
}  // namespace quilvane::bench
