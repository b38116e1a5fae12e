#include "tests/integration/response_oracle.h"

#include <cstdio>
#include <cstdlib>

#include "tests/integration/tls_fake_service.h"

namespace quilvane::test::oracle {

namespace {

// A response hidden in a body: a driver that loses the body's framing reads it as the next one.
const std::string kHidden =
    "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n";
const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

struct StatusLine {
  uint64_t Number;
  const char *Reason;
  EFI_HTTP_STATUS_CODE Code;
};
// The repeated 200 rows are weights: Pick lands on 200 in three of eight draws.
const std::vector<StatusLine> kStatuses = {
    {200, "OK", HTTP_STATUS_200_OK},
    {200, "OK", HTTP_STATUS_200_OK},
    {200, "OK", HTTP_STATUS_200_OK},
    {201, "Created", HTTP_STATUS_201_CREATED},
    {203, "Non-Authoritative", HTTP_STATUS_203_NON_AUTHORITATIVE_INFORMATION},
    {302, "Found", HTTP_STATUS_302_FOUND},
    {404, "Not Found", HTTP_STATUS_404_NOT_FOUND},
    {500, "Oops", HTTP_STATUS_500_INTERNAL_SERVER_ERROR},
};

std::string Word(Rng &R, size_t Length) {
  std::string Out;
  // The size less one leaves out the terminating NUL, which would otherwise turn up inside words
  // and header fields.
  for (size_t I = 0; I < Length; I++) Out += kLetters[R.Below(sizeof(kLetters) - 1)];
  return Out;
}

// Mixes letters with bare line ends and whole hidden responses, so a reader that scans for framing
// inside the data goes astray. A piece may overshoot Length, and the final resize trims it, so a
// hidden response can be cut off at the end.
std::string BodyBytes(Rng &R, size_t Length) {
  std::string Out;
  while (Out.size() < Length) {
    if (R.OneIn(40)) {
      Out += kHidden;
    } else if (R.OneIn(12)) {
      Out += "\r\n";
    } else {
      Out += kLetters[R.Below(sizeof(kLetters) - 1)];
    }
  }
  Out.resize(Length);
  return Out;
}

// Favours the middle sizes but keeps tiny and large bodies in play. The result is never zero;
// empty bodies come from separate cases in MakeResponse.
size_t BodyLength(Rng &R) {
  switch (R.Below(6)) {
    case 0:
      return R.Range(1, 3);
    case 1:
    case 2:
      return R.Range(1, 60);
    case 3:
    case 4:
      return R.Range(60, 400);
    default:
      return R.Range(400, 3000);
  }
}

std::string Hex(size_t Value, bool Upper) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), Upper ? "%zX" : "%zx", Value);
  return Text;
}

// A chunked body, framing included; *DataEnds gets the offset of the CR after each chunk's data,
// *SizeLines (when given) where each chunk-size line begins.
std::string ChunkedBody(Rng &R, std::vector<size_t> *DataEnds,
                        std::vector<size_t> *SizeLines = nullptr) {
  std::string Out;
  const size_t Chunks = R.Range(0, 4);
  for (size_t I = 0; I < Chunks; I++) {
    if (SizeLines != nullptr) SizeLines->push_back(Out.size());
    const size_t Size = R.OneIn(3) ? R.Range(1, 9) : R.Range(10, 300);
    if (R.OneIn(6)) Out += "0";
    Out += Hex(Size, R.OneIn(2));
    if (R.OneIn(5)) Out += ";ext=" + Word(R, 3);
    Out += "\r\n" + BodyBytes(R, Size);
    DataEnds->push_back(Out.size());
    Out += "\r\n";
  }
  if (SizeLines != nullptr) SizeLines->push_back(Out.size());
  Out += "0";
  if (R.OneIn(6)) Out += ";last";
  Out += "\r\n";
  for (size_t I = R.Range(0, 2); I > 0; I--)
    Out += "Trailer-" + Word(R, 2) + ": " + Word(R, 4) + "\r\n";
  return Out + "\r\n";
}

