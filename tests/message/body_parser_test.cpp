/*
 * Drives the HTTP body parser with literal byte strings and checks which bytes come out as body,
 * where the message ends and which status a feed returns. A Response becomes header fields, Create
 * builds a parser from them with Record as its callback, and FeedRuns cuts the input into runs and
 * returns the Outcome that Record gathered. The table cases take that path whole, byte by byte and
 * at each two-way split, so the result must not depend on how the data arrives. Other tests hold a
 * parser themselves to look at its fields, final states and failures, and the last one checks the
 * status number mapping.
 */
#include "message/body_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/memory.h"
#include "message/status_code.h"
#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

// Positions count from 0, so -1 cannot be mistaken for a message that completes at the very start
// of the input.
constexpr long kNoCompletion = -1;

// What the callback saw over a whole feed, with positions relative to the input's start.
struct Outcome {
  std::string Body;
  // Depends on how the input is cut, so the table cases do not compare it; only tests with known
  // cuts do.
  int DataEvents = 0;
  int CompleteEvents = 0;
  // Offset of the first byte after the message, not of its last byte: 5 for "hello" under a length
  // of 5, and 14 for the 14-byte chunked "Wiki".
  long CompleteAt = kNoCompletion;
  // Result of the last feed made. FeedRuns stops at the first failure, so a later run cannot
  // overwrite an error.
  EFI_STATUS Status = EFI_SUCCESS;
};

// The context handed to Record. Base has to point at the start of the input whenever a complete
// event can occur, because the position is taken relative to it; tests that never reach completion
// leave it null.
struct Recorder {
  const CHAR8 *Base = nullptr;
  Outcome Seen;
  EFI_STATUS FailData = EFI_SUCCESS;
  EFI_STATUS FailComplete = EFI_SUCCESS;
};

// The two failure settings act at different points: a refused data event returns before anything
// is noted and leaves no trace in Seen, whereas a refused complete event is counted first and then
// refused.
EFI_STATUS Record(BodyEvent Event, const CHAR8 *Data, UINT64 Length, VOID *Context) {
  Recorder *R = static_cast<Recorder *>(Context);
  if (Event == BodyEventData) {
    EXPECT_NE(Length, 0u);
    if (EFI_ERROR(R->FailData)) return R->FailData;
    R->Seen.Body.append(Data, Length);
    R->Seen.DataEvents++;
  } else {
    EXPECT_EQ(Event, BodyEventComplete);
    EXPECT_EQ(Length, 0u);
    R->Seen.CompleteEvents++;
    // The runs of one feed lie in the same string, so this difference is an offset into the whole
    // input even when the end falls in a later run.
    R->Seen.CompleteAt = Data - R->Base;
    if (EFI_ERROR(R->FailComplete)) return R->FailComplete;
  }
  return EFI_SUCCESS;
}

// Describes a response head by what decides its framing. A null pointer leaves the field out,
// whereas "" sends the field with an empty value, and the tests expect different results for the
// two. The defaults give a GET answered with 200 and no framing field.
struct Response {
  EFI_HTTP_METHOD Method = HttpMethodGet;
  EFI_HTTP_STATUS_CODE Status = HTTP_STATUS_200_OK;
  const char *ContentLength = nullptr;
  const char *TransferEncoding = nullptr;
  const char *SecondField = nullptr;  // one more field of the same name as the first given
  const char *SecondValue = nullptr;
};

// An unrelated field comes first and the length's name is in mixed case, so the parser has to
// search the list and ignore case. The second field goes last, which matters where the final
// transfer coding decides the framing.
std::vector<EFI_HTTP_HEADER> FieldsOf(const Response &R) {
  std::vector<EFI_HTTP_HEADER> Headers = {
      {const_cast<CHAR8 *>("Server"), const_cast<CHAR8 *>("t")}};
  if (R.ContentLength) {
    Headers.push_back(
        {const_cast<CHAR8 *>("content-LENGTH"), const_cast<CHAR8 *>(R.ContentLength)});
  }
  if (R.TransferEncoding) {
    Headers.push_back(
        {const_cast<CHAR8 *>("Transfer-Encoding"), const_cast<CHAR8 *>(R.TransferEncoding)});
  }
  if (R.SecondField) {
    Headers.push_back({const_cast<CHAR8 *>(R.SecondField), const_cast<CHAR8 *>(R.SecondValue)});
  }
  return Headers;
}

