// HTTPS through a TLS child of the platform's TLS service: its set-up from the CA and cipher
// variables, the handshake records cut across segments, body records, and a second request on
// the same session.
#include "firmware/check/cases.h"
#include "firmware/check/scripted_tcp.h"
#include "firmware/check/scripted_tls.h"

namespace check {

namespace {

// An application-data record of the payload, as the identity cipher puts it on the wire.
template <UINTN N>
struct RecordText {
  // N counts the literal's closing zero, which is not sent: N - 1 payload bytes follow a 5-byte
  // record header. "hello" has N = 6 and makes 10 bytes.
  CHAR8 Bytes[N - 1 + 5];
};

// Builds the record at compile time: content type, two version bytes, the payload length with its
// high byte first, then the payload. For "hello" the length bytes are 0 and 5. The length field
// has 16 bits, so a payload must stay below 65536 bytes.
template <UINTN N>
constexpr RecordText<N> DataRecord(const CHAR8 (&Payload)[N]) {
  RecordText<N> R{};
  R.Bytes[0] = TLS_CONTENT_TYPE_APPLICATION_DATA;
  R.Bytes[1] = 3;
  R.Bytes[2] = 3;
  R.Bytes[3] = static_cast<CHAR8>((N - 1) >> 8);
  R.Bytes[4] = static_cast<CHAR8>((N - 1) & 0xFF);
  for (UINTN I = 0; I + 1 < N; I++) R.Bytes[5 + I] = Payload[I];
  return R;
}

// The step keeps a pointer into Record, so the record must outlive the script; the ones used here
// are namespace constants. The length is given explicitly because the header contains zero bytes,
// which would end a text early.
template <UINTN N>
constexpr Step SegmentOf(const RecordText<N> &Record) {
  return {StepSegment, Record.Bytes, static_cast<UINT32>(sizeof(Record.Bytes))};
}

// The requests are kept as whole records because they serve twice: their sizes tell the peer how
// many bytes to await, and their bytes are compared with what was sent.
constexpr auto kFirstRequest = DataRecord("GET /secure HTTP/1.1\r\nHost: secure.example\r\n\r\n");
constexpr auto kSecondRequest = DataRecord("GET /again HTTP/1.1\r\nHost: secure.example\r\n\r\n");
constexpr auto kHeadRecord = DataRecord("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
constexpr auto kHelloRecord = DataRecord("hello");
constexpr auto kWorldRecord = DataRecord("world");
constexpr auto kAgainRecord = DataRecord("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain");

// The server's flight: two handshake records, their headers cut across segments.
constexpr Step kPeer[] = {AwaitBytes(sizeof(kClientHello) - 1),
                          Segment("\x16\x03\x03\x00\x07"
                                  "ser"),
                          Segment("ver0"
                                  "\x16\x03"),
                          Segment("\x03\x00\x07"
                                  "server1"),
                          AwaitBytes(sizeof(kClientFinish) - 1 + sizeof(kFirstRequest.Bytes)),
                          SegmentOf(kHeadRecord),
                          SegmentOf(kHelloRecord),
                          SegmentOf(kWorldRecord),
                          AwaitBytes(sizeof(kSecondRequest.Bytes)),
                          SegmentOf(kAgainRecord),
                          End()};

constexpr UINT8 kCipherList[] = {0xC0, 0x2F, 0x00, 0x9C};
constexpr CHAR8 kCertificates[] = "certAAAAcertBBBB";  // two of 8 bytes each
CHAR16 kCaName[] = u"TlsCaCertificate";
CHAR16 kCipherName[] = u"HttpTlsCipherList";

// "TlsCaCertificate": one list of two X.509 entries.
EFI_STATUS StoreCaVariable() {
  // Each entry is a 16-byte owner GUID and 8 certificate bytes, 24 in all. With the 28-byte list
  // header in front, the variable takes 28 + 2 * 24 = 76 bytes.
  constexpr UINT32 kEntrySize = sizeof(EFI_GUID) + 8;
  UINT8 Data[sizeof(EFI_SIGNATURE_LIST) + 2 * kEntrySize];
  ZeroBytes(Data, sizeof(Data));
  // The fields are the type, the size of the whole list, a signature header size of 0 and the size
  // of one entry. The entries therefore start right after this structure.
  EFI_SIGNATURE_LIST List = {gEfiCertX509Guid, sizeof(Data), 0, kEntrySize};
  CopyBytes(Data, &List, sizeof(List));
  for (UINTN I = 0; I < 2; I++) {
    UINT8 *Entry = Data + sizeof(List) + I * kEntrySize;
    ZeroBytes(Entry, sizeof(EFI_GUID));  // the owner
    CopyBytes(Entry + sizeof(EFI_GUID), kCertificates + I * 8, 8);
  }
  // Without the non-volatile attribute the variable does not outlast a reset, even if the check
  // stops before deleting it.
  return gRT->SetVariable(kCaName, &gEfiTlsCaCertificateGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                          sizeof(Data), Data);
}

EFI_STATUS StoreCipherVariable() {
  return gRT->SetVariable(kCipherName, &gHttpTlsCipherListGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                          sizeof(kCipherList), const_cast<UINT8 *>(kCipherList));
}

// A data size of 0 deletes a variable. The statuses are ignored, so this can also be called when
// only one of the two, or neither, was stored.
VOID DeleteVariables() {
  gRT->SetVariable(kCaName, &gEfiTlsCaCertificateGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 0, nullptr);
  gRT->SetVariable(kCipherName, &gHttpTlsCipherListGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 0,
                   nullptr);
}

// Must run after the child is closed, since it also expects the TLS child to be destroyed.
VOID ExpectSessionSetUp(Verdict &V) {
  // Without exactly one child there is no single log to judge, so the remaining checks are
  // skipped.
  if (!V.Count("TLS children made", TlsChildrenMade(), 1)) return;
  const TlsLog &Log = TlsChildLog(0);
  V.True("connection end set", Log.HasConnectionEnd);
  V.Count("connection end", Log.ConnectionEnd, EfiTlsClient);
  V.True("verify method set", Log.HasVerifyMethod);
  V.Count("verify method", Log.VerifyMethod, EFI_TLS_VERIFY_PEER);
  V.Count("verify host record size", Log.VerifyHostSize, sizeof(EFI_TLS_VERIFY_HOST));
  V.Count("verify host flags", Log.VerifyHostFlags, EFI_TLS_VERIFY_FLAG_NONE);
  // The name to verify is the host of the URL, not the "secure.example" that the request puts in
  // its Host header.
  V.Same("verify host name", Log.VerifyHostName, TextLength(Log.VerifyHostName), "192.0.2.1", 9);
  V.Same("cipher list", Log.CipherList, Log.CipherListSize,
         reinterpret_cast<const CHAR8 *>(kCipherList), sizeof(kCipherList));
  V.Count("CA certificates", Log.Certificates, 2);
  V.Same("CA certificate bytes", Log.CertificateBytes, kCertificates);
  // Two requests went out as one record each. Four records came in: the head, "hello", "world" and
  // the second response, whose head and body share one record. The handshake records count in
  // neither number.
  V.Count("records encrypted", Log.Encryptions, 2);
  V.Count("records decrypted", Log.Decryptions, 4);
  V.True("the TLS child is destroyed", Log.Destroyed);
}

}  // namespace

// Only one connection is planned, so the second request has to travel over the first one's TCP
// connection and TLS session. The counts of one connection and one TLS child confirm this.
VOID HttpsWithReuse(Verdict &V) {
  const ConnectPlan Plans[] = {{kPeer}};
  PlanConnections(Plans, 1);
  if (!V.Status("CA variable", StoreCaVariable(), EFI_SUCCESS) ||
      !V.Status("cipher variable", StoreCipherVariable(), EFI_SUCCESS)) {
    // The CA variable may already be stored when the cipher variable fails, so both are deleted
    // here.
    DeleteVariables();
    return;
  }
  HttpCaller Caller;
  if (OpenChild(V, &Caller, FALSE)) {
    CallerToken T;
    if (SendRequest(V, Caller, &T, HttpMethodGet, "https://192.0.2.1/secure", "secure.example")) {
      ExpectResponse(V, Caller, 4, HTTP_STATUS_200_OK, "helloworld");
    }
    if (SendRequest(V, Caller, &T, HttpMethodGet, "https://192.0.2.1/again", "secure.example")) {
      ExpectResponse(V, Caller, 64, HTTP_STATUS_200_OK, "again");
    }
  }
  CloseChild(V, &Caller);
  DeleteVariables();
  V.Count("connections", ConnectionsMade(), 1);
  // Put together in wire order: the two handshake messages, then the two request records. The - 1
  // leaves out the closing zero of a literal; the records have none.
  Bytes Want = {nullptr, 0, 0};
  Append(&Want, kClientHello, sizeof(kClientHello) - 1);
  Append(&Want, kClientFinish, sizeof(kClientFinish) - 1);
  Append(&Want, kFirstRequest.Bytes, sizeof(kFirstRequest.Bytes));
  Append(&Want, kSecondRequest.Bytes, sizeof(kSecondRequest.Bytes));
  ExpectSent(V, 0, reinterpret_cast<const CHAR8 *>(Want.Data), Want.Length);
  Release(&Want);
  ExpectSessionSetUp(V);
  // The URL names no port, so the https default is expected.
  if (Connection *Peer = ConnectionAt(0)) V.Count("remote port", Peer->RemotePort, 443);
}

}  // namespace check