void AddField(ResponseSpec &Out, const std::string &Name, const std::string &Value) {
  Out.Fields.emplace_back(Name, Value);
}

// Interim responses a server may send before the final one.
const std::vector<std::string> kInterim = {
    "HTTP/1.1 100 Continue\r\n\r\n",
    "HTTP/1.1 102 Processing\r\n\r\n",
    "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n",
};
// Lengths the model expects to be refused. The 21-digit one does not fit in 64 bits, and "4, 5"
// names two lengths that disagree, unlike the equal pair in the repeated length case.
const std::vector<std::string> kBadLengths = {
    "crap", "-6", "6badness", "+1", "0x10", "123456789012345678901", "4, 5", ""};

// The interim responses first, then the status line and the fields, extra fields placed around
// the framing ones.
void FinishHeader(Rng &R, ResponseSpec &Out, const std::string &Version, const StatusLine &Line,
                  const std::string &Interim) {
  FieldList Framing = Out.Fields;
  Out.Fields.clear();
  const size_t Extra = R.Range(0, 3);
  for (size_t I = 0; I < Extra; I++)
    AddField(Out, "X-Oracle-" + Word(R, 2), Word(R, R.Range(1, 12)));
  for (auto &Field : Framing) {
    Out.Fields.insert(
        Out.Fields.begin() + static_cast<std::ptrdiff_t>(R.Below(Out.Fields.size() + 1)), Field);
  }
  Out.Number = Line.Number;
  Out.Code = Line.Code;
  std::string Head =
      Interim + Version + " " + std::to_string(Line.Number) + " " + Line.Reason + "\r\n";
  for (auto &[Name, Value] : Out.Fields) Head += Name + ": " + Value + "\r\n";
  Head += "\r\n";
  Out.HeaderLength = Head.size();
  Out.StatusLineAt = Interim.size();
  Out.Wire = Head + Out.Body;
}