// Returns null, with a failed expectation, when creation is refused, so the tests of refused heads
// call CreateMessageParser directly. The header array is gone once this returns; later feeds rely
// on the framing having been settled during creation.
MessageParser *Create(const Response &R, Recorder *Rec) {
  std::vector<EFI_HTTP_HEADER> Headers = FieldsOf(R);
  MessageParser *Parser = nullptr;
  EXPECT_EQ(
      CreateMessageParser(R.Method, R.Status, Headers.size(), Headers.data(), Record, Rec, &Parser),
      EFI_SUCCESS);
  return Parser;
}

// Feeds Bytes cut at the given offsets, stopping at the first failure.
Outcome FeedRuns(const Response &R, const std::string &Bytes, const std::vector<size_t> &Cuts) {
  Recorder Rec;
  Rec.Base = Bytes.data();
  MessageParser *Parser = Create(R, &Rec);
  size_t Start = 0;
  // Cuts must ascend, since each entry ends one run and starts the next. The input's size closes
  // the list: a cut at 4 over 10 bytes gives runs of 4 and 6.
  std::vector<size_t> Ends = Cuts;
  Ends.push_back(Bytes.size());
  for (size_t End : Ends) {
    // FeedBodyParser refuses a run of length 0, so passing an empty run on would show up as a
    // failure of the case.
    if (End == Start) continue;
    Rec.Seen.Status = FeedBodyParser(Parser, End - Start, Bytes.data() + Start);
    if (EFI_ERROR(Rec.Seen.Status)) break;
    Start = End;
  }
  FreePool(Parser);
  return Rec.Seen;
}

Outcome FeedWhole(const Response &R, const std::string &Bytes) { return FeedRuns(R, Bytes, {}); }

// Cuts after each byte but the last, because FeedRuns adds the end itself: 4 bytes give the cuts
// 1, 2 and 3, and so four runs.
Outcome FeedBytewise(const Response &R, const std::string &Bytes) {
  std::vector<size_t> Cuts;
  for (size_t I = 1; I < Bytes.size(); I++) Cuts.push_back(I);
  return FeedRuns(R, Bytes, Cuts);
}

// The rows fill these members by position, so their order matters. CompleteAt and Status are
// separate answers: success without completion is a body still open, and an abort can follow body
// bytes that were already delivered.
struct BodyCase {
  const char *Name;
  Response Head;
  std::string Bytes;
  std::string Body;
  long CompleteAt;
  EFI_STATUS Status;
};

const Response kChunked{.TransferEncoding = "chunked"};
// Strings like this are built at start-up in order of definition within a file, so it must stay
// above kBodyCases, whose rows append it. Where the framing has an end, none of it may show up in
// the body.
const std::string kNext = "HTTP/1.1 200 OK\r\n";  // the next pipelined response

