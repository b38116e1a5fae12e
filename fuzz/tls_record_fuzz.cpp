// The TLS record reader over the simulated TCP: the peer sends the fuzzer's bytes cut into the
// segments it chooses, then closes, resets or falls silent, and ReadTlsRecordFlat, the reader of
// the handshake and of the HTTPS data path, is called until it fails. Each record it hands back
// must be exactly the next record of the stream, whatever the cuts; a header outside the record
// layer's grammar must be refused before any payload is taken; a short stream must end in the
// peer's ending or the time-out.
//
// Input: a byte choosing the ending, two bytes seeding the segment sizes, then the stream.
#include <string>
#include <vector>

#include "common/http_instance.h"
#include "common/memory.h"
#include "common/token_envelope.h"
#include "fuzz/fuzz_host.h"
#include "fuzz/sim_exchange.h"
#include "http/http_operations.h"
#include "tls/tls_config.h"
#include "tls/tls_session.h"
#include "transport/tcp_events.h"
#include "transport/tcp_family.h"
#include "transport/tcp_session.h"

using namespace quilvane::fuzz;

namespace {

constexpr size_t kMaxRecords = 64;

enum class Ending { Fin, Reset, Silence };

bool IsRecordHeader(const std::string &S, size_t At) {
  auto B = [&](size_t I) { return static_cast<uint8_t>(S[At + I]); };
  return B(0) >= 20 && B(0) <= 23 && B(1) == 3 && B(2) >= 1 && B(2) <= 3;
}

EFI_STATUS EndingStatus(Ending End) {
  return End == Ending::Fin     ? EFI_CONNECTION_FIN
         : End == Ending::Reset ? EFI_CONNECTION_RESET
                                : EFI_TIMEOUT;
}

// Reads records on the connected instance and checks each against the stream.
void ReadAll(HttpInstance *Instance, const std::string &Stream, Ending End) {
  EFI_EVENT Timer = nullptr;
  Check(!EFI_ERROR(gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer)), "a timer");
  size_t At = 0;
  for (size_t Count = 0; Count < kMaxRecords; Count++) {
    gBS->SetTimer(Timer, TimerRelative, 50 * 10000);  // 50 ms
    UINT8 *Record = nullptr;
    UINT32 RecordLength = 0;
    EFI_STATUS Status = ReadTlsRecordFlat(Instance, &Record, &RecordLength, Timer);
    // Whatever fails, nothing is handed out.
    Check(!EFI_ERROR(Status) || (Record == nullptr && RecordLength == 0), "no record on failure");
    gBS->SetTimer(Timer, TimerCancel, 0);
    const size_t Left = Stream.size() - At;
    if (Left >= 5 && !IsRecordHeader(Stream, At)) {
      Check(Status == EFI_PROTOCOL_ERROR, "a bad header is refused", std::to_string(Status));
      break;
    }
    const size_t Length =
        Left >= 5
            ? (static_cast<uint8_t>(Stream[At + 3]) << 8 | static_cast<uint8_t>(Stream[At + 4]))
            : 0;
    if (Left < 5 || Left - 5 < Length) {
      // The record is cut short by the peer's ending.
      Check(Status == EndingStatus(End), "a short record ends with the peer",
            std::to_string(Status) + " after " + std::to_string(At));
      break;
    }
    Check(Status == EFI_SUCCESS && Record != nullptr, "a whole record is read",
          std::to_string(Status));
    const std::string Got(reinterpret_cast<const char *>(Record), RecordLength);
    FreePool(Record);
    Check(Got == Stream.substr(At, 5 + Length), "exactly the next record");
    At += 5 + Length;
  }
  gBS->CloseEvent(Timer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 3 || Size > 70000) return 0;
  const Ending End = (Data[0] & 3) == 1   ? Ending::Reset
                     : (Data[0] & 3) == 2 ? Ending::Silence
                                          : Ending::Fin;
  SplitChooser Chooser(Data[1] | (static_cast<uint32_t>(Data[2]) << 8));
  const std::string Stream(reinterpret_cast<const char *>(Data) + 3, Size - 3);
  std::vector<size_t> Segments;
  for (size_t Left = Stream.size(); Left != 0;) {
    size_t Run = Chooser.RunLength(Left);
    Segments.push_back(Run);
    Left -= Run;
  }

  ExchangeOptions O;
  O.Script = [&](quilvane::host::net::SimNetwork &Net) {
    auto &Peer = Net.Accept();
    if (!Stream.empty()) Peer.Respond(Stream, Segments);
    if (End == Ending::Fin) Peer.Fin();
    if (End == Ending::Reset) Peer.Reset();
  };
  O.Custom = [&](EFI_HTTP_PROTOCOL *Http, quilvane::host::Platform &) {
    HttpInstance *Instance = HTTP_INSTANCE_FROM_PROTOCOL(Http);
    auto *Envelope = static_cast<TokenEnvelope *>(AllocateZeroPool(sizeof(TokenEnvelope)));
    Check(Envelope != nullptr, "an envelope");
    Envelope->Instance = Instance;
    Instance->ServerAddress4 = {{127, 0, 0, 1}};
    Instance->ServerPort = 443;
    Check(ConfigureTcp4(Instance) == EFI_SUCCESS, "TCP is configured");
    Check(CreateTransmitToken(Envelope) == EFI_SUCCESS, "a transmit token");
    Check(ConnectTcp(Instance) == EFI_SUCCESS, "TCP connects");
    Check(CreateTlsIoEvents(Instance) == EFI_SUCCESS, "TLS I/O events");
    ReadAll(Instance, Stream, End);
    CloseTlsIoEvents(Instance);
    CloseTcp(Instance);
    CloseConnectionEvents(Instance);
    CloseTokenEventIfSet(&Envelope->TransmitToken4.Token.CompletionToken);
    FreePool(Envelope);
  };
  ExchangeResult R = RunExchange(O);
  Check(R.Outstanding == 0, "nothing is left in the pool", R.Describe());
  Check(R.Unload == EFI_SUCCESS, "the driver unloads", R.Describe());
  return 0;
}
