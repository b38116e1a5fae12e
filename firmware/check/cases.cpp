/*
 * Holds the table of checks and the steps that the exchange checks share. A check scripts the
 * peer, opens a child with OpenChild, sends and reads through SendRequest and ExpectResponse, then
 * closes the child and compares the bytes the peer received. Each step reports to the Verdict
 * passed in, and the steps that return a BOOLEAN let a check skip what depends on them.
 */
#include "firmware/check/cases.h"

#include "firmware/check/scripted_tcp.h"

namespace check {

Rig gRig;

namespace {

// Loading comes first and unloading last, because the exchanges between them work on the service
// held in gRig.
constexpr CheckCase kCases[] = {
    {"the driver loads from the check's volume, starts and connects", LoadAndConnect, FALSE},
    {"GET with a Content-Length body", GetWithContentLength, TRUE},
    {"chunked body cut at framing bytes", ChunkedBodyCutAtFraming, TRUE},
    {"three pipelined requests", ThreePipelinedRequests, TRUE},
    {"HEAD then 204", HeadThen204, TRUE},
    {"keep-alive reuse", KeepAliveReuse, TRUE},
    {"peer close then a new connection", PeerCloseThenNewConnection, TRUE},
    {"a name through DNS4", NameThroughDns4, TRUE},
    {"a name through DNS6", NameThroughDns6, TRUE},
    {"HTTPS: TLS child, CA variable, handshake and body records, reuse", HttpsWithReuse, TRUE},
    {"a refused connect", RefusedConnect, TRUE},
    {"an I/O time-out measured on the firmware's timer", IoTimeoutOnTheFirmwareTimer, TRUE},
    {"Cancel of a posted body receive", CancelOfAPostedBodyReceive, TRUE},
    {"QuilvaneFetch.efi fetches a file onto the check's volume, and returns a refusal",
     FetchToTheVolume, TRUE},
    {"DestroyChild, DisconnectController, UnloadImage leave no pool block or protocol",
     DisconnectAndUnload, FALSE},
};

}  // namespace

const CheckCase *CheckCases(UINTN *Count) {
  *Count = sizeof(kCases) / sizeof(kCases[0]);
  return kCases;
}

// Stops at the first step that fails, since each one needs the one before.
BOOLEAN OpenChild(Verdict &V, HttpCaller *Caller, BOOLEAN Ipv6) {
  if (!V.True("the driver's HTTP service is there", gRig.HttpService != nullptr)) return FALSE;
  if (!V.Status("CreateChild", Caller->Create(gRig.HttpService), EFI_SUCCESS)) return FALSE;
  return V.Status("Configure", Caller->Configure(Ipv6), EFI_SUCCESS);
}

VOID CloseChild(Verdict &V, HttpCaller *Caller) {
  V.Status("Configure(NULL) and DestroyChild", Caller->Destroy(), EFI_SUCCESS);
}

BOOLEAN SendRequest(Verdict &V, HttpCaller &Caller, CallerToken *T, EFI_HTTP_METHOD Method,
                    const CHAR8 *Url, const CHAR8 *Host) {
  if (!V.True("a token event", Caller.PrepareRequest(T, Method, Url, Host))) return FALSE;
  EFI_STATUS Status = Caller.Send(T);
  // Runs whether or not the send succeeded, which lets a caller use the same token again for its
  // next request.
  Caller.Forget(T);
  return V.Status(Url, Status, EFI_SUCCESS);
}

VOID ExpectResponse(Verdict &V, HttpCaller &Caller, UINTN PieceSize, EFI_HTTP_STATUS_CODE Code,
                    const CHAR8 *Body) {
  // The checks do not stop at the first mismatch, so one bad response reports all that differs,
  // and the fetched data is released in every case.
  Fetched F;
  Caller.Fetch(&F, PieceSize);
  V.Status("Response", F.Returned, EFI_SUCCESS);
  V.Status("response token", F.Status, EFI_SUCCESS);
  V.Count("status code", F.Code, Code);
  V.Status("body calls", F.BodyStatus, EFI_SUCCESS);
  V.Same("body", F.Body, Body);
  ReleaseFetched(&F);
}

VOID ExpectSent(Verdict &V, UINTN Index, const CHAR8 *Want, UINTN WantLength) {
  Connection *Peer = ConnectionAt(Index);
  if (!V.True("the connection was made", Peer != nullptr)) return;
  V.Same("bytes sent", Peer->Sent.Data, Peer->Sent.Length, Want, WantLength);
}

VOID ExpectSent(Verdict &V, UINTN Index, const CHAR8 *Want) {
  // Measures Want up to its terminator; expected bytes that contain a zero need the overload with
  // a length.
  ExpectSent(V, Index, Want, TextLength(Want));
}

}  // namespace check