const BodyCase kBodyCases[] = {
    {"content length shorter than the run",
     {.ContentLength = "5"},
     "hello" + kNext,
     "hello",
     5,
     EFI_SUCCESS},
    {"content length with blanks and zeros",
     {.ContentLength = " \t007"},
     "1234567890",
     "1234567",
     7,
     EFI_SUCCESS},
    {"content length repeated in a list",
     {.ContentLength = "3, 3"},
     "abcdef",
     "abc",
     3,
     EFI_SUCCESS},
    {"content length repeated in two fields",
     {.ContentLength = "3", .SecondField = "Content-Length", .SecondValue = "003"},
     "abcdef",
     "abc",
     3,
     EFI_SUCCESS},
    {"content length longer than the data",
     {.ContentLength = "100"},
     "partial",
     "partial",
     kNoCompletion,
     EFI_SUCCESS},
    {"largest content length",
     {.ContentLength = "18446744073709551615"},
     "abc",
     "abc",
     kNoCompletion,
     EFI_SUCCESS},
    {"no length: to the close", {}, "abc" + kNext, "abc" + kNext, kNoCompletion, EFI_SUCCESS},
    // The transfer coding frames the body; chunked only when it is the final coding, any other
    // runs to the close.
    {"identity as the final coding runs to the close",
     {.ContentLength = "2", .TransferEncoding = "IDENTITY"},
     "ab\r\n",
     "ab\r\n",
     kNoCompletion,
     EFI_SUCCESS},
    {"identity twice runs to the close",
     {.TransferEncoding = "identity, identity"},
     "ab",
     "ab",
     kNoCompletion,
     EFI_SUCCESS},
    {"a coding named like identity runs to the close",
     {.TransferEncoding = "identityx"},
     "ab",
     "ab",
     kNoCompletion,
     EFI_SUCCESS},
    {"chunked before another coding is not the framing",
     {.TransferEncoding = "chunked, gzip"},
     "1\r\nz\r\n0\r\n\r\n",
     "1\r\nz\r\n0\r\n\r\n",
     kNoCompletion,
     EFI_SUCCESS},
    {"chunked as the final coding",
     {.TransferEncoding = "gzip , CHUNKED"},
     "1\r\nz\r\n0\r\n\r\n",
     "z",
     11,
     EFI_SUCCESS},
    {"chunked as the final coding of the last field",
     {.TransferEncoding = "gzip", .SecondField = "transfer-encoding", .SecondValue = "chunked"},
     "1\r\nz\r\n0\r\n\r\n",
     "z",
     11,
     EFI_SUCCESS},
    {"one chunk", kChunked, "4\r\nWiki\r\n0\r\n\r\n", "Wiki", 14, EFI_SUCCESS},
    {"chunks then the next response", kChunked, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" + kNext, "abcde",
     20, EFI_SUCCESS},
    {"any other final coding runs to the close",
     {.TransferEncoding = "gzip"},
     "1\r\nz\r\n0\r\n\r\n",
     "1\r\nz\r\n0\r\n\r\n",
     kNoCompletion,
     EFI_SUCCESS},
    {"transfer coding wins over a length",
     {.ContentLength = "2", .TransferEncoding = "chunked"},
     "1\r\nz\r\n0\r\n\r\n",
     "z",
     11,
     EFI_SUCCESS},
    {"chunked with a zero length too",
     {.ContentLength = "0", .TransferEncoding = "chunked"},
     "1\r\nz\r\n0\r\n\r\n",
     "z",
     11,
     EFI_SUCCESS},
    {"hex sizes in both cases", kChunked, "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n",
     "01234567890123456789", 35, EFI_SUCCESS},
    {"chunk extension", kChunked, "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0;last\r\n\r\n",
     "abcdefghijklmnopqrstuvwxyz", 53, EFI_SUCCESS},
    {"leading zeros in a size", kChunked, "00000000000000000000001\r\nq\r\n0\r\n\r\n", "q", 33,
     EFI_SUCCESS},
    // Blanks after the size, before ";" or CR, are what some servers send.
    {"blank before the size's CR", kChunked, "4 \r\nWiki\r\n0\t\r\n\r\n", "Wiki", 16, EFI_SUCCESS},
    {"blanks before an extension", kChunked, "4 \t ;x=1\r\nWiki\r\n0 ;y\r\n\r\n", "Wiki", 24,
     EFI_SUCCESS},
    {"trailer lines are skipped", kChunked, "2\r\nok\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n" + kNext,
     "ok", 28, EFI_SUCCESS},
    {"bytes above 0x7F in chunk data", kChunked, "2\r\n\xFF\x80\r\n0\r\n\r\n", "\xFF\x80", 12,
     EFI_SUCCESS},
    // An empty size line is no last chunk: what follows would be dropped as trailers.
    {"empty size line", kChunked, "\r\n\r\nrest", "", kNoCompletion, EFI_ABORTED},
    {"empty size line after a chunk", kChunked, "1\r\na\r\n\r\n\r\nrest", "a", kNoCompletion,
     EFI_ABORTED},
    {"extension without a size", kChunked, ";x\r\n\r\n", "", kNoCompletion, EFI_ABORTED},
    {"blank before the size", kChunked, " 4\r\nWiki\r\n0\r\n\r\n", "", kNoCompletion, EFI_ABORTED},
    {"blank inside the size", kChunked, "4 4\r\n", "", kNoCompletion, EFI_ABORTED},
    {"letter past f in a size", kChunked, "4g\r\nWiki", "", kNoCompletion, EFI_ABORTED},
    {"hex prefix in a size", kChunked, "0x4\r\nWiki", "", kNoCompletion, EFI_ABORTED},
    {"sign before a size", kChunked, "+4\r\nWiki", "", kNoCompletion, EFI_ABORTED},
    // A bare LF ends no framing line.
    {"size ended by a bare LF", kChunked, "4\nWiki\r\n0\r\n\r\n", "", kNoCompletion, EFI_ABORTED},
    {"blank then a bare LF", kChunked, "4 \nWiki\r\n0\r\n\r\n", "", kNoCompletion, EFI_ABORTED},
    {"extension ended by a bare LF", kChunked, "4;x\nWiki\r\n0\r\n\r\n", "", kNoCompletion,
     EFI_ABORTED},
    {"data ended by a bare LF", kChunked, "4\r\nWiki\n0\r\n\r\n", "Wiki", kNoCompletion,
     EFI_ABORTED},
    {"last chunk ended by a bare LF", kChunked, "0\n\r\n", "", kNoCompletion, EFI_ABORTED},
    {"trailer line ended by a bare LF", kChunked, "0\r\nX: 1\nY: 2\r\n\r\n", "", kNoCompletion,
     EFI_ABORTED},
    {"empty line as a bare LF", kChunked, "0\r\n\n", "", kNoCompletion, EFI_ABORTED},
    {"byte above 0x7F in a size", kChunked, "\xFF\r\n", "", kNoCompletion, EFI_ABORTED},
    {"size CR without LF", kChunked, "4\rWiki", "", kNoCompletion, EFI_ABORTED},
    {"extension CR without LF", kChunked, "4;x\r\r\n", "", kNoCompletion, EFI_ABORTED},
    {"data not followed by CR LF", kChunked, "4\r\nWikiX\r\n0\r\n\r\n", "Wiki", kNoCompletion,
     EFI_ABORTED},
    {"data CR without LF", kChunked, "1\r\na\r\r", "a", kNoCompletion, EFI_ABORTED},
    {"bad byte last in the run", kChunked, "1\r\naX", "a", kNoCompletion, EFI_ABORTED},
    {"trailer line CR without LF", kChunked, "0\r\nX: 1\rX", "", kNoCompletion, EFI_ABORTED},
    {"final CR without LF", kChunked, "0\r\n\r\r", "", kNoCompletion, EFI_ABORTED},
    {"largest size", kChunked, "FFFFFFFFFFFFFFFF\r\nabc", "abc", kNoCompletion, EFI_SUCCESS},
    {"size past 64 bits", kChunked, "10000000000000000\r\nabc", "", kNoCompletion, EFI_ABORTED},
};