ResponseSpec MakeResponse(Rng &R, EFI_HTTP_METHOD Method) {
  ResponseSpec Out;
  StatusLine Line = R.Pick(kStatuses);
  std::string Version = "HTTP/1.1";
  std::vector<size_t> DataEnds;
  auto Framed = [&](bool AllowChunked) {
    if (AllowChunked && R.OneIn(2)) {
      AddField(Out, R.OneIn(4) ? "transfer-encoding" : "Transfer-Encoding", "chunked");
      Out.Body = ChunkedBody(R, &DataEnds, &Out.SizeLines);
      return "chunked";
    }
    Out.Body = BodyBytes(R, BodyLength(R));
    AddField(Out, R.OneIn(4) ? "content-length" : "Content-Length",
             std::to_string(Out.Body.size()));
    return "length";
  };

  auto ToTheClose = [&](const std::string &Kind) {
    Out.Body = R.OneIn(4) ? ChunkedBody(R, &DataEnds) : BodyBytes(R, BodyLength(R));
    DataEnds.clear();  // chunk-like bytes, but not the framing
    if (R.OneIn(6)) Out.Body.clear();
    Out.UntilClose = Out.Closes = true;
    Out.Kind = Kind;
  };
  if (Method == HttpMethodHead) {
    // The fields describe a body that a HEAD response never carries.
    if (R.OneIn(2)) {
      AddField(Out, "Transfer-Encoding", "chunked");
    } else {
      AddField(Out, "Content-Length", std::to_string(BodyLength(R)));
    }
    Out.Kind = "HEAD";
  } else {
    switch (R.Below(17)) {
      case 0:
        Line = {204, "No Content", HTTP_STATUS_204_NO_CONTENT};
        Out.Kind = "204";
        break;
      case 1:
        Line = {304, "Not Modified", HTTP_STATUS_304_NOT_MODIFIED};
        AddField(Out, "Content-Length", std::to_string(BodyLength(R)));
        Out.Kind = "304";
        break;
      case 2:
        AddField(Out, "Content-Length", "0");
        Out.Kind = "empty";
        break;
      case 3:
        Version = "HTTP/1.0";
        Out.Kind = std::string("HTTP/1.0 ") + Framed(false);
        Out.Closes = true;
        break;
      case 4:
        AddField(Out, "Connection", R.Pick(std::vector<std::string>{"close", "Close", "CLOSE"}));
        Out.Kind = std::string("close ") + Framed(true);
        Out.Closes = true;
        break;
      case 5:
        Version = "HTTP/1.0";
        ToTheClose("HTTP/1.0 to the close");
        break;
      case 6:
        AddField(Out, "Connection", "close");
        ToTheClose("close, to the close");
        break;
      case 7:
        ToTheClose("no framing, to the close");
        break;
      case 8: {
        const std::string Coding =
            R.Pick(std::vector<std::string>{"gzip", "chunked, gzip", "identity", "identityx", "x"});
        AddField(Out, "Transfer-Encoding", Coding);
        if (R.OneIn(2)) AddField(Out, "Content-Length", std::to_string(R.Range(0, 9)));
        ToTheClose("coding " + Coding + ", to the close");
        break;
      }
      case 9:
        // The transfer coding frames the body; the length beside it is never read.
        AddField(Out, "Transfer-Encoding", R.OneIn(2) ? "chunked" : "gzip, chunked");
        AddField(Out, "Content-Length", R.OneIn(2) ? std::to_string(R.Range(0, 99)) : "crap");
        Out.Body = ChunkedBody(R, &DataEnds, &Out.SizeLines);
        Out.EndsConnection = true;
        Out.Kind = "coding and length";
        break;
      case 10: {
        Out.Body = BodyBytes(R, BodyLength(R));
        const std::string Length = std::to_string(Out.Body.size());
        if (R.OneIn(2)) {
          AddField(Out, "Content-Length", Length + ", " + Length);
        } else {
          AddField(Out, "Content-Length", Length);
          AddField(Out, "Content-Length", Length);
        }
        Out.Kind = "repeated length";
        break;
      }
      case 11:
        Out.Body = BodyBytes(R, BodyLength(R));
        AddField(Out, "Content-Length", R.Pick(kBadLengths));
        if (R.OneIn(3)) AddField(Out, "Content-Length", std::to_string(Out.Body.size()));
        Out.BadLength = true;
        Out.Kind = "bad length";
        break;
      default:
        Out.Kind = Framed(true);
        break;
    }
  }
  std::string Interim;
  if (R.OneIn(8)) {
    for (size_t I = R.Range(1, 2); I > 0; I--) Interim += R.Pick(kInterim);
    Out.Kind += " after interim";
  }
  FinishHeader(R, Out, Version, Line, Interim);
  Out.BareClose = Out.UntilClose && R.OneIn(4);

  if (!Out.BadLength && R.OneIn(8)) {
    if (!DataEnds.empty() && R.OneIn(3)) {
      // The CR after a chunk's data becomes another byte; the server goes on as if nothing
      // happened, with a response of its own making behind the body.
      Out.Cut = CutKind::BrokenChunk;
      Out.BadByte = R.Pick(DataEnds);
      Out.Body[Out.BadByte] = 'X';
      Out.Wire = Out.Wire.substr(0, Out.HeaderLength) + Out.Body + kHidden;
    } else {
      Out.Cut = R.OneIn(2) ? CutKind::Fin : CutKind::Reset;
      Out.CutAt = R.Below(Out.Wire.size());
    }
  }
  return Out;
}

// Status lines that are not "HTTP/1.x SP 3DIGIT (SP or CRLF)".
const std::vector<std::string> kBadStatusLines = {
    "HTTP/1.1 20 OK",   "HTTP/1.1 2000 OK", "HTTP/1.1 2x0 OK",  "HTTP/2 200 OK",
    "HTTP/1.1  200 OK", "HTTP/1.1 200OK",   "http/1.1 200 OK",  "HTTP/1.1\t200 OK",
    "ICY 200 OK",       "HTTP/1.12 200 OK", " HTTP/1.1 200 OK", "HTTP/1.1 200\tOK",
};
// Chunk-size lines without a hex digit.
const std::vector<std::string> kHexlessSizes = {"", " ", ";ext=1", "g", "xyz", "-", "+", "zz;a"};

