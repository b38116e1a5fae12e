// The whole response path: a configured child sends a GET (or two, pipelined) to a simulated
// peer that answers with the fuzzer's bytes cut into segments the fuzzer chooses, then closes,
// resets or falls silent; the caller reads each response with header and body calls of a size
// the fuzzer picks. Every run must end (no token left waiting), leave nothing in the pool after
// the teardown, and deliver the same statuses and bytes as a run over one segment.
//
// Over HTTPS (a choice bit) the peer first completes a handshake with the scripted TLS service
// of the integration tests (records in the clear) and sends each segment as one record.
//
// Input: a byte of choices, two bytes that seed the segment sizes, then the peer's bytes.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "fuzz/sim_exchange.h"
#include "tests/integration/tls_fake_service.h"

using namespace quilvane::fuzz;

namespace {

constexpr size_t kPieceSizes[] = {4096, 1, 7, 100};

enum class Ending { Fin, Reset, Silence };

std::unique_ptr<quilvane::test::FakeTlsService> gTls;
const std::string kGet = "GET / HTTP/1.1\r\nHost: server\r\n\r\n";

ExchangeOptions Options(uint8_t Choices, const std::string &Bytes, std::vector<size_t> Segments) {
  ExchangeOptions O;
  O.Pipelined = (Choices & 0x01) != 0;
  O.Requests = O.Pipelined ? 2 : 1;
  O.Method = (Choices & 0x02) ? HttpMethodHead : HttpMethodGet;
  O.PieceSize = kPieceSizes[(Choices >> 2) & 0x03];
  O.IoTimeoutMillisec = 40;  // a silent peer ends each wait after 40 polls of virtual time
  O.TimeOutMillisec = 40;
  O.MaxBodyCalls = 5000;
  O.MaxPolls = 2000;  // 2 s of virtual time: far beyond the I/O time-out
  Ending End = (Choices & 0x10) ? Ending::Reset : (Choices & 0x20) ? Ending::Silence : Ending::Fin;
  const bool Https = (Choices & 0x40) != 0;
  O.Script = [Bytes, Segments, End, Https,
              Requests = O.Requests](quilvane::host::net::SimNetwork &Net) {
    auto &Peer = Net.Accept();
    if (Https) {
      using quilvane::test::DataRecord;
      Peer.AwaitBytes(64).Respond(quilvane::test::ServerFlight(4)).AwaitBytes(32);
      Peer.AwaitBytes(Requests * (5 + kGet.size()));
      // Each segment is one record; the records are cut as TCP pleases, here not at all.
      std::string Records;
      size_t At = 0;
      for (size_t Run : Segments.empty() ? std::vector<size_t>{Bytes.size()} : Segments) {
        if (Run == 0) break;
        Records += DataRecord(Bytes.substr(At, Run));
        At += Run;
      }
      if (!Bytes.empty()) Peer.Respond(Records);
    } else {
      for (size_t I = 0; I < Requests; I++) Peer.AwaitRequest();
      if (!Bytes.empty()) Peer.Respond(Bytes, Segments);
    }
    if (End == Ending::Fin) Peer.Fin();
    if (End == Ending::Reset) Peer.Reset();
  };
  if (Https) {
    O.Url = "https://127.0.0.1/";
    O.Setup = [](quilvane::host::Platform &) {
      gTls = std::make_unique<quilvane::test::FakeTlsService>();
      Check(gTls->Install() == EFI_SUCCESS, "the scripted TLS service installs");
      Check(quilvane::test::CaVariable().List(1).Store() == EFI_SUCCESS, "a CA variable");
    };
    O.Cleanup = [](quilvane::host::Platform &) {
      gTls->Uninstall();
      gTls.reset();
    };
  }
  return O;
}

bool SameName(const std::string &A, const char *B) {
  if (A.size() != std::strlen(B)) return false;
  for (size_t I = 0; I < A.size(); I++) {
    if (std::tolower(static_cast<unsigned char>(A[I])) !=
        std::tolower(static_cast<unsigned char>(B[I])))
      return false;
  }
  return true;
}

// A body the driver can find the end of whatever the segments: chunked, or a length with
// digits, or none at all. Any other body is, by design, the bytes of the first piece that
// comes after the header block, so it follows the segments.
bool IsFramed(const ResponseOutcome &R, EFI_HTTP_METHOD Method) {
  if (Method == HttpMethodHead || R.Code == HTTP_STATUS_204_NO_CONTENT ||
      R.Code == HTTP_STATUS_304_NOT_MODIFIED || R.Code == HTTP_STATUS_100_CONTINUE ||
      R.Code == HTTP_STATUS_101_SWITCHING_PROTOCOLS) {
    return true;
  }
  for (auto &[Name, Value] : R.Headers) {
    if (SameName(Name, "Transfer-Encoding")) return true;
  }
  for (auto &[Name, Value] : R.Headers) {
    if (SameName(Name, "Content-Length")) {
      size_t First = Value.find_first_not_of(" \t");
      return First != std::string::npos && std::isdigit(static_cast<unsigned char>(Value[First]));
    }
  }
  return false;
}

bool Failed(const ResponseOutcome &R) {
  return R.Request != EFI_SUCCESS || (R.Header != EFI_SUCCESS && R.Header != EFI_HTTP_ERROR) ||
         R.BodyStatus != EFI_SUCCESS || !R.Complete;
}

void CheckEnded(const ExchangeResult &R, const char *Run) {
  Check(!R.Hung, "every accepted token is signalled, by a cancel at the latest", R.Describe());
  Check(R.Unsignalled == 0, "no accepted token is left unsignalled", R.Describe());
  Check(R.Outstanding == 0, "nothing is left in the pool after the teardown", R.Describe());
  Check(R.Unconfigure == EFI_SUCCESS && R.Destroy == EFI_SUCCESS && R.Unload == EFI_SUCCESS,
        "the teardown succeeds", std::string(Run) + "\n" + R.Describe());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 3 || Size > 8192) return 0;
  const uint8_t Choices = Data[0];
  SplitChooser Chooser(Data[1] | (static_cast<uint32_t>(Data[2]) << 8));
  std::string Bytes(reinterpret_cast<const char *>(Data) + 3, Size - 3);
  // The scripted TLS service fails any record that begins with this text: it would make the
  // outcome depend on where the records start, which is the service's doing, not the driver's.
  if ((Choices & 0x40) != 0 && Bytes.find("!alert") != std::string::npos) return 0;
  std::vector<size_t> Segments;
  for (size_t Left = Bytes.size(); Left != 0;) {
    size_t Run = Chooser.RunLength(Left);
    Segments.push_back(Run);
    Left -= Run;
  }
  if (Segments.empty()) Segments.push_back(1);