using BodyParserTest = HostTest;

// A case of N bytes goes through N + 1 fresh parsers: whole, bytewise and N - 1 two-way splits, so
// the 14-byte "Wiki" message takes 15. The splits fall inside sizes, between CR and LF and inside
// chunk data, so the parser has to carry its state from run to run.
TEST_F(BodyParserTest, FramingIsFoundWhateverTheRunsAre) {
  for (const BodyCase &Case : kBodyCases) {
    SCOPED_TRACE(Case.Name);
    Outcome Whole = FeedWhole(Case.Head, Case.Bytes);
    EXPECT_EQ(Whole.Body, Case.Body);
    EXPECT_EQ(Whole.CompleteAt, Case.CompleteAt);
    // The position alone would not reveal a second complete event at the same place, so the count
    // is checked too.
    EXPECT_EQ(Whole.CompleteEvents, Case.CompleteAt == kNoCompletion ? 0 : 1);
    EXPECT_EQ(Whole.Status, Case.Status);

    Outcome Bytewise = FeedBytewise(Case.Head, Case.Bytes);
    EXPECT_EQ(Bytewise.Body, Case.Body) << "one byte per call";
    EXPECT_EQ(Bytewise.CompleteAt, Case.CompleteAt) << "one byte per call";
    EXPECT_EQ(Bytewise.Status, Case.Status) << "one byte per call";

    // Starts at 1 and stops before the size, so that neither of the two runs is empty.
    for (size_t Cut = 1; Cut < Case.Bytes.size(); Cut++) {
      Outcome Split = FeedRuns(Case.Head, Case.Bytes, {Cut});
      EXPECT_EQ(Split.Body, Case.Body) << "split at " << Cut;
      EXPECT_EQ(Split.CompleteAt, Case.CompleteAt) << "split at " << Cut;
      EXPECT_EQ(Split.Status, Case.Status) << "split at " << Cut;
    }
  }
}

