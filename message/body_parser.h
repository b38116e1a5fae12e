// The body of a response, framed as HTTP/1.1 orders it: no body (HEAD, 1xx, 204, 304), chunked
// when chunked is the final transfer coding, to the close for any other transfer coding, by
// "Content-Length", or else to the close. The parser finds the framing's end, hands body bytes
// to a callback as pointers into the run it is fed (it keeps no buffer), and reports where the
// body ended so that the bytes behind it can be kept for the next response. Runs may be split
// anywhere, down to one byte per call.
#pragma once

#include "platform/uefi.h"

enum BodyEvent : UINT32 {
  BodyEventData = 0,      // Data, Length: a run of body bytes
  BodyEventComplete = 1,  // Data: the first byte after the body; Length 0
};

typedef EFI_STATUS (*BodyCallback)(BodyEvent EventType, const CHAR8 *Data, UINT64 Length,
                                   VOID *Context);

enum BodyState : UINT32 {
  BodyStateStart,
  BodyStateIdentity,
  BodyStateChunkSizeStart,
  BodyStateChunkSize,
  BodyStateChunkSizeBlank,  // blanks after the size, before ";" or CR
  BodyStateChunkSizeLf,
  BodyStateChunkExtension,
  BodyStateChunkData,
  BodyStateChunkDataCr,
  BodyStateChunkDataLf,
  BodyStateTrailerLine,
  BodyStateTrailerStart,
  BodyStateFinalLf,
  BodyStateComplete,
  BodyStateError
};

// Made by CreateMessageParser from zeroed pool; its owner frees it with FreePool.
typedef struct MessageParser {
  BOOLEAN NoBody;
  BOOLEAN Chunked;
  UINT64 ContentLength;   // plain bodies: the field's value, or the first run's length
  BodyCallback Callback;  // null when nothing will be delivered
  VOID *CallbackContext;
  UINT64 DeliveredLength;  // plain body bytes delivered so far
  BodyState State;
  UINT64 ChunkSize;
  UINT64 ChunkDelivered;
  BOOLEAN UntilClose;      // no length: every byte up to the connection's close is body
  BOOLEAN EndsConnection;  // the connection takes no further request after this response
} MessageParser;

// The parser of one response body. Complete at once (and never calling back) for HEAD, for
// 1xx, 204 and 304, and for a "Content-Length" of 0. A "Content-Length" that is no decimal
// number, overflows, or disagrees with another one is a framing error: EFI_PROTOCOL_ERROR, no
// parser (identical repeats are one value; with a "Transfer-Encoding" it is not read at all).
EFI_STATUS CreateMessageParser(EFI_HTTP_METHOD Method, EFI_HTTP_STATUS_CODE StatusCode,
                               UINTN HeaderCount, EFI_HTTP_HEADER *Headers, BodyCallback Callback,
                               VOID *Context, MessageParser **Parser);
// The connection closed: a body that runs to the close is complete (TRUE); any other one was
// cut short (FALSE) and the parser is left as it was.
BOOLEAN EndBodyAtClose(MessageParser *Parser);
// Consumes a run of body bytes. EFI_ABORTED once the framing is malformed (a chunk-size line
// without a hex digit, or with any other byte than blanks or an extension after its digits, a
// size past 64 bits, a line not ended by CR LF); a callback's failure is returned as it is;
// bytes after the body's end are left alone.
EFI_STATUS FeedBodyParser(MessageParser *Parser, UINT64 Length, const CHAR8 *Data);
BOOLEAN IsBodyComplete(const MessageParser *Parser);
