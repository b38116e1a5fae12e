// Plain HTTP exchanges over IPv4 address literals: the bytes on the wire both ways, framing
// cut at awkward places, pipelining and connection reuse.
#include "firmware/check/cases.h"
#include "firmware/check/scripted_tcp.h"

namespace check {

namespace {

// Goes into the Host field as it stands. The URLs name the peer by address literal, so the
// expected bytes show that the field comes from the caller and not from the URL.
constexpr CHAR8 kHost[] = "boot.example";

}  // namespace

// One exchange, checked on both sides: what the caller gets back, then what the peer received and
// where the connection went.
VOID GetWithContentLength(Verdict &V) {
  static constexpr Step kPeer[] = {
      AwaitRequest(),
      Segment("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nServer: scripted\r\n\r\nhello world"),
      End()};
  const ConnectPlan Plans[] = {{kPeer}};
  PlanConnections(Plans, 1);
  HttpCaller Caller;
  if (OpenChild(V, &Caller, FALSE)) {
    CallerToken T;
    if (SendRequest(V, Caller, &T, HttpMethodGet, "http://192.0.2.1:8080/boot.img", kHost)) {
      Fetched F;
      // Pieces of 4 bytes split the 11-byte body into "hell", "o wo" and "rld". The first piece is
      // not among the body calls counted below.
      Caller.Fetch(&F, 4);
      V.Status("Response", F.Returned, EFI_SUCCESS);
      V.Status("response token", F.Status, EFI_SUCCESS);
      // The code is compared as the UEFI enumerator, which is not the number 200.
      V.Count("status code", F.Code, HTTP_STATUS_200_OK);
      // Content-Length and Server; the status line is not a header field.
      V.Count("header fields", F.HeaderCount, 2);
      // The text is 18 bytes long: 14 for the name, 2 for the colon and space, 2 for the digits.
      V.Same("first field", F.FirstHeader, TextLength(F.FirstHeader), "Content-Length: 11", 18);
      V.Same("body", F.Body, "hello world");
      V.Count("body calls", F.BodyCalls, 3);  // "o wo", "rld", then the end
      ReleaseFetched(&F);
    }
  }
  // Stands outside the condition, so it also runs when OpenChild has failed.
  CloseChild(V, &Caller);
  // The request line carries the path alone, though the URL was absolute, and the URL's port does
  // not get into the Host field.
  ExpectSent(V, 0, "GET /boot.img HTTP/1.1\r\nHost: boot.example\r\n\r\n");
  Connection *Peer = ConnectionAt(0);
  // There is no record to look at if the driver never connected.
  if (Peer != nullptr) {
    V.Count("remote port", Peer->RemotePort, 8080);
    // The address is compared as four raw bytes, with 192 as c0. The length is given because the
    // second byte is zero and would end a string.
    V.Same("remote address", Peer->RemoteAddress, 4, "\xc0\x00\x02\x01", 4);
  }
}

// Two requests are answered by a chunked response and a plain one. The chunks are 5 bytes,
// "hello", and 6 bytes, " world" with its leading space; the second size line also has an
// extension, x=y. With its framing the body comes to 30 bytes, which fits in one 64-byte piece.
VOID ChunkedBodyCutAtFraming(Verdict &V) {
  // Every cut falls on a byte of the chunk framing; the next response follows the last chunk
  // in the same segment.
  static constexpr Step kPeer[] = {
      AwaitRequest(),
      AwaitRequest(),
      Segment("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5"),
      Segment("\r"),
      Segment("\nhello\r"),
      Segment("\n6;x=y\r\n world\r"),
      Segment("\n0\r\n"),
      Segment("\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nZ"),
      End()};
  const ConnectPlan Plans[] = {{kPeer}};
  PlanConnections(Plans, 1);
  HttpCaller Caller;
  if (OpenChild(V, &Caller, FALSE)) {
    // Each token stays the driver's until the response that answers it is read.
    CallerToken First, Second;
    if (SendRequest(V, Caller, &First, HttpMethodGet, "http://192.0.2.1/chunked", kHost) &&
        SendRequest(V, Caller, &Second, HttpMethodGet, "http://192.0.2.1/next", kHost)) {
      // The body reaches the caller as it was sent, framing and all.
      ExpectResponse(V, Caller, 64, HTTP_STATUS_200_OK,
                     "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n");
      // The start of this response came in the segment that ended the chunked body. It is found
      // only if the driver stops exactly at the final empty line and keeps the rest.
      ExpectResponse(V, Caller, 64, HTTP_STATUS_200_OK, "Z");
    }
  }
  CloseChild(V, &Caller);
  ExpectSent(V, 0,
             "GET /chunked HTTP/1.1\r\nHost: boot.example\r\n\r\n"
             "GET /next HTTP/1.1\r\nHost: boot.example\r\n\r\n");
}

VOID ThreePipelinedRequests(Verdict &V) {
  // The peer stays silent until it has all three requests, so a driver that held the second back
  // until the first was answered would get no response at all. The first segment ends inside the
  // second response's field name, at "Content-", which makes the driver join header text left over
  // from one response with the next segment.
  static constexpr Step kPeer[] = {
      AwaitRequest(),
      AwaitRequest(),
      AwaitRequest(),
      Segment("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\noneHTTP/1.1 200 OK\r\nContent-"),
      Segment("Length: 3\r\n\r\ntwoHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthree"),
      End()};
  const ConnectPlan Plans[] = {{kPeer}};
  PlanConnections(Plans, 1);
  HttpCaller Caller;
  if (OpenChild(V, &Caller, FALSE)) {
    // All three go out before any response is asked for.
    CallerToken A, B, C;
    const CHAR8 *Urls[] = {"http://192.0.2.1/a", "http://192.0.2.1/b", "http://192.0.2.1/c"};
    CallerToken *Tokens[] = {&A, &B, &C};
    BOOLEAN Sent = TRUE;
    for (UINTN I = 0; I < 3 && Sent; I++) {
      // Calls Request directly because SendRequest waits for each transmission, and then nothing
      // would ever be queued behind another. The first failure ends the loop through Sent.
      Sent = V.True("a token event",
                    Caller.PrepareRequest(Tokens[I], HttpMethodGet, Urls[I], kHost)) &&
             V.Status("Request", Caller.Http()->Request(Caller.Http(), &Tokens[I]->Token),
                      EFI_SUCCESS);
    }
    for (UINTN I = 0; I < 3 && Sent; I++) {
      Sent = V.True("transmission completed", Caller.Wait(Tokens[I])) &&
             V.Status("request token", Tokens[I]->Token.Status, EFI_SUCCESS);
    }
    // Runs for all three tokens even if sending stopped early.
    for (CallerToken *T : Tokens) Caller.Forget(T);
    if (Sent) {
      // Responses come in the order of the requests, so each body shows that the boundaries
      // between them were found.
      ExpectResponse(V, Caller, 16, HTTP_STATUS_200_OK, "one");
      ExpectResponse(V, Caller, 16, HTTP_STATUS_200_OK, "two");
      ExpectResponse(V, Caller, 16, HTTP_STATUS_200_OK, "three");
    }
  }
  CloseChild(V, &Caller);
  // The two queued behind the first transmission go out in origin-form, as the first does.
  ExpectSent(V, 0,
             "GET /a HTTP/1.1\r\nHost: boot.example\r\n\r\n"
             "GET /b HTTP/1.1\r\nHost: boot.example\r\n\r\n"
             "GET /c HTTP/1.1\r\nHost: boot.example\r\n\r\n");
  V.Count("connections", ConnectionsMade(), 1);
}

// The Content-Length of 1000 in the first answer announces bytes that never come. The response
// alone does not reveal this; the driver has to match it to the HEAD request that it answers.
VOID HeadThen204(Verdict &V) {
  // Neither the HEAD's answer nor the 204 has a body, whatever its fields say: the next
  // response begins right after each header block.
  static constexpr Step kPeer[] = {AwaitRequest(), AwaitRequest(), AwaitRequest(),
                                   Segment("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"
                                           "HTTP/1.1 204 No Content\r\n\r\n"
                                           "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
                                   End()};
  const ConnectPlan Plans[] = {{kPeer}};
  PlanConnections(Plans, 1);
  HttpCaller Caller;
  if (OpenChild(V, &Caller, FALSE)) {
    CallerToken Head, Nothing, After;
    if (SendRequest(V, Caller, &Head, HttpMethodHead, "http://192.0.2.1/image", kHost) &&
        SendRequest(V, Caller, &Nothing, HttpMethodGet, "http://192.0.2.1/nothing", kHost) &&
        SendRequest(V, Caller, &After, HttpMethodGet, "http://192.0.2.1/after", kHost)) {
      // Waiting for a body here would swallow the 204 and the last response as if they were part
      // of the 1000 bytes.
      ExpectResponse(V, Caller, 64, HTTP_STATUS_200_OK, "");
      ExpectResponse(V, Caller, 64, HTTP_STATUS_204_NO_CONTENT, "");
      ExpectResponse(V, Caller, 64, HTTP_STATUS_200_OK, "ok");
    }
  }
  CloseChild(V, &Caller);
  ExpectSent(V, 0,
             "HEAD /image HTTP/1.1\r\nHost: boot.example\r\n\r\n"
             "GET /nothing HTTP/1.1\r\nHost: boot.example\r\n\r\n"
             "GET /after HTTP/1.1\r\nHost: boot.example\r\n\r\n");
}

VOID KeepAliveReuse(Verdict &V) {
  static constexpr Step kPeer[] = {
      AwaitRequest(),
      Segment("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nfirst"),
      AwaitRequest(), Segment("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"), End()};
  const ConnectPlan Plans[] = {{kPeer}};
  PlanConnections(Plans, 1);
  HttpCaller Caller;
  if (OpenChild(V, &Caller, FALSE)) {
    CallerToken T;
    if (SendRequest(V, Caller, &T, HttpMethodGet, "http://192.0.2.1/first", kHost)) {
      ExpectResponse(V, Caller, 64, HTTP_STATUS_200_OK, "first");
    }
    // Port 80 is spelled out here and left to the default in the first URL. Both mean the same
    // endpoint, so the connection must be reused. The token can serve again because its first
    // response has been read.
    if (SendRequest(V, Caller, &T, HttpMethodGet, "http://192.0.2.1:80/second", kHost)) {
      ExpectResponse(V, Caller, 64, HTTP_STATUS_200_OK, "second");
    }
  }
  CloseChild(V, &Caller);
  // Both requests on connection 0 and a count of 1 together show the reuse; the count alone would
  // not show what was sent.
  V.Count("connections", ConnectionsMade(), 1);
  ExpectSent(V, 0,
             "GET /first HTTP/1.1\r\nHost: boot.example\r\n\r\n"
             "GET /second HTTP/1.1\r\nHost: boot.example\r\n\r\n");
}

VOID PeerCloseThenNewConnection(Verdict &V) {
  // The first peer closes after its answer, the second resets after its own: each time the
  // next request finds the connection gone and makes a new one.
  static constexpr Step kFirst[] = {
      AwaitRequest(), Segment("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"), Fin(), End()};
  static constexpr Step kSecond[] = {AwaitRequest(),
                                     Segment("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"),
                                     Reset(), End()};
  static constexpr Step kThird[] = {
      AwaitRequest(), Segment("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthird"), End()};
  // Plans are used in the order the connections are made, so the script for the n-th connection
  // answers the n-th request.
  const ConnectPlan Plans[] = {{kFirst}, {kSecond}, {kThird}};
  PlanConnections(Plans, 3);
  HttpCaller Caller;
  if (OpenChild(V, &Caller, FALSE)) {
    CallerToken T;
    const CHAR8 *Urls[] = {"http://192.0.2.1/first", "http://192.0.2.1/second",
                           "http://192.0.2.1/third"};
    const CHAR8 *Bodies[] = {"first", "second", "third"};
    // One token serves all three rounds, each response being read before the next request is made.
    for (UINTN I = 0; I < 3; I++) {
      if (SendRequest(V, Caller, &T, HttpMethodGet, Urls[I], kHost)) {
        ExpectResponse(V, Caller, 64, HTTP_STATUS_200_OK, Bodies[I]);
      }
    }
  }
  CloseChild(V, &Caller);
  V.Count("connections", ConnectionsMade(), 3);
  // One request on each connection shows that none was sent on a connection the peer had already
  // ended, or sent twice.
  ExpectSent(V, 0, "GET /first HTTP/1.1\r\nHost: boot.example\r\n\r\n");
  ExpectSent(V, 1, "GET /second HTTP/1.1\r\nHost: boot.example\r\n\r\n");
  ExpectSent(V, 2, "GET /third HTTP/1.1\r\nHost: boot.example\r\n\r\n");
  // Looks at the first connection, which the peer ended with a FIN: the driver's own side must be
  // closed too, and either a FIN or a reset counts.
  Connection *Closed = ConnectionAt(0);
  V.True("the driver closed the connection the peer ended",
         Closed != nullptr && (Closed->DriverFin || Closed->DriverReset));
}

}  // namespace check