TEST_F(BodyParserTest, DataEventsPointIntoTheRunsWithoutCopying) {
  Outcome O = FeedRuns({.ContentLength = "10"}, "0123456789", {4});
  EXPECT_EQ(O.DataEvents, 2) << "4 bytes, then 6";
  // The end lies in the second run, 6 bytes into it, yet the position counts from the start of the
  // input: 4 + 6 = 10.
  EXPECT_EQ(O.CompleteAt, 10);

  // Only chunk data raises data events. The size line, the line ends and the last chunk raise
  // none, so a chunk that lies inside one run is a single event.
  O = FeedWhole(kChunked, "4\r\nWiki\r\n0\r\n\r\n");
  EXPECT_EQ(O.DataEvents, 1);
  O = FeedBytewise(kChunked, "4\r\nWiki\r\n0\r\n\r\n");
  // Of the 14 one-byte runs, only the four that carry the letters of "Wiki" raise a data event.
  EXPECT_EQ(O.DataEvents, 4);
  EXPECT_EQ(O.CompleteEvents, 1);
}

// Without a length every run is body until the connection closes, and only the close ends it.
TEST_F(BodyParserTest, WithoutALengthTheBodyRunsToTheClose) {
  for (const Response &R : {Response{}, Response{.TransferEncoding = "gzip"}}) {
    SCOPED_TRACE(R.TransferEncoding ? R.TransferEncoding : "no framing field");
    Recorder Rec;
    MessageParser *Parser = Create(R, &Rec);
    // Both flags go together here: nothing in the bytes can mark the end of this body, so no
    // further response can follow it on the same connection.
    EXPECT_TRUE(Parser->UntilClose);
    EXPECT_TRUE(Parser->EndsConnection);
    EXPECT_EQ(FeedBodyParser(Parser, 9, "first run"), EFI_SUCCESS);
    EXPECT_EQ(FeedBodyParser(Parser, 6, "second"), EFI_SUCCESS);
    EXPECT_FALSE(IsBodyComplete(Parser));
    // The parser cannot see the close itself and has to be told. This call is what makes the body
    // complete, and it does so without sending a complete event, as the count below confirms.
    EXPECT_TRUE(EndBodyAtClose(Parser));
    EXPECT_TRUE(IsBodyComplete(Parser));
    EXPECT_EQ(Rec.Seen.Body, "first runsecond");
    EXPECT_EQ(Rec.Seen.CompleteEvents, 0) << "nothing follows the body";
    FreePool(Parser);
  }
  // A framed body that the close interrupts was cut short.
  for (const Response &R : {Response{.ContentLength = "10"}, kChunked}) {
    Recorder Rec;
    MessageParser *Parser = Create(R, &Rec);
    EXPECT_FALSE(Parser->EndsConnection);
    // The same byte is the first of ten body bytes under the length and the first digit of a size
    // under the chunked head. Either way the message is unfinished, so the close is answered with
    // FALSE and the body stays incomplete.
    EXPECT_EQ(FeedBodyParser(Parser, 1, "1"), EFI_SUCCESS);
    EXPECT_FALSE(EndBodyAtClose(Parser));
    EXPECT_FALSE(IsBodyComplete(Parser));
    FreePool(Parser);
  }
  EXPECT_FALSE(EndBodyAtClose(nullptr));
}

