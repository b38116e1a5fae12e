// The table of cases: each runs against the driver loaded in U-Boot and states what held.
#pragma once

#include "firmware/check/driver_image.h"
#include "firmware/check/http_caller.h"
#include "firmware/check/scripted_peer.h"
#include "firmware/check/verdict.h"

namespace check {

// What the cases share: the driver, the network controller and the driver's HTTP service on
// it once connected.
struct Rig {
  DriverImage Driver;
  BOOLEAN Started;
  EFI_HANDLE Controller;
  EFI_SERVICE_BINDING_PROTOCOL *HttpService;
  UINTN ServiceAllocations;  // the driver's blocks while only its service exists
};
extern Rig gRig;

struct CheckCase {
  const CHAR8 *Name;
  VOID (*Run)(Verdict &V);
  BOOLEAN Exchange;  // an exchange through an HTTP child, which must leave nothing behind
};

const CheckCase *CheckCases(UINTN *Count);

// cases_lifecycle.cpp: the driver as firmware loads, connects, disconnects and unloads it.
VOID LoadAndConnect(Verdict &V);
VOID DisconnectAndUnload(Verdict &V);
// cases_exchanges.cpp: plain HTTP over IPv4 address literals.
VOID GetWithContentLength(Verdict &V);
VOID ChunkedBodyCutAtFraming(Verdict &V);
VOID ThreePipelinedRequests(Verdict &V);
VOID HeadThen204(Verdict &V);
VOID KeepAliveReuse(Verdict &V);
VOID PeerCloseThenNewConnection(Verdict &V);
// cases_failures.cpp: what goes wrong on the way.
VOID RefusedConnect(Verdict &V);
VOID IoTimeoutOnTheFirmwareTimer(Verdict &V);
VOID CancelOfAPostedBodyReceive(Verdict &V);
// cases_names.cpp: host names through DNS4 and DNS6.
VOID NameThroughDns4(Verdict &V);
VOID NameThroughDns6(Verdict &V);
// cases_https.cpp: a TLS child over scripted records.
VOID HttpsWithReuse(Verdict &V);
// cases_fetch.cpp: QuilvaneFetch.efi, started by the check, writes to the check's volume.
VOID FetchToTheVolume(Verdict &V);

// --- helpers of the exchange cases ---

// A child of the driver's service, configured for one address family.
BOOLEAN OpenChild(Verdict &V, HttpCaller *Caller, BOOLEAN Ipv6);
VOID CloseChild(Verdict &V, HttpCaller *Caller);
// Sends one request and waits for its transmission to complete.
BOOLEAN SendRequest(Verdict &V, HttpCaller &Caller, CallerToken *T, EFI_HTTP_METHOD Method,
                    const CHAR8 *Url, const CHAR8 *Host);
// Reads one response whole and checks its status code and body.
VOID ExpectResponse(Verdict &V, HttpCaller &Caller, UINTN PieceSize, EFI_HTTP_STATUS_CODE Code,
                    const CHAR8 *Body);
// Every byte the driver sent on the Index-th connection of the case.
VOID ExpectSent(Verdict &V, UINTN Index, const CHAR8 *Want, UINTN WantLength);
VOID ExpectSent(Verdict &V, UINTN Index, const CHAR8 *Want);

}  // namespace check
