// The response oracle's scenarios: a seeded generator of exchanges (sequential and pipelined
// batches, two hosts, length-framed, chunked, 204, 304, HEAD, HTTP/1.0 and "Connection: close"
// responses, bodies that run to the close, interim responses, transfer codings beside lengths,
// repeated and malformed lengths, some cut by a FIN or a reset or broken in their chunk framing,
// caller buffers of every size, bodies left unread) and a model of what the caller must see for
// each: which connection carries each request, what the server sends on it, what each response
// delivers or how it fails, and every byte the driver must send.
//
// The model rests on what the caller and the server can know, never on how the driver reads:
// a response is read whole, or up to a chosen number of body bytes; a cut response is read
// until it fails; bytes before a cut all reach the caller (over HTTPS: those of whole records).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/uefi.h"

namespace quilvane::test::oracle {

using FieldList = std::vector<std::pair<std::string, std::string>>;
constexpr size_t kNone = ~size_t{0};

// splitmix64: the same sequence on every platform and library.
class Rng {
 public:
  explicit Rng(uint64_t Seed) : State_(Seed) {}
  uint64_t Next() {
    uint64_t Z = (State_ += 0x9E3779B97F4A7C15ull);
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
    return Z ^ (Z >> 31);
  }
  size_t Below(size_t N) { return N == 0 ? 0 : static_cast<size_t>(Next() % N); }
  size_t Range(size_t Low, size_t High) { return Low + Below(High - Low + 1); }
  bool OneIn(size_t N) { return Below(N) == 0; }
  template <typename T>
  const T &Pick(const std::vector<T> &Values) {
    return Values[Below(Values.size())];
  }

 private:
  uint64_t State_;
};

enum class CutKind { None, Fin, Reset, BrokenChunk };

// Faults that a scenario may be generated with, each on its own: a final status line outside
// "HTTP/1.x SP 3DIGIT (SP or CRLF)"; bytes that nobody asked for behind the last response of a
// batch; a chunk-size line without a hex digit; over HTTPS, the server's close_notify inside an
// application_data record, as TLS 1.3 sends it.
enum class Fault { BadStatusLine, UnaskedBytes, HexlessChunkSize, Tls13Closure };
using FaultSet = uint32_t;
constexpr FaultSet FaultBit(Fault F) { return FaultSet{1} << static_cast<int>(F); }
constexpr FaultSet kAllFaults = FaultBit(Fault::BadStatusLine) | FaultBit(Fault::UnaskedBytes) |
                                FaultBit(Fault::HexlessChunkSize) | FaultBit(Fault::Tls13Closure);
const char *FaultName(Fault F);

// One response as the server sends it, and what the caller must get of it.
struct ResponseSpec {
  std::string Kind;  // for the description
  std::string Wire;  // every byte the server sends for it (a broken one: bad framing and more)
  size_t HeaderLength = 0;  // the header block with its blank line
  std::string Body;         // the body as transferred, framing included, up to its end
  uint64_t Number = 200;
  EFI_HTTP_STATUS_CODE Code = HTTP_STATUS_200_OK;
  FieldList Fields;
  bool Closes = false;  // "Connection: close", HTTP/1.0 or no length: the server closes after it
  bool UntilClose = false;        // no length: the body is every byte up to the close
  bool BareClose = false;         // HTTPS: the server closes without a close_notify
  bool EndsConnection = false;    // a length beside a transfer coding: no request after it
  bool BadLength = false;         // a length that is no one number: the header call fails
  bool BadStatus = false;         // a status line outside the grammar: the header call fails
  size_t UnaskedBytes = 0;        // bytes at the end of Wire that no request asked for
  size_t StatusLineAt = 0;        // where the final status line begins in Wire
  std::vector<size_t> SizeLines;  // chunked framing: where each chunk-size line begins in Body
  CutKind Cut = CutKind::None;
  size_t CutAt = kNone;    // FIN or reset: the server stops after this many bytes of Wire
  size_t BadByte = kNone;  // broken framing: the offset in Body of the byte that breaks it
};

struct ExchangeSpec {
  int Host = 0;  // 0: 127.0.0.1, 1: 127.0.0.2
  EFI_HTTP_METHOD Method = HttpMethodGet;
  std::string Path;
  std::string RequestBody;  // POST only
  ResponseSpec Response;
  size_t HeaderBuffer = 0;  // the header call's body buffer; 0: Body NULL
  size_t PieceSize = 1;     // each body call's buffer
  size_t ReadUpTo = kNone;  // body calls stop once this many body bytes came; kNone: to the end
};

struct BatchSpec {
  bool Pipelined = false;  // every request before the first response
  bool Eager = false;      // pipelined without waiting in between: requests queue in the driver
  std::vector<ExchangeSpec> Exchanges;
};

struct Scenario {
  uint64_t Seed = 0;
  bool Https = false;
  size_t MaxSegment = 1;      // TCP segments are 1 to this many bytes
  size_t MaxRecord = 1;       // HTTPS: plaintext records are 1 to this many bytes
  bool Tls13Closure = false;  // HTTPS: the close_notify comes inside an application_data record
  std::vector<BatchSpec> Batches;
  std::string Describe() const;
};

// The faults are drawn apart from the rest, so that a seed makes the same exchanges whichever
// faults are asked for.
Scenario GenerateScenario(uint64_t Seed, bool Https, FaultSet Faults = kAllFaults);

// What the caller must see of one response.
struct Expectation {
  enum Kind { Delivered, Failed } What = Delivered;
  EFI_STATUS Failure = EFI_SUCCESS;  // Failed: the status of the call that fails
  bool HeaderFails = false;          // Failed: already the header call
  size_t BodyBytes = 0;              // Failed in the body: exactly this many body bytes came first
  bool BodyIsPrefix = false;         // ... or, for broken framing, at most a prefix of the body
  bool ReadWhole = true;             // Delivered: the caller read to the end of the body
  size_t BodyEnds = kNone;           // Delivered: the body is this many bytes (a FIN cut it)
};

// One scripted step of the server on a connection.
struct ServerStep {
  enum Kind { Await, Respond, Fin, Reset } What;
  size_t Count = 0;              // Await: bytes of the driver's requests
  std::string Bytes;             // Respond: wire bytes
  std::vector<size_t> Segments;  // Respond: TCP segment sizes
};

struct ConnectionModel {
  int Host = 0;
  std::vector<ServerStep> Steps;
  std::string Sent;  // every byte the driver must send on it
  // HTTPS: the farewell of a session dropped after a failure, before the reset that follows it
  // in the stream: whether the reset is in effect by then depends on how the segments fell.
  bool FarewellMayFail = false;
};

struct Model {
  std::vector<ConnectionModel> Connections;
  std::vector<Expectation> Responses;  // in the order the caller reads them
};

Model ModelScenario(const Scenario &S);

// The request message the driver sends for an exchange: the origin-form target, whether or not
// it waited in the driver's queue behind a transmission in flight.
std::string RequestUrl(const Scenario &S, const ExchangeSpec &E);
std::string RequestMessage(const ExchangeSpec &E);

}  // namespace quilvane::test::oracle