// A length that is not one decimal number leaves no way to tell where the body ends, nor
// where the next response begins.
TEST_F(BodyParserTest, ContentLengthThatIsNoOneNumberIsAFramingError) {
  // Repeated values are compared as numbers: 5 and 6 clash, while the body table accepts "3, 3"
  // and 3 beside 003. The range is that of 64 bits: 18446744073709551615 passes in that table and
  // one more is refused here. An empty first field is refused even though a good 5 follows it.
  const Response kRefused[] = {
      {.ContentLength = ""},
      {.ContentLength = "  "},
      {.ContentLength = "crap"},
      {.ContentLength = "-6"},
      {.ContentLength = "-0"},
      {.ContentLength = "+6"},
      {.ContentLength = "6badness"},
      {.ContentLength = "3abc"},
      {.ContentLength = "0x10"},
      {.ContentLength = "6 6"},
      {.ContentLength = "18446744073709551616"},  // 2^64
      {.ContentLength = "99999999999999999999999"},
      {.ContentLength = "5, 6"},
      {.ContentLength = "5", .SecondField = "Content-Length", .SecondValue = "6"},
      {.ContentLength = "5", .SecondField = "Content-Length", .SecondValue = "x"},
      {.ContentLength = "", .SecondField = "Content-Length", .SecondValue = "5"},
  };
  for (const Response &R : kRefused) {
    SCOPED_TRACE(std::string(R.ContentLength) + (R.SecondValue ? " and " : "") +
                 (R.SecondValue ? R.SecondValue : ""));
    std::vector<EFI_HTTP_HEADER> Headers = FieldsOf(R);
    // Starts null, so the check after the call shows that a refused head hands out no parser to
    // free. The context can be null as well, since without a parser nothing calls Record.
    MessageParser *Parser = nullptr;
    EXPECT_EQ(CreateMessageParser(R.Method, R.Status, Headers.size(), Headers.data(), Record,
                                  nullptr, &Parser),
              EFI_PROTOCOL_ERROR);
    EXPECT_EQ(Parser, nullptr);
  }
  // Beside a transfer coding the length is not read at all; the connection ends with the
  // response either way.
  Recorder Rec;
  MessageParser *Parser = Create({.ContentLength = "crap", .TransferEncoding = "chunked"}, &Rec);
  ASSERT_NE(Parser, nullptr);
  EXPECT_TRUE(Parser->Chunked);
  // Chunked alone leaves this flag FALSE, as the test of the close shows; the length field beside
  // it makes the difference.
  EXPECT_TRUE(Parser->EndsConnection);
  FreePool(Parser);
}

TEST_F(BodyParserTest, ResponsesWithoutABodyAreCompleteAtOnceAndNeverCallBack) {
  // The method or the status settles the first five, whatever the framing fields say: HEAD with a
  // length of 5, 204 with chunked and 304 with a length of 12 have no body. The last three are
  // settled by the value of the length itself.
  const Response kNoBodies[] = {
      {.Method = HttpMethodHead, .ContentLength = "5"},
      {.Status = HTTP_STATUS_100_CONTINUE},
      {.Status = HTTP_STATUS_101_SWITCHING_PROTOCOLS},
      {.Status = HTTP_STATUS_204_NO_CONTENT, .TransferEncoding = "chunked"},
      {.Status = HTTP_STATUS_304_NOT_MODIFIED, .ContentLength = "12"},
      // A length that reads 0: the next response must not be taken as this one's body.
      {.ContentLength = "0"},
      {.ContentLength = " \t000"},
      {.ContentLength = "0, 0"},
  };
  for (const Response &R : kNoBodies) {
    SCOPED_TRACE(R.Status);
    Recorder Rec;
    MessageParser *Parser = Create(R, &Rec);
    ASSERT_NE(Parser, nullptr);
    EXPECT_TRUE(IsBodyComplete(Parser));
    // Create passed Record in, yet a parser that starts complete keeps no callback, so no later
    // feed can reach it.
    EXPECT_EQ(Parser->Callback, nullptr);
    // The 17 bytes of kNext are taken with success although no event reports them. Success
    // therefore does not tell a caller that the bytes were body; it has to ask IsBodyComplete.
    EXPECT_EQ(FeedBodyParser(Parser, kNext.size(), kNext.data()), EFI_SUCCESS);
    EXPECT_EQ(Rec.Seen.DataEvents + Rec.Seen.CompleteEvents, 0);
    EXPECT_TRUE(IsBodyComplete(Parser));
    FreePool(Parser);
  }
}