  ExchangeResult Cut = RunExchange(Options(Choices, Bytes, Segments));
  CheckEnded(Cut, "segments chosen");
  ExchangeResult Whole = RunExchange(Options(Choices, Bytes, {}));
  CheckEnded(Whole, "one segment");

  // Where the segments fall must not change what the caller gets.
  Check(Cut.Responses.size() == Whole.Responses.size(), "as many responses");
  for (size_t I = 0; I < Cut.Responses.size(); I++) {
    const ResponseOutcome &A = Cut.Responses[I], &B = Whole.Responses[I];
    std::string Both = "cut:\n" + Cut.Describe() + "\nwhole:\n" + Whole.Describe();
    // Broken framing may be found in the header call or in a later body call, depending on
    // what came with the header block; either way the caller sees the response fail.
    if (Failed(A) || Failed(B)) {
      Check(Failed(A) && Failed(B), "a response fails whatever the segments", Both);
      break;
    }
    Check(A.Request == B.Request && A.Header == B.Header, "the same header status", Both);
    Check(A.Code == B.Code && A.Headers == B.Headers, "the same status and fields", Both);
    if (!IsFramed(A, Choices & 0x02 ? HttpMethodHead : HttpMethodGet)) break;
    Check(A.Body == B.Body, "the same body", Both);
    Check(Cut.CancelledByCaller == Whole.CancelledByCaller, "the same waits", Both);
  }
  return 0;
}