bool Plain(const ResponseSpec &R) {
  return R.Cut == CutKind::None && !R.BadLength && !R.BadStatus && !R.Closes && !R.UntilClose &&
         !R.EndsConnection;
}

void BreakStatusLine(Rng &R, ResponseSpec &Out) {
  const size_t End = Out.Wire.find("\r\n", Out.StatusLineAt);
  const std::string Bad = R.Pick(kBadStatusLines);
  Out.Wire.replace(Out.StatusLineAt, End - Out.StatusLineAt, Bad);
  Out.HeaderLength = Out.HeaderLength - (End - Out.StatusLineAt) + Bad.size();
  Out.BadStatus = true;
  Out.Kind += ", bad status line \"" + Bad + "\"";
}

// A size line after the first is broken: where the first breaks, the header call itself may
// meet the break, or not, as TCP cuts the bytes (the body parser's own table has that case).
void BreakChunkSize(Rng &R, ResponseSpec &Out) {
  const std::vector<size_t> Later(Out.SizeLines.begin() + 1, Out.SizeLines.end());
  const size_t Start = R.Pick(Later);
  const size_t End = Out.Body.find("\r\n", Start);
  const std::string Bad = R.Pick(kHexlessSizes);
  Out.Body.replace(Start, End - Start, Bad);
  Out.Cut = CutKind::BrokenChunk;
  Out.BadByte = Start;
  Out.Wire = Out.Wire.substr(0, Out.HeaderLength) + Out.Body + kHidden;
  Out.Kind += ", chunk size \"" + Bad + "\"";
}

void AddFaults(Rng &R, FaultSet Faults, Scenario &S) {
  auto On = [&](Fault F) { return (Faults & FaultBit(F)) != 0; };
  S.Tls13Closure = S.Https && On(Fault::Tls13Closure) && R.OneIn(2);
  for (BatchSpec &Batch : S.Batches) {
    for (ExchangeSpec &X : Batch.Exchanges) {
      ResponseSpec &Out = X.Response;
      if (On(Fault::HexlessChunkSize) && Out.Cut == CutKind::None && !Out.BadLength &&
          Out.SizeLines.size() > 1 && X.Method != HttpMethodHead && R.OneIn(6)) {
        BreakChunkSize(R, Out);
        X.ReadUpTo = kNone;  // read until it fails
      }
      if (On(Fault::BadStatusLine) && Plain(Out) && R.OneIn(20)) BreakStatusLine(R, Out);
    }
    ExchangeSpec &Last = Batch.Exchanges.back();
    if (On(Fault::UnaskedBytes) && Plain(Last.Response) && R.OneIn(8)) {
      const std::string Extra = R.OneIn(2) ? kHidden : "junk\r\n";
      Last.Response.Wire += Extra;
      Last.Response.UnaskedBytes = Extra.size();
      Last.Response.Kind += ", " + std::to_string(Extra.size()) + " unasked bytes after it";
      // Read to its end: behind a body that the caller leaves unread while it sends the next
      // request, such bytes cannot be told from that request's answer.
      Last.ReadUpTo = kNone;
    }
  }
}

std::string CutText(const ResponseSpec &R) {
  switch (R.Cut) {
    case CutKind::Fin:
      return ", FIN after " + std::to_string(R.CutAt) + " bytes";
    case CutKind::Reset:
      return ", reset after " + std::to_string(R.CutAt) + " bytes";
    case CutKind::BrokenChunk:
      return ", framing broken at body byte " + std::to_string(R.BadByte);
    case CutKind::None:
      break;
  }
  return "";
}

const char *MethodWord(EFI_HTTP_METHOD Method) {
  switch (Method) {
    case HttpMethodHead:
      return "HEAD";
    case HttpMethodPost:
      return "POST";
    default:
      return "GET";
  }
}

std::string SizeText(size_t Size) { return Size == kNone ? "end" : std::to_string(Size); }

}  // namespace