TEST_F(BodyParserTest, FinalStatesAnswerEveryFurtherCall) {
  Recorder Rec;
  std::string Bad = "4x\r\n";
  Rec.Base = Bad.data();
  MessageParser *Parser = Create(kChunked, &Rec);
  EXPECT_EQ(FeedBodyParser(Parser, Bad.size(), Bad.data()), EFI_ABORTED);
  EXPECT_EQ(Parser->State, BodyStateError);
  // This is a valid last chunk on its own. It is still refused, because the error state is final
  // and good input does not restart the parser.
  EXPECT_EQ(FeedBodyParser(Parser, 5, "0\r\n\r\n"), EFI_ABORTED);
  EXPECT_EQ(Rec.Seen.CompleteEvents, 0);
  FreePool(Parser);

  std::string Good = "1\r\na\r\n0\r\n\r\nmore";
  // Clears the events and also Base, so Base must be set after this line. The parser that pointed
  // at Rec has already been freed.
  Rec = Recorder{};
  Rec.Base = Good.data();
  Parser = Create(kChunked, &Rec);
  EXPECT_EQ(FeedBodyParser(Parser, Good.size(), Good.data()), EFI_SUCCESS);
  EXPECT_TRUE(IsBodyComplete(Parser));
  // The first feed completed at offset 11 and left "more" unreported. Feeding a whole message
  // again succeeds without a second event, so a new response needs a new parser.
  EXPECT_EQ(FeedBodyParser(Parser, Good.size(), Good.data()), EFI_SUCCESS);
  EXPECT_EQ(Rec.Seen.DataEvents, 1);
  EXPECT_EQ(Rec.Seen.CompleteEvents, 1);
  FreePool(Parser);
}

// A size that would pass 64 bits is malformed framing, as any other bad size line.
TEST_F(BodyParserTest, ChunkSizePastSixtyFourBitsIsAFramingError) {
  Recorder Rec;
  MessageParser *Parser = Create(kChunked, &Rec);
  const std::string Size = "FFFFFFFFFFFFFFFF";
  // The size builds up as its digits arrive, so ChunkSize can be read before the line has ended:
  // sixteen F give 2^64 - 1.
  ASSERT_EQ(FeedBodyParser(Parser, Size.size(), Size.data()), EFI_SUCCESS);
  EXPECT_EQ(Parser->ChunkSize, ~static_cast<UINT64>(0));
  // One more hex digit means a multiplication by 16, which no longer fits. The parser aborts at
  // the digit itself and does not wait for the CR LF.
  EXPECT_EQ(FeedBodyParser(Parser, 1, "0"), EFI_ABORTED);
  EXPECT_EQ(Parser->State, BodyStateError);
  EXPECT_EQ(FeedBodyParser(Parser, 2, "\r\n"), EFI_ABORTED);
  FreePool(Parser);
}

