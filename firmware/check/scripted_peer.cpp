/*
 * Plays a peer's script step by step against the bytes the driver has sent. RunScript passes every
 * step that can finish now and stops at a segment, whose bytes leave through DueSegment and
 * ConsumeSegment. It does not wait, so it has to be called again after Sent grows or the stall
 * timer fires.
 */
#include "firmware/check/scripted_peer.h"

namespace check {

namespace {

CHAR8 Lower(CHAR8 C) { return (C >= 'A' && C <= 'Z') ? static_cast<CHAR8>(C - 'A' + 'a') : C; }

// Prefix must be lower case, since only Text is folded.
BOOLEAN StartsWithNoCase(const CHAR8 *Text, UINTN Length, const CHAR8 *Prefix) {
  UINTN PrefixLength = TextLength(Prefix);
  if (Length < PrefixLength) return FALSE;
  for (UINTN I = 0; I < PrefixLength; I++) {
    if (Lower(Text[I]) != Prefix[I]) return FALSE;
  }
  return TRUE;
}

// One past the end of the whole request that starts at From, or 0 while it is not all there.
UINTN RequestEnd(const Bytes &Sent, UINTN From) {
  const CHAR8 *Text = reinterpret_cast<const CHAR8 *>(Sent.Data);
  UINTN Blank = From;
  while (Blank + 4 <= Sent.Length && !SameBytes(Text + Blank, "\r\n\r\n", 4)) Blank++;
  if (Blank + 4 > Sent.Length) return 0;
  // Only the head is searched, so body bytes cannot pass for a header. With Content-Length: 12 and
  // the blank line found at 50, the request ends at 50 + 4 + 12 = 66.
  UINT64 BodyLength = 0;
  for (UINTN Line = From; Line < Blank;) {
    UINTN Eol = Line;
    while (Eol < Blank && !SameBytes(Text + Eol, "\r\n", 2)) Eol++;
    if (StartsWithNoCase(Text + Line, Eol - Line, "content-length:")) {
      BodyLength = 0;
      for (UINTN I = Line + 15; I < Eol; I++) {
        if (Text[I] >= '0' && Text[I] <= '9') BodyLength = BodyLength * 10 + (Text[I] - '0');
      }
    }
    Line = Eol + 2;
  }
  UINT64 End = Blank + 4 + BodyLength;
  return End <= Sent.Length ? static_cast<UINTN>(End) : 0;
}

}  // namespace

VOID RunScript(Connection *Peer) {
  if (Peer->Script == nullptr) return;
  while (!Peer->Reset) {
    const Step &S = Peer->Script[Peer->Next];
    switch (S.Kind) {
      case StepEnd:
      case StepSegment:  // delivered through a receive
        return;
      case StepAwaitRequest: {
        UINTN End = RequestEnd(Peer->Sent, Peer->Consumed);
        if (End == 0) return;
        Peer->Consumed = End;
        break;
      }
      case StepAwaitBytes:
        // Consumed never passes Sent.Length, so the subtraction cannot wrap.
        if (Peer->Sent.Length - Peer->Consumed < S.Length) return;
        Peer->Consumed += S.Length;
        break;
      case StepStall:
        // Armed once per stall; if SetTimer fails the step stays unarmed and the next run tries
        // again.
        if (!Peer->StallArmed) {
          Peer->StallOver = FALSE;
          if (EFI_ERROR(gBS->SetTimer(Peer->StallTimer, TimerRelative, Milliseconds(S.Length)))) {
            return;
          }
          Peer->StallArmed = TRUE;
        }
        if (!Peer->StallOver) return;
        Peer->StallArmed = FALSE;
        break;
      case StepFin:
        Peer->Fin = TRUE;
        break;
      case StepReset:
        Peer->Reset = TRUE;
        break;
    }
    Peer->Next++;
  }
}

Span DueSegment(const Connection *Peer) {
  if (Peer->Script == nullptr || Peer->Reset) return {nullptr, 0};
  const Step &S = Peer->Script[Peer->Next];
  if (S.Kind != StepSegment) return {nullptr, 0};
  return {S.Bytes + Peer->SegmentOffset, S.Length - Peer->SegmentOffset};
}

// Length must not exceed what DueSegment gave. A 10-byte segment taken as 4 and then 6 moves the
// script on at the second call.
VOID ConsumeSegment(Connection *Peer, UINTN Length) {
  Peer->SegmentOffset += Length;
  if (Peer->SegmentOffset == Peer->Script[Peer->Next].Length) {
    Peer->SegmentOffset = 0;
    Peer->Next++;
  }
  RunScript(Peer);
}

BOOLEAN ScriptDone(const Connection *Peer) {
  return Peer->Script == nullptr || Peer->Script[Peer->Next].Kind == StepEnd;
}

VOID ReleasePeer(Connection *Peer) {
  // Closed before the record is cleared, since the timer's notify function writes to StallOver in
  // it.
  if (Peer->StallTimer != nullptr) gBS->CloseEvent(Peer->StallTimer);
  Release(&Peer->Sent);
  ZeroBytes(Peer, sizeof(*Peer));
}

}  // namespace check