Scenario GenerateScenario(uint64_t Seed, bool Https, FaultSet Faults) {
  Rng R(Seed * 0x100000001B3ull + (Https ? 7 : 3));
  Scenario S;
  S.Seed = Seed;
  S.Https = Https;
  S.MaxSegment = R.Pick(std::vector<size_t>{1, 2, 7, 40, 300, 5000});
  S.MaxRecord = R.Pick(std::vector<size_t>{1, 6, 50, 700, 16384});
  int Host = 0;
  size_t Path = 0;
  Rng FaultRandom(Seed * 0x9E3779B97F4A7C15ull + (Https ? 11 : 5));
  for (size_t B = R.Range(1, 4); B > 0; B--) {
    BatchSpec Batch;
    Batch.Pipelined = R.OneIn(3);
    Batch.Eager = Batch.Pipelined && R.OneIn(2);
    if (R.OneIn(4)) Host = 1 - Host;
    for (size_t E = Batch.Pipelined ? R.Range(2, 4) : 1; E > 0; E--) {
      ExchangeSpec X;
      X.Host = Host;
      X.Method = R.OneIn(10) ? HttpMethodHead : R.OneIn(8) ? HttpMethodPost : HttpMethodGet;
      X.Path = "/p" + std::to_string(Path++);
      if (X.Method == HttpMethodPost) X.RequestBody = Word(R, R.Range(1, 40));
      X.Response = MakeResponse(R, X.Method);
      X.HeaderBuffer =
          R.OneIn(4) ? 0 : R.Range(1, R.Pick(std::vector<size_t>{4, 17, 64, 300, 4096}));
      X.PieceSize = R.Range(1, R.Pick(std::vector<size_t>{1, 5, 33, 300, 4096}));
      // A cut response is read until it fails; another may be left unread part-way.
      if (X.Response.Cut == CutKind::None && !X.Response.Body.empty() && R.OneIn(4)) {
        X.ReadUpTo = R.Below(X.Response.Body.size());
      }
      Batch.Exchanges.push_back(std::move(X));
    }
    S.Batches.push_back(std::move(Batch));
  }
  AddFaults(FaultRandom, Faults, S);
  return S;
}

const char *FaultName(Fault F) {
  switch (F) {
    case Fault::BadStatusLine:
      return "BadStatusLine";
    case Fault::UnaskedBytes:
      return "UnaskedBytes";
    case Fault::HexlessChunkSize:
      return "HexlessChunkSize";
    case Fault::Tls13Closure:
      return "Tls13Closure";
  }
  return "?";
}

std::string Scenario::Describe() const {
  std::string Out = "seed " + std::to_string(Seed) + (Https ? ", HTTPS" : ", plain HTTP") +
                    ", segments of 1 to " + std::to_string(MaxSegment) + " bytes";
  if (Https) Out += ", records of 1 to " + std::to_string(MaxRecord) + " bytes";
  if (Tls13Closure) Out += ", close_notify as TLS 1.3 sends it";
  for (size_t B = 0; B < Batches.size(); B++) {
    const BatchSpec &Batch = Batches[B];
    Out += "\n  batch " + std::to_string(B) + ": " +
           (Batch.Pipelined ? (Batch.Eager ? "pipelined, queued in the driver" : "pipelined")
                            : "sequential");
    for (const ExchangeSpec &X : Batch.Exchanges) {
      const ResponseSpec &R = X.Response;
      Out += "\n    " + std::string(MethodWord(X.Method)) + " " + RequestUrl(*this, X) + ": " +
             R.Kind + " " + std::to_string(R.Number) + ", " + std::to_string(R.Body.size()) +
             " body bytes" + CutText(R) + "; header buffer " + std::to_string(X.HeaderBuffer) +
             ", pieces of " + std::to_string(X.PieceSize) + ", read up to " + SizeText(X.ReadUpTo);
    }
  }
  return Out;
}

// Hosts 0 and 1 get different loopback addresses, since the last number is the host plus one.
std::string RequestUrl(const Scenario &S, const ExchangeSpec &E) {
  return std::string(S.Https ? "https" : "http") + "://127.0.0." + std::to_string(E.Host + 1) +
         E.Path;
}