TEST_F(BodyParserTest, CallbackFailuresStopTheParseAndLeaveTheCounters) {
  Recorder Rec;
  Rec.FailData = EFI_DEVICE_ERROR;
  MessageParser *Parser = Create({}, &Rec);
  // The callback's own status comes out unchanged, and the three refused bytes are not counted as
  // delivered.
  EXPECT_EQ(FeedBodyParser(Parser, 3, "abc"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Parser->ContentLength, 0u);
  EXPECT_EQ(Parser->DeliveredLength, 0u);
  EXPECT_FALSE(IsBodyComplete(Parser));
  FreePool(Parser);

  Rec = Recorder{};
  Rec.FailData = EFI_DEVICE_ERROR;
  Parser = Create(kChunked, &Rec);
  // The size line is taken in before the callback refuses "ab". ChunkDelivered stays 0, so a
  // chunk's bytes count only once the callback has accepted them.
  EXPECT_EQ(FeedBodyParser(Parser, 5, "2\r\nab"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Parser->ChunkDelivered, 0u);
  FreePool(Parser);

  std::string Bytes = "ab";
  Rec = Recorder{};
  Rec.Base = Bytes.data();
  // Here the data is accepted and only the complete event is refused. The feed returns that
  // failure although the body is complete, so an error status alone does not mean that the body is
  // unfinished.
  Rec.FailComplete = EFI_ABORTED;
  Parser = Create({.ContentLength = "2"}, &Rec);
  EXPECT_EQ(FeedBodyParser(Parser, 2, Bytes.data()), EFI_ABORTED);
  EXPECT_TRUE(IsBodyComplete(Parser)) << "complete before the event is sent";
  FreePool(Parser);
}

TEST_F(BodyParserTest, RefusesBadArgumentsAndReportsAnExhaustedPool) {
  MessageParser *Parser = nullptr;
  // The null array is refused because the count says 1; with a count of 0 the same null is
  // accepted further down.
  EXPECT_EQ(
      CreateMessageParser(HttpMethodGet, HTTP_STATUS_200_OK, 1, nullptr, Record, nullptr, &Parser),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      CreateMessageParser(HttpMethodGet, HTTP_STATUS_200_OK, 0, nullptr, Record, nullptr, nullptr),
      EFI_INVALID_PARAMETER);
  // Fails the next allocation and only that one: the creation after the failed one succeeds
  // without a reset.
  HostPool().FailNthAllocation(1);
  EXPECT_EQ(
      CreateMessageParser(HttpMethodGet, HTTP_STATUS_200_OK, 0, nullptr, Record, nullptr, &Parser),
      EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Parser, nullptr);

  // A null callback is not a sign of a complete body. The bodiless responses also end up without
  // one, but this parser has an open body and skips its bytes until the close.
  ASSERT_EQ(
      CreateMessageParser(HttpMethodGet, HTTP_STATUS_200_OK, 0, nullptr, nullptr, nullptr, &Parser),
      EFI_SUCCESS);
  EXPECT_EQ(FeedBodyParser(Parser, 0, "a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FeedBodyParser(Parser, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FeedBodyParser(nullptr, 1, "a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FeedBodyParser(Parser, 1, "a"), EFI_SUCCESS) << "no callback: the body is skipped";
  EXPECT_FALSE(IsBodyComplete(Parser)) << "without a length it runs to the close";
  EXPECT_FALSE(IsBodyComplete(nullptr));
  FreePool(Parser);
}

// The cases pair the last known number of a group with its neighbour, such as 101 with 102, 206
// with 207 and 505 with 506, while 306 is a hole inside a group. The number 200 + 2^32 would turn
// into 200 if it were cut to 32 bits, so it shows that the full 64-bit value is compared.
TEST(MapStatusNumber, MapsKnownNumbersToTheirMembers) {
  struct Case {
    UINT64 Number;
    EFI_HTTP_STATUS_CODE Code;
  };
  const Case kCases[] = {
      {100, HTTP_STATUS_100_CONTINUE},
      {101, HTTP_STATUS_101_SWITCHING_PROTOCOLS},
      {102, HTTP_STATUS_UNSUPPORTED_STATUS},
      {200, HTTP_STATUS_200_OK},
      {206, HTTP_STATUS_206_PARTIAL_CONTENT},
      {207, HTTP_STATUS_UNSUPPORTED_STATUS},
      {300, HTTP_STATUS_300_MULTIPLE_CHOICES},
      {305, HTTP_STATUS_305_USE_PROXY},
      {306, HTTP_STATUS_UNSUPPORTED_STATUS},
      {307, HTTP_STATUS_307_TEMPORARY_REDIRECT},
      {308, HTTP_STATUS_308_PERMANENT_REDIRECT},
      {400, HTTP_STATUS_400_BAD_REQUEST},
      {404, HTTP_STATUS_404_NOT_FOUND},
      {417, HTTP_STATUS_417_EXPECTATION_FAILED},
      {418, HTTP_STATUS_UNSUPPORTED_STATUS},
      {500, HTTP_STATUS_500_INTERNAL_SERVER_ERROR},
      {505, HTTP_STATUS_505_HTTP_VERSION_NOT_SUPPORTED},
      {506, HTTP_STATUS_UNSUPPORTED_STATUS},
      {600, HTTP_STATUS_UNSUPPORTED_STATUS},
      {0, HTTP_STATUS_UNSUPPORTED_STATUS},
      {200 + (static_cast<UINT64>(1) << 32), HTTP_STATUS_UNSUPPORTED_STATUS},
      {~static_cast<UINT64>(0), HTTP_STATUS_UNSUPPORTED_STATUS},
  };
  for (const Case &C : kCases) EXPECT_EQ(MapStatusNumber(C.Number), C.Code) << C.Number;
}

}  // namespace
}  // namespace quilvane::test
