// What goes wrong on the way: a refused connect, a server that stops answering (timed on the
// firmware's own timer), and a caller that gives up on a body receive.
#include "firmware/check/cases.h"
#include "firmware/check/platform_settings.h"
#include "firmware/check/scripted_tcp.h"

namespace check {

namespace {

// Host value handed to the requests apart from the URL, which names an address here; the Host
// header expected on the wire carries this name, not that address.
constexpr CHAR8 kHost[] = "boot.example";
// The time-out case derives both of its bounds from this: 300 - 50 = 250 ms at the least and 300 *
// 5 = 1500 ms at the most.
constexpr UINT32 kShortIoTimeout = 300;  // ms

}  // namespace

VOID RefusedConnect(Verdict &V) {
  static constexpr Step kPeer[] = {
      AwaitRequest(), Segment("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nup"), End()};
  // Plans are used in order: the null script refuses the first connect, and the second connect
  // meets kPeer.
  const ConnectPlan Plans[] = {{nullptr}, {kPeer}};
  PlanConnections(Plans, 2);
  HttpCaller Caller;
  if (OpenChild(V, &Caller, FALSE)) {
    CallerToken Refused;
    if (V.True("a token event",
               Caller.PrepareRequest(&Refused, HttpMethodGet, "http://192.0.2.1:81/", kHost))) {
      V.Status("Request", Caller.Http()->Request(Caller.Http(), &Refused.Token),
               EFI_CONNECTION_REFUSED);
      // The refusal comes back as Request's own return value, so the caller has no completion to
      // wait for.
      V.True("a refused request's token is never signalled", !Refused.Done);
      Caller.Forget(&Refused);
    }
    V.Count("connect attempts", ConnectAttempts(), 1);
    // The child goes on: the next request connects anew.
    CallerToken T;
    if (SendRequest(V, Caller, &T, HttpMethodGet, "http://192.0.2.1:81/again", kHost)) {
      ExpectResponse(V, Caller, 64, HTTP_STATUS_200_OK, "up");
    }
  }
  CloseChild(V, &Caller);
  // The refused attempt is not counted as a connection, so index 0 below is the connection that
  // carried /again.
  V.Count("connections", ConnectionsMade(), 1);
  ExpectSent(V, 0, "GET /again HTTP/1.1\r\nHost: boot.example\r\n\r\n");
}

VOID IoTimeoutOnTheFirmwareTimer(Verdict &V) {
  // The status line comes, the rest never does.
  static constexpr Step kPeer[] = {AwaitRequest(), Segment("HTTP/1.1 200 OK\r\n"), End()};
  const ConnectPlan Plans[] = {{kPeer}};
  PlanConnections(Plans, 1);
  // Set before the child is opened. No path returns early from here on, so ResetSettings at the
  // end runs whichever check fails.
  SetSetting(IoTimeoutSetting, kShortIoTimeout);
  EFI_EVENT Lower = nullptr;
  EFI_EVENT Upper = nullptr;
  HttpCaller Caller;
  if (V.Status("timer", gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Lower),
               EFI_SUCCESS) &&
      V.Status("timer", gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Upper),
               EFI_SUCCESS) &&
      OpenChild(V, &Caller, FALSE)) {
    CallerToken T;
    if (SendRequest(V, Caller, &T, HttpMethodGet, "http://192.0.2.1/slow", kHost)) {
      // Armed only once the request is sent, so sending it does not count towards the bounds.
      // Lower fires after 250 ms, or 2,500,000 units of 100 ns; the 50 ms are slack below the 300
      // ms time-out.
      gBS->SetTimer(Lower, TimerRelative, Milliseconds(kShortIoTimeout - 50));
      gBS->SetTimer(Upper, TimerRelative, Milliseconds(kShortIoTimeout * 5));
      Fetched F;
      Caller.Fetch(&F, 64);
      V.Status("Response", F.Returned, EFI_TIMEOUT);
      V.Status("response token", F.Status, EFI_TIMEOUT);
      // The events have no notify function, so CheckEvent can poll them: success means that the
      // timer has fired, not ready that it has not. Together the two checks place the end of the
      // wait between about 250 and 1500 ms.
      V.Status("not before the time-out", gBS->CheckEvent(Lower), EFI_SUCCESS);
      V.Status("soon after the time-out", gBS->CheckEvent(Upper), EFI_NOT_READY);
      ReleaseFetched(&F);
    }
  }
  CloseChild(V, &Caller);
  // The && chain stops at the first failure, so either event may not exist; both start as null to
  // tell that case apart.
  if (Lower != nullptr) gBS->CloseEvent(Lower);
  if (Upper != nullptr) gBS->CloseEvent(Upper);
  ResetSettings();
  ExpectSent(V, 0, "GET /slow HTTP/1.1\r\nHost: boot.example\r\n\r\n");
}

