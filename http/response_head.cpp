// The head of a response: what is left of the previous body is dropped, header blocks are read
// until the final status line (interim responses passed by), the response is paired with its
// request, its header fields are parsed and its body parser is made.
#include "common/globals.h"
#include "common/http_instance.h"
#include "common/memory.h"
#include "common/platform_hooks.h"
#include "common/token_envelope.h"
#include "http/http_operations.h"
#include "http/response_call.h"
#include "message/body_parser.h"
#include "message/header_block.h"
#include "message/header_fields.h"
#include "message/status_code.h"
#include "tls/tls_session.h"
#include "transport/http_transport.h"

namespace {

constexpr UINT64 kAllOnes = ~static_cast<UINT64>(0);
constexpr UINTN kStatusNumberOffset = 9;  // after "HTTP/1.1" and one space

// One piece of whatever the connection delivers next, waited for on the instance's
// TimeoutTimer. The piece is *Owned (HTTPS) or lives in the header receive buffer (plain HTTP).
EFI_STATUS ReceivePiece(HttpInstance *Instance, CHAR8 **Piece, UINT32 *Length, VOID **Owned) {
  *Owned = nullptr;
  if (!Instance->IsHttps) {
    return ReceiveHeaderPiece(Instance, Instance->TimeoutTimer, Piece, Length);
  }
  EFI_TLS_FRAGMENT_DATA Record = {0, nullptr};
  EFI_STATUS Status = ReadHttpsRecord(Instance, &Record, Instance->TimeoutTimer);
  *Owned = Record.FragmentBuffer;
  *Piece = static_cast<CHAR8 *>(Record.FragmentBuffer);
  *Length = Record.FragmentLength;
  return Status;
}

// The same, each piece bounded by an I/O time-out of its own.
EFI_STATUS ReceiveRawPiece(HttpInstance *Instance, CHAR8 **Piece, UINT32 *Length, VOID **Owned) {
  return WithinIoTimeout(Instance, [&] { return ReceivePiece(Instance, Piece, Length, Owned); });
}

// The caller asks for the next response before the body of this one was read to its end: the
// rest of it is read through its parser and dropped, so that the new response never starts
// with old body bytes. Bytes after the body's end are left in the cache as the next message.
EFI_STATUS DropUnreadBody(HttpInstance *Instance, TokenEnvelope *Envelope) {
  if (Instance->BodyParser == nullptr) {
    // The body is complete; what is cached before NextMessage is old body.
    if (Instance->CacheBuffer != nullptr && Instance->NextMessage == nullptr) {
      ReleaseCache(Instance);
    }
    return EFI_SUCCESS;
  }
  // Every cached byte went through the parser already: all of it is old body.
  ReleaseCache(Instance);

  while (Instance->BodyParser != nullptr) {
    CHAR8 *Piece = nullptr;
    UINT32 Length = 0;
    VOID *Owned = nullptr;
    EFI_STATUS Status = ReceiveRawPiece(Instance, &Piece, &Length, &Owned);
    if (!EFI_ERROR(Status) && Length != 0) {
      Instance->NextMessage = nullptr;
      Status = FeedResponseBody(Instance, Envelope, Piece, Length);
    }
    if (EFI_ERROR(Status)) {
      FreePool(Owned);
      ReleaseBodyParser(Instance);  // a parser that failed would fail every later call
      return Status;
    }
    if (Length != 0 && IsBodyComplete(Instance->BodyParser)) {
      ReleaseBodyParser(Instance);
      if (Instance->NextMessage != nullptr) {
        const UINTN Rest = Length - static_cast<UINTN>(Instance->NextMessage - Piece);
        Status = CacheBytes(Instance, Instance->NextMessage, Rest);
        Instance->NextMessage = Instance->CacheBuffer;
      }
    }
    FreePool(Owned);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

// The header block read so far: Length bytes in the call's HeaderBuffer, which has room for
// Capacity (a NUL after the last byte included), judged up to Scan.Scanned.
struct HeaderBlock {
  UINTN Length;
  UINTN Capacity;
  HeaderBlockScan Scan;
};

// Appends a piece. The buffer grows by doubling, so a block that comes in many small pieces is
// copied a few times in all rather than once per piece.
EFI_STATUS AppendToHeaderBlock(ServeCall *Call, HeaderBlock *Block, const CHAR8 *Bytes,
                               UINTN Length) {
  const UINTN Needed = Block->Length + Length + 1;
  if (Needed > Block->Capacity) {
    UINTN Capacity = Block->Capacity != 0 ? Block->Capacity : kHeaderPieceSize;
    while (Capacity < Needed) Capacity *= 2;
    CHAR8 *Grown = static_cast<CHAR8 *>(AllocatePool(Capacity));
    if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
    if (Block->Length != 0) CopyMem(Grown, Call->HeaderBuffer, Block->Length);
    FreePool(Call->HeaderBuffer);
    Call->HeaderBuffer = Grown;
    Block->Capacity = Capacity;
  }
  if (Length != 0) CopyMem(Call->HeaderBuffer + Block->Length, Bytes, Length);
  Block->Length += Length;
  Call->HeaderBuffer[Block->Length] = 0;
  return EFI_SUCCESS;
}

// The start of this response came in with the previous one. A whole header block is copied out
// alone and what follows it stays cached: copying all the rest for every response made a run
// of pipelined responses cost the square of its length.
EFI_STATUS TakeCachedHead(ServeCall *Call, HeaderBlock *Block, HeaderBlockVerdict *Verdict) {
  HttpInstance *Instance = Call->Instance;
  const UINTN Start = static_cast<UINTN>(Instance->NextMessage - Instance->CacheBuffer);
  const UINTN Leftover = static_cast<UINTN>(Instance->CacheLength - Start);
  *Verdict = ScanHeaderBlock(&Block->Scan, Instance->NextMessage, Leftover);
  if (*Verdict == HeaderBlockMalformed) return EFI_PROTOCOL_ERROR;
  const UINTN Take = *Verdict == HeaderBlockComplete ? Block->Scan.BlockLength : Leftover;
  EFI_STATUS Status = AppendToHeaderBlock(Call, Block, Instance->NextMessage, Take);
  if (EFI_ERROR(Status)) return Status;
  if (Take < Leftover) {
    Instance->CacheConsumed = Start + Take;
    Instance->NextMessage = nullptr;
  } else {
    ReleaseCache(Instance);
  }
  return EFI_SUCCESS;
}

// The next header block into Call->HeaderBuffer: what the connection delivered earlier first,
// then what it delivers now; the bytes after the block stay cached. *Held is its length. A reply
// that cannot be an HTTP/1.x response head fails as soon as its first wrong byte is in.
EFI_STATUS ReadHeaderBlock(ServeCall *Call, UINTN *Held) {
  HttpInstance *Instance = Call->Instance;
  HeaderBlock Block = {0, 0, {0, 0}};
  HeaderBlockVerdict Verdict = HeaderBlockIncomplete;
  *Held = 0;
  if (Instance->CacheBuffer != nullptr && Instance->NextMessage != nullptr) {
    EFI_STATUS Status = TakeCachedHead(Call, &Block, &Verdict);
    if (EFI_ERROR(Status)) return Status;
  }
  while (Verdict == HeaderBlockIncomplete) {
    if (Block.Length >= kMaxHeaderBlockSize) {
      return EFI_PROTOCOL_ERROR;  // a server may not make the firmware hold an endless header
    }
    CHAR8 *Piece = nullptr;
    UINT32 Length = 0;
    VOID *Owned = nullptr;
    EFI_STATUS Status = ReceivePiece(Instance, &Piece, &Length, &Owned);
    if (!EFI_ERROR(Status)) Status = AppendToHeaderBlock(Call, &Block, Piece, Length);
    FreePool(Owned);
    if (EFI_ERROR(Status)) return Status;
    Verdict = ScanHeaderBlock(&Block.Scan, Call->HeaderBuffer, Block.Length);
    if (Verdict == HeaderBlockMalformed) return EFI_PROTOCOL_ERROR;
  }
  *Held = Block.Scan.BlockLength;
  if (Block.Length > *Held) {
    return CacheBytes(Instance, Call->HeaderBuffer + *Held, Block.Length - *Held);
  }
  return EFI_SUCCESS;
}

// The block was judged: its status line holds three digits at their place.
UINT64 StatusNumberOf(const CHAR8 *Header) {
  const CHAR8 *Digits = Header + kStatusNumberOffset;
  return static_cast<UINT64>(Digits[0] - '0') * 100 + static_cast<UINT64>(Digits[1] - '0') * 10 +
         static_cast<UINT64>(Digits[2] - '0');
}

// Every 1xx but 101 is an interim response: no body, and the final response that follows answers
// the same request.
BOOLEAN IsInterim(UINT64 Number) { return Number >= 100 && Number <= 199 && Number != 101; }

// A caller that sent "Expect: 100-continue" waits for the 100 before it sends the body: that one
// interim response is handed to it (once), while the request stays for the final response.
BOOLEAN TakeAwaitedContinue(HttpInstance *Instance) {
  if (Instance->PendingRequests.Count == 0) return FALSE;
  TokenMapItem *Head = BASE_CR(Instance->PendingRequests.Used.ForwardLink, TokenMapItem, Link);
  if (Head->Value == nullptr || !Head->Value->ExpectsContinue) return FALSE;
  Head->Value->ExpectsContinue = FALSE;
  return TRUE;
}

// The bytes cached after a header block that has no body begin the next message.
VOID StartNextMessageAtCache(HttpInstance *Instance) {
  if (Instance->CacheBuffer != nullptr) {
    Instance->NextMessage = Instance->CacheBuffer + Instance->CacheConsumed;
  }
}

struct StatusLine {
  UINTN Held;        // length of the header block
  const CHAR8 *End;  // its "\r\n", inside the call's header buffer
  UINT64 Number;     // all ones when unreadable
};

// Reads one header block and its status line.
EFI_STATUS ReadStatusLine(ServeCall *Call, StatusLine *Line) {
  EFI_STATUS Status = ReadHeaderBlock(Call, &Line->Held);
  if (EFI_ERROR(Status)) return Status;
  const CHAR8 *Header = Call->HeaderBuffer;
  if (CompareMem(Header, "HTTP/1.0", 8) == 0) Call->Instance->CloseAfterResponse = TRUE;
  Line->End = FindText(Header, "\r\n");
  if (Line->End == nullptr) return EFI_NOT_READY;
  Line->Number = StatusNumberOf(Header);
  return EFI_SUCCESS;
}

// Reads status lines until a final one, or the 100 that the caller waits for (*Continue);
// every other interim response is passed by, and the bytes after it begin the next one.
EFI_STATUS ReadFinalStatusLine(ServeCall *Call, StatusLine *Line, BOOLEAN *Continue) {
  for (;;) {
    EFI_STATUS Status = ReadStatusLine(Call, Line);
    if (EFI_ERROR(Status)) return Status;
    if (!IsInterim(Line->Number)) return EFI_SUCCESS;
    *Continue = Line->Number == 100 && TakeAwaitedContinue(Call->Instance);
    if (*Continue) return EFI_SUCCESS;
    ReleaseHeaderBuffer(Call);
    StartNextMessageAtCache(Call->Instance);
  }
}

// Pairs the response with the oldest request; with none queued it is read all the same.
EFI_STATUS PairWithRequest(ServeCall *Call) {
  HttpInstance *Instance = Call->Instance;
  if (Instance->PendingRequests.Count == 0) return EFI_SUCCESS;
  TokenEnvelope *Request = TokenMapRemoveHead(&Instance->PendingRequests);
  if (Request == nullptr) return EFI_NOT_READY;
  if (!Request->TransmitDone) {
    TokenMapInsertHead(&Instance->PendingRequests, Request->HttpToken, Request);
    return EFI_NOT_READY;  // its transmission is still under way
  }
  Call->Paired = Request;
  return EFI_SUCCESS;
}

// A "Connection: close" among the fields (name and value whole, in any letter case).
BOOLEAN AsksToClose(const EFI_HTTP_MESSAGE *Message) {
  for (UINTN I = 0; I < Message->HeaderCount; I++) {
    const EFI_HTTP_HEADER &Field = Message->Headers[I];
    if (Field.FieldName != nullptr && Field.FieldValue != nullptr &&
        CompareTextNoCase(Field.FieldName, "Connection") == 0 &&
        CompareTextNoCase(Field.FieldValue, "close") == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// The fields after the status line go to the platform's Parse, which fills the caller's Headers;
// the header buffer goes either way.
EFI_STATUS ParseHeaderFields(ServeCall *Call, const StatusLine &Line) {
  HttpInstance *Instance = Call->Instance;
  EFI_HTTP_MESSAGE *Message = Call->Message;
  const CHAR8 *Fields = Line.End + 2;
  Message->HeaderCount = 0;
  if (Fields[0] == '\r' && Fields[1] == '\n') {  // none
    ReleaseHeaderBuffer(Call);
    return EFI_SUCCESS;
  }
  const UINTN FieldsLength = Line.Held - static_cast<UINTN>(Fields - Call->HeaderBuffer);
  CHAR8 *FieldText = static_cast<CHAR8 *>(AllocateZeroPool(FieldsLength + 1));
  if (FieldText == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(FieldText, Fields, FieldsLength);
  ReleaseHeaderBuffer(Call);
  if (gHttpUtilities == nullptr) {
    FreePool(FieldText);
    return EFI_NOT_READY;
  }
  EFI_STATUS Status = gHttpUtilities->Parse(gHttpUtilities, FieldText, FieldsLength,
                                            &Message->Headers, &Message->HeaderCount);
  FreePool(FieldText);
  if (EFI_ERROR(Status)) return Status;
  if (AsksToClose(Message)) Instance->CloseAfterResponse = TRUE;
  return EFI_SUCCESS;
}

// Cached bytes after the header block are the first of the body: the parser sees them now.
EFI_STATUS FeedCachedBody(ServeCall *Call) {
  HttpInstance *Instance = Call->Instance;
  CHAR8 *Unread = Instance->CacheBuffer + Instance->CacheConsumed;
  const UINTN UnreadLength = static_cast<UINTN>(Instance->CacheLength - Instance->CacheConsumed);
  return FeedResponseBody(Instance, Call->Envelope, Unread, UnreadLength);
}

// The body parser of a final response, fed what is cached of its body; released at once when
// the body is already complete.
EFI_STATUS StartBodyParser(ServeCall *Call) {
  HttpInstance *Instance = Call->Instance;
  EFI_HTTP_MESSAGE *Message = Call->Message;
  // A pipelined HEAD must not take the next response as its body: the parser goes by the
  // method of the request this response answers.
  const EFI_HTTP_METHOD Method =
      Call->Paired != nullptr ? Call->Paired->Method : Instance->RequestMethod;
  EFI_STATUS Status = CreateMessageParser(Method, Message->Data.Response->StatusCode,
                                          Message->HeaderCount, Message->Headers, RecordBodyEnd,
                                          &Instance->BodyCallbackContext, &Instance->BodyParser);
  if (EFI_ERROR(Status)) return Status;
  if (Instance->BodyParser->EndsConnection) Instance->CloseAfterResponse = TRUE;
  if (IsBodyComplete(Instance->BodyParser)) {
    StartNextMessageAtCache(Instance);  // no body can come
  } else if (Instance->CacheBuffer != nullptr) {
    Status = FeedCachedBody(Call);
    if (EFI_ERROR(Status)) return Status;
  }
  if (IsBodyComplete(Instance->BodyParser)) ReleaseBodyParser(Instance);
  DropUnaskedBytes(Instance);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ReadResponseHead(ServeCall *Call) {
  HttpInstance *Instance = Call->Instance;
  EFI_STATUS Status = DropUnreadBody(Instance, Call->Envelope);
  if (EFI_ERROR(Status)) return Status;

  // One time-out bounds the whole call, interim responses included, so that a server sending
  // them without end cannot hold the caller.
  StatusLine Line = {0, nullptr, kAllOnes};
  BOOLEAN Continue = FALSE;
  Status = WithinIoTimeout(Instance, [&] { return ReadFinalStatusLine(Call, &Line, &Continue); });
  if (EFI_ERROR(Status)) return Status;
  Call->Message->Data.Response->StatusCode = MapStatusNumber(Line.Number);
  Instance->StatusNumber = Line.Number;

  if (!Continue) {  // a 100 handed over leaves the request for the final response
    Status = PairWithRequest(Call);
    if (EFI_ERROR(Status)) return Status;
  }
  Status = ParseHeaderFields(Call, Line);
  if (EFI_ERROR(Status)) return Status;

  ReleaseBodyParser(Instance);
  if (Continue) {
    StartNextMessageAtCache(Instance);  // no body: every cached byte begins the final response
    return EFI_SUCCESS;
  }
  return StartBodyParser(Call);
}
