// The body parser under framing headers the fuzzer chooses, fed the same bytes whole, one byte
// at a time, and in runs the fuzzer chooses: what it delivers, where it says the body ended,
// and the status must not depend on where the runs were cut.
//
// Input: one byte of method and status, two bytes that seed the run lengths, header lines
// "Name:Value" ended by LF up to an empty line, then the body bytes.
#include <cstring>
#include <string>
#include <vector>

#include "common/memory.h"
#include "fuzz/fuzz_host.h"
#include "message/body_parser.h"

using namespace quilvane::fuzz;

namespace {

constexpr long kNoCompletion = -1;
constexpr size_t kMaxHeaders = 64;

const EFI_HTTP_STATUS_CODE kStatuses[] = {HTTP_STATUS_200_OK,
                                          HTTP_STATUS_204_NO_CONTENT,
                                          HTTP_STATUS_304_NOT_MODIFIED,
                                          HTTP_STATUS_100_CONTINUE,
                                          HTTP_STATUS_101_SWITCHING_PROTOCOLS,
                                          HTTP_STATUS_206_PARTIAL_CONTENT,
                                          HTTP_STATUS_404_NOT_FOUND,
                                          HTTP_STATUS_500_INTERNAL_SERVER_ERROR};

struct Outcome {
  std::string Body;
  long CompleteAt = kNoCompletion;
  int Completions = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  bool operator==(const Outcome &) const = default;
};

struct Recorder {
  const char *Base;
  const char *RunStart;
  const char *RunEnd;
  Outcome Seen;
};

EFI_STATUS Record(BodyEvent Event, const CHAR8 *Data, UINT64 Length, VOID *Context) {
  auto *R = static_cast<Recorder *>(Context);
  if (Event == BodyEventData) {
    Check(Length != 0, "a data event carries bytes");
    Check(Data >= R->RunStart && Data + Length <= R->RunEnd, "data lies inside the run fed");
    Check(R->Seen.Completions == 0, "no data after completion");
    R->Seen.Body.append(Data, Length);
  } else {
    Check(Event == BodyEventComplete && Length == 0, "the completion event is empty");
    Check(Data >= R->RunStart && Data <= R->RunEnd, "the body ends inside the run fed");
    R->Seen.Completions++;
    R->Seen.CompleteAt = Data - R->Base;
  }
  return EFI_SUCCESS;
}

struct Framing {
  EFI_HTTP_METHOD Method;
  EFI_HTTP_STATUS_CODE Status;
  std::vector<std::string> Names, Values;
};

// Feeds Body in runs of the lengths RunLength gives, stopping at the first failure.
template <typename RunLengthFn>
Outcome Feed(const Framing &F, const std::string &Body, RunLengthFn RunLength, bool *ToTheClose) {
  std::vector<EFI_HTTP_HEADER> Headers;
  for (size_t I = 0; I < F.Names.size(); I++) {
    Headers.push_back(
        {const_cast<CHAR8 *>(F.Names[I].c_str()), const_cast<CHAR8 *>(F.Values[I].c_str())});
  }
  // Runs are copied into exact heap blocks so that a read past a run is caught.
  ExactBytes Bytes(Body, /*WithNul=*/false);
  Recorder R{Bytes.Data(), nullptr, nullptr, {}};
  MessageParser *Parser = nullptr;
  EFI_STATUS Status =
      CreateMessageParser(F.Method, F.Status, Headers.size(), Headers.data(), Record, &R, &Parser);
  *ToTheClose = FALSE;
  if (Status == EFI_PROTOCOL_ERROR) {
    // A length that is no one number: no parser, whatever the body.
    Check(Parser == nullptr, "a refused framing makes no parser");
    R.Seen.Status = Status;
    return R.Seen;
  }
  Check(Status == EFI_SUCCESS && Parser != nullptr, "a parser is made");
  *ToTheClose = Parser->UntilClose;
  size_t Offset = 0;
  while (Offset < Body.size()) {
    size_t Run = RunLength(Body.size() - Offset);
    ExactBytes Piece(Bytes.Data() + Offset, Run, /*WithNul=*/false);
    // Positions are reported against the whole body: map the piece back.
    R.Base = Piece.Data() - Offset;
    R.RunStart = Piece.Data();
    R.RunEnd = Piece.Data() + Run;
    R.Seen.Status = FeedBodyParser(Parser, Run, Piece.Data());
    if (EFI_ERROR(R.Seen.Status)) break;
    Offset += Run;
  }
  Check(R.Seen.Completions <= 1, "completion is signalled once");
  if (R.Seen.Completions == 1) Check(IsBodyComplete(Parser), "signalled complete, is complete");
  FreePool(Parser);
  return R.Seen;
}

std::string Describe(const Outcome &O) {
  return "body " + std::to_string(O.Body.size()) + " bytes, complete at " +
         std::to_string(O.CompleteAt) + ", status " + std::to_string(O.Status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzPlatform();
  if (Size < 3) return 0;
  Framing F;
  F.Method = (Data[0] & 0x08) ? HttpMethodHead : HttpMethodGet;
  F.Status = kStatuses[Data[0] & 0x07];
  const uint32_t Seed = Data[1] | (static_cast<uint32_t>(Data[2]) << 8);
  std::string Rest(reinterpret_cast<const char *>(Data) + 3, Size - 3);

  size_t Position = 0;
  while (Position < Rest.size()) {
    size_t LineEnd = Rest.find('\n', Position);
    if (LineEnd == std::string::npos) LineEnd = Rest.size();
    std::string Line = Rest.substr(Position, LineEnd - Position);
    Position = LineEnd + 1;
    if (Line.empty()) break;
    if (F.Names.size() == kMaxHeaders) continue;
    size_t Colon = Line.find(':');
    // Names and values are NUL-terminated texts to the parser; a NUL inside ends them early.
    F.Names.push_back(Line.substr(0, Colon));
    F.Values.push_back(Colon == std::string::npos ? std::string() : Line.substr(Colon + 1));
  }
  std::string Body = Position < Rest.size() ? Rest.substr(Position) : std::string();

  bool ToTheClose = false;
  Outcome Whole = Feed(
      F, Body, [](size_t Left) { return Left; }, &ToTheClose);
  Outcome Bytewise = Feed(
      F, Body, [](size_t) { return size_t{1}; }, &ToTheClose);
  SplitChooser Chooser(Seed);
  Outcome Split = Feed(
      F, Body, [&](size_t Left) { return Chooser.RunLength(Left); }, &ToTheClose);

  if (ToTheClose) {
    // Without a length every byte is body and only the close ends it.
    Check(Whole.Body == Body && Whole.Completions == 0 && Whole.Status == EFI_SUCCESS,
          "a body to the close is every byte fed", Describe(Whole));
  }
  Check(Bytewise == Whole, "one byte per call delivers what one call does",
        Describe(Whole) + " / " + Describe(Bytewise));
  Check(Split == Whole, "any split delivers what one call does",
        Describe(Whole) + " / " + Describe(Split));
  CheckNoLeak("body_fuzz");
  return 0;
}