std::string RequestMessage(const ExchangeSpec &E) {
  std::string Out =
      std::string(MethodWord(E.Method)) + " " + E.Path + " HTTP/1.1\r\nHost: server\r\n";
  if (E.Method == HttpMethodPost) {
    Out += "Content-Length: " + std::to_string(E.RequestBody.size()) + "\r\n";
  }
  return Out + "\r\n" + E.RequestBody;
}

namespace {

// Wire sizes of the client's two handshake flights, each counting a 5-byte record header, so the
// payloads are 59 and 27 bytes.
constexpr size_t kFirstFlight = 64;
constexpr size_t kClientFinish = 32;

// What the model knows of one connection while it walks the caller's steps.
struct ConnectionState {
  int Host = 0;
  bool Stopped = false;  // the server sends nothing more
  // Meaningful once Stopped is set: EFI_CONNECTION_FIN or EFI_CONNECTION_RESET, whichever the
  // server did.
  EFI_STATUS StopStatus = EFI_SUCCESS;
  bool Unusable = false;             // the driver knows not to reuse it
  EFI_STATUS Failed = EFI_SUCCESS;   // a failure the caller saw: every later response fails so
  EFI_STATUS Pending = EFI_SUCCESS;  // a failure in bytes not yet read: the next header meets it
};

// Where each response of a Respond step stands: whole, or cut after Delivered bytes.
struct Placed {
  int Connection = -1;
  bool Cut = false;
  // Counted from the start of this response's Wire, header included; zero if none of it arrived.
  size_t Delivered = 0;
  EFI_STATUS Status = EFI_SUCCESS;
};

class Modeller {
 public:
  // The model draws segment and record sizes from its own generator, so they do not depend on how
  // many draws made the scenario.
  explicit Modeller(const Scenario &S) : S_(S), R_(S.Seed ^ 0xA5A5A5A5u) {}

  Model Run() {
    for (const BatchSpec &Batch : S_.Batches) {
      if (Batch.Pipelined) {
        std::vector<Placed> Places;
        for (size_t I = 0; I < Batch.Exchanges.size(); I++) {
          Places.push_back({Assign(Batch.Exchanges[I])});
        }
        Serve(Batch.Exchanges, Places);
        for (size_t I = 0; I < Batch.Exchanges.size(); I++) Expect(Batch.Exchanges[I], Places[I]);
      } else {
        for (const ExchangeSpec &X : Batch.Exchanges) {
          std::vector<Placed> Places = {{Assign(X)}};
          Serve({X}, Places);
          Expect(X, Places[0]);
        }
      }
    }
    return std::move(M_);
  }

 private:
  // The connection a request goes out on, and its bytes on it.
  int Assign(const ExchangeSpec &X) {
    if (Current_ < 0 || State_[Current_].Host != X.Host || State_[Current_].Unusable) {
      // The dropped session's farewell, which a reset connection no longer takes.
      if (Current_ >= 0 && S_.Https) {
        const ConnectionState &Old = State_[Current_];
        if (Old.Failed == EFI_CONNECTION_RESET) {
        } else if (Old.StopStatus == EFI_CONNECTION_RESET) {
          M_.Connections[Current_].FarewellMayFail = true;
        } else {
          M_.Connections[Current_].Sent += AlertRecord(1, 0);
        }
      }
      Current_ = static_cast<int>(M_.Connections.size());
      M_.Connections.push_back({X.Host});
      State_.push_back({X.Host});
      if (S_.Https) {
        ConnectionModel &C = M_.Connections.back();
        C.Steps.push_back({ServerStep::Await, kFirstFlight});
        C.Steps.push_back({ServerStep::Respond, 0, ServerFlight(4), {}});
        C.Steps.push_back({ServerStep::Await, kClientFinish});
        C.Sent = HandshakeRecord(std::string(kFirstFlight - 5, 'h')) +
                 HandshakeRecord(std::string(kClientFinish - 5, 'f'));
      }
    } else if (State_[Current_].Stopped || EFI_ERROR(State_[Current_].Pending)) {
      // Whether the driver sees the stop before it sends depends on what it has read ahead:
      // the generator never leaves a connection so.
      std::fprintf(stderr, "oracle model: a request on a connection that has stopped\n");
      std::abort();
    }
    const std::string Message = RequestMessage(X);
    ConnectionModel &C = M_.Connections[Current_];
    C.Sent += S_.Https ? DataRecord(Message) : Message;
    C.Steps.push_back({ServerStep::Await, Message.size() + (S_.Https ? 5 : 0)});
    return Current_;
  }

