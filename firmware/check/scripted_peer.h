// The far end of a scripted connection: what it sends and when, and every byte it was sent.
//
//   constexpr Step kScript[] = {AwaitRequest(),          // one whole request from the driver
//                               Segment("HTTP/1.1 200 "), // then these bytes as one segment,
//                               Segment("OK\r\n..."),     //   and these as the next
//                               Stall(20),                // 20 ms on the firmware's timer
//                               Fin(), End()};            // then the peer closes
//
// Steps run in order, each waiting for the one before it. A segment reaches the driver only
// through a receive it has posted, one segment (or the part of it the receive has room for)
// per receive: segment boundaries are exactly the pieces the driver sees. Fin and Reset take
// effect once every byte before them was delivered. A script that reaches End stays open and
// silent.
#pragma once

#include "firmware/check/check.h"

namespace check {

enum StepKind : UINT8 {
  StepEnd,
  StepAwaitRequest,  // one more complete request: a head to its blank line and its
                     // Content-Length of body bytes
  StepAwaitBytes,    // Length more bytes from the driver
  StepSegment,       // Length bytes at Bytes, as one segment
  StepStall,         // Length milliseconds on a firmware timer
  StepFin,
  StepReset,
};

struct Step {
  StepKind Kind;
  const CHAR8 *Bytes;
  UINT32 Length;
};

template <UINTN N>
constexpr Step Segment(const CHAR8 (&Text)[N]) {
  return {StepSegment, Text, static_cast<UINT32>(N - 1)};
}
constexpr Step AwaitRequest() { return {StepAwaitRequest, nullptr, 0}; }
constexpr Step AwaitBytes(UINT32 Count) { return {StepAwaitBytes, nullptr, Count}; }
constexpr Step Stall(UINT32 Milliseconds) { return {StepStall, nullptr, Milliseconds}; }
constexpr Step Fin() { return {StepFin, nullptr, 0}; }
constexpr Step Reset() { return {StepReset, nullptr, 0}; }
constexpr Step End() { return {StepEnd, nullptr, 0}; }

// What the next connect attempt meets: a peer that runs Script, or a refusal (Script NULL).
struct ConnectPlan {
  const Step *Script;
};

struct Connection {
  BOOLEAN IsIpv6;
  UINT8 RemoteAddress[16];  // 4 bytes used for IPv4
  UINT16 RemotePort;
  Bytes Sent;      // every byte the driver sent, in order
  UINTN Consumed;  // bytes of Sent that Await steps have used up
  const Step *Script;
  UINTN Next;           // the step under way
  UINTN SegmentOffset;  // bytes of the current segment already delivered
  BOOLEAN Fin;          // the peer closed its side
  BOOLEAN Reset;        // the peer reset the connection
  BOOLEAN DriverFin;    // the driver closed gracefully
  BOOLEAN DriverReset;  // the driver aborted the connection
  BOOLEAN Attached;     // a TCP child still has it
  EFI_EVENT StallTimer;
  BOOLEAN StallArmed;
  BOOLEAN StallOver;  // set by the stall timer's notify function
};

// Runs the steps at the head of the script that can run now.
VOID RunScript(Connection *Peer);
// The segment bytes due now (none while a step before them waits), or Length 0.
Span DueSegment(const Connection *Peer);
// Length bytes of the due segment have reached the driver.
VOID ConsumeSegment(Connection *Peer, UINTN Length);
BOOLEAN ScriptDone(const Connection *Peer);
VOID ReleasePeer(Connection *Peer);

}  // namespace check