// The header call takes "abcd", the first half of the 8-byte body. The next receive then finds
// nothing to take while the peer stalls, and is cancelled in that state. A third receive must
// still get "efgh", which shows that the cancel cost neither the connection nor any body bytes.
VOID CancelOfAPostedBodyReceive(Verdict &V) {
  static constexpr Step kPeer[] = {AwaitRequest(),
                                   Segment("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nabcd"),
                                   Stall(200), Segment("efgh"), End()};
  const ConnectPlan Plans[] = {{kPeer}};
  PlanConnections(Plans, 1);
  HttpCaller Caller;
  if (OpenChild(V, &Caller, FALSE)) {
    CallerToken T;
    CallerToken Head;
    if (SendRequest(V, Caller, &T, HttpMethodGet, "http://192.0.2.1/stalls", kHost) &&
        V.True("a token event", Caller.PrepareResponse(&Head, TRUE, 4))) {
      V.Status("header call", Caller.Http()->Response(Caller.Http(), &Head.Token), EFI_SUCCESS);
      V.True("header call done", Caller.Wait(&Head));
      V.Same("first body bytes", Head.Body, Head.Message.BodyLength, "abcd", 4);
      // The header array came from the driver and is the caller's to free; this is done before the
      // token is given up.
      FreeHeaders(&Head.Message);
      Caller.Forget(&Head);

      CallerToken Piece;
      if (V.True("a token event", Caller.PrepareResponse(&Piece, FALSE, 4))) {
        V.Status("body call", Caller.Http()->Response(Caller.Http(), &Piece.Token), EFI_SUCCESS);
        // This holds only because of the peer's Stall step: with "efgh" already there, the receive
        // could complete at once and leave nothing to cancel.
        V.True("its receive waits for the server", !Piece.Done);
        V.Status("Cancel", Caller.Http()->Cancel(Caller.Http(), &Piece.Token), EFI_SUCCESS);
        V.True("the cancelled token completes", Caller.Wait(&Piece));
        V.Status("cancelled token", Piece.Token.Status, EFI_ABORTED);
        // The token completed with the first Cancel and is no longer queued, so a second one finds
        // nothing.
        V.Status("Cancel again", Caller.Http()->Cancel(Caller.Http(), &Piece.Token), EFI_NOT_FOUND);
        Caller.Forget(&Piece);
      }
      // The body goes on with the next call.
      CallerToken Rest;
      if (V.True("a token event", Caller.PrepareResponse(&Rest, FALSE, 4))) {
        V.Status("next body call", Caller.Http()->Response(Caller.Http(), &Rest.Token),
                 EFI_SUCCESS);
        V.True("the rest arrives", Caller.Wait(&Rest));
        V.Same("the rest", Rest.Body, Rest.Message.BodyLength, "efgh", 4);
        Caller.Forget(&Rest);
      }
    }
  }
  CloseChild(V, &Caller);
  ExpectSent(V, 0, "GET /stalls HTTP/1.1\r\nHost: boot.example\r\n\r\n");
}

}  // namespace check