  // Draws sizes until they cover Length; the last may run past it. For 10 bytes with a maximum of
  // 7, 7 and then 5 is a valid result. The list is never empty.
  std::vector<size_t> Segments(size_t Length) {
    std::vector<size_t> Out;
    for (size_t Sum = 0; Sum < Length;) {
      const size_t Size = R_.Range(1, S_.MaxSegment);
      Out.push_back(Size);
      Sum += Size;
    }
    return Out.empty() ? std::vector<size_t>{1} : Out;
  }

  // The server's answer to the requests just sent: their responses in one Respond step, up to
  // the first that stops the connection.
  void Serve(const std::vector<ExchangeSpec> &Exchanges, std::vector<Placed> &Places) {
    const int Index = Places[0].Connection;
    ConnectionState &State = State_[Index];
    ConnectionModel &C = M_.Connections[Index];
    std::string Plain;
    std::vector<size_t> Starts;
    size_t StopAt = kNone;
    EFI_STATUS StopStatus = EFI_SUCCESS;
    bool Notify = false;  // HTTPS: a close_notify before the close
    bool Stopped = State.Stopped;
    for (const ExchangeSpec &X : Exchanges) {
      Starts.push_back(Plain.size());
      if (Stopped) continue;
      const ResponseSpec &R = X.Response;
      if (R.Cut == CutKind::Fin || R.Cut == CutKind::Reset) {
        StopAt = Plain.size() + R.CutAt;
        StopStatus = R.Cut == CutKind::Fin ? EFI_CONNECTION_FIN : EFI_CONNECTION_RESET;
        Plain += R.Wire;
        Stopped = true;
      } else {
        Plain += R.Wire;
        if (R.Closes) {
          StopAt = Plain.size();
          StopStatus = EFI_CONNECTION_FIN;
          Notify = !R.BareClose;
          Stopped = true;
        }
      }
    }

    size_t Delivered = StopAt;  // bytes of Plain that reach the driver before the stop
    std::string Wire;
    if (!S_.Https) {
      Wire = Plain.substr(0, StopAt == kNone ? Plain.size() : StopAt);
    } else {
      // Records of random sizes, now and then an empty one; a cut lands somewhere inside the
      // record holding the cut byte, so only the records before it reach the driver whole.
      const size_t End = Plain.size();
      for (size_t Start = 0; Start < End;) {
        if (R_.OneIn(9)) Wire += DataRecord("");
        const size_t Size = std::min(R_.Range(1, S_.MaxRecord), End - Start);
        const std::string Record = DataRecord(Plain.substr(Start, Size));
        if (StopAt != kNone && StopAt < End && StopAt >= Start && StopAt < Start + Size) {
          Wire += Record.substr(0, R_.Below(Record.size()));
          Delivered = Start;
          break;
        }
        Wire += Record;
        Start += Size;
      }
      if (StopAt != kNone && StopAt >= End) Delivered = End;
      if (Notify && Delivered == End) {
        Wire += S_.Tls13Closure ? Tls13CloseNotify() : AlertRecord(1, 0);
      }
    }
    if (!Wire.empty()) C.Steps.push_back({ServerStep::Respond, 0, Wire, Segments(Wire.size())});
    if (StopStatus == EFI_CONNECTION_FIN) C.Steps.push_back({ServerStep::Fin});
    if (StopStatus == EFI_CONNECTION_RESET) C.Steps.push_back({ServerStep::Reset});
    if (Stopped && !State.Stopped) {
      State.Stopped = true;
      State.StopStatus = StopStatus;
    }

    for (size_t I = 0; I < Exchanges.size(); I++) {
      Placed &P = Places[I];
      const size_t Start = Starts[I];
      const size_t End = Start + Exchanges[I].Response.Wire.size();
      if (Delivered != kNone && Delivered < End) {
        P.Cut = true;
        P.Delivered = Delivered > Start ? Delivered - Start : 0;
        P.Status = State.StopStatus;
      } else if (State.Stopped && Start >= Plain.size()) {
        P.Cut = true;  // never sent: the connection had stopped before it
        P.Status = State.StopStatus;
      }
    }
  }

  void Expect(const ExchangeSpec &X, const Placed &P) {
    ConnectionState &C = State_[P.Connection];
    const ResponseSpec &R = X.Response;
    Expectation E;
    auto Fail = [&](EFI_STATUS Status, bool AtHeader) {
      E.What = Expectation::Failed;
      E.Failure = Status;
      E.HeaderFails = AtHeader;
      C.Failed = Status;
      C.Unusable = true;
    };
    if (EFI_ERROR(C.Failed)) {
      Fail(C.Failed, true);
    } else if (EFI_ERROR(C.Pending)) {
      Fail(C.Pending, true);  // the drain of the body before it meets the failure
    } else if (R.Cut == CutKind::BrokenChunk &&
               (!P.Cut || P.Delivered > R.HeaderLength + R.BadByte)) {
      Fail(EFI_ABORTED, false);  // the broken byte came, wherever the driver meets it
      E.BodyIsPrefix = true;
      E.BodyBytes = R.BadByte;
    } else if (P.Cut && P.Delivered < R.HeaderLength) {
      Fail(P.Status, true);
    } else if (R.BadLength || R.BadStatus) {
      Fail(EFI_PROTOCOL_ERROR, true);
    } else if (P.Cut && R.UntilClose && P.Status == EFI_CONNECTION_FIN && !S_.Https) {
      // A FIN ends a body that runs to the close, wherever it comes.
      const size_t Available = P.Delivered - R.HeaderLength;
      E.BodyEnds = Available;
      E.ReadWhole = X.ReadUpTo == kNone || X.ReadUpTo > Available;
      C.Unusable = true;
    } else if (!P.Cut && R.UntilClose && S_.Https && R.BareClose) {
      // Over HTTPS a close without close_notify can be anyone's cut: the body cannot end so.
      size_t Need = X.ReadUpTo == kNone ? R.Body.size() + 1 : X.ReadUpTo;
      if (X.HeaderBuffer != 0 && Need == 0) Need = 1;
      if (Need > R.Body.size()) {
        Fail(EFI_CONNECTION_FIN, false);  // the head is delivered; a body call meets the close
        E.BodyBytes = R.Body.size();
      } else {
        E.ReadWhole = false;
        C.Pending = EFI_CONNECTION_FIN;
        C.Unusable = true;
      }
    } else if (P.Cut) {
      const size_t Available = P.Delivered - R.HeaderLength;
      size_t Need = X.ReadUpTo == kNone ? R.Body.size() : X.ReadUpTo;
      if (X.HeaderBuffer != 0 && Need == 0) Need = 1;  // the header call asks for body bytes too
      if (Need > Available) {
        // Over HTTPS a bare close after a whole head leaves the head delivered.
        const bool HeadDelivered = S_.Https && P.Status == EFI_CONNECTION_FIN;
        Fail(P.Status, X.HeaderBuffer != 0 && Available == 0 && !HeadDelivered);
        E.BodyBytes = Available;
      } else {
        E.ReadWhole = false;  // left unread before the cut: the next read meets it
        C.Pending = P.Status;
      }
    } else {
      E.ReadWhole = X.ReadUpTo == kNone;
      // Bytes that nothing asked for are never a response: the next request goes elsewhere.
      if (R.Closes || R.EndsConnection || R.UnaskedBytes != 0) C.Unusable = true;
    }
    M_.Responses.push_back(E);
  }

  // Held by reference, so the scenario must outlive the Modeller.
  const Scenario &S_;
  Rng R_;
  Model M_;
  std::vector<ConnectionState> State_;
  int Current_ = -1;
};

}  // namespace

Model ModelScenario(const Scenario &S) { return Modeller(S).Run(); }

}  // namespace quilvane::test::oracle
