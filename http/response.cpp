// The Response operation: queues the caller's token and serves the queue in order. A header
// call reads the status line and the header fields and makes the body parser; body bytes come
// from the cache, from a TCP receive straight into the caller's buffer, or from TLS records.
#include "common/globals.h"
#include "common/http_instance.h"
#include "common/memory.h"
#include "common/scope_exit.h"
#include "common/token_envelope.h"
#include "http/http_operations.h"
#include "http/http_protocol.h"
#include "http/platform_hooks.h"
#include "message/body_parser.h"
#include "message/header_fields.h"
#include "message/status_code.h"
#include "message/text_conversion.h"
#include "tls/tls_session.h"
#include "transport/http_transport.h"
#include "transport/tcp_events.h"
#include "transport/tcp_family.h"

namespace {

constexpr UINT64 kAllOnes = ~static_cast<UINT64>(0);
constexpr UINTN kStatusNumberOffset = 9;  // after "HTTP/1.1" and one separator

VOID FreeHeaders(EFI_HTTP_MESSAGE *Message) {
  if (Message->Headers != nullptr) {
    for (UINTN I = 0; I < Message->HeaderCount; I++) {
      FreePool(Message->Headers[I].FieldName);
      FreePool(Message->Headers[I].FieldValue);
    }
    FreePool(Message->Headers);
    Message->HeaderCount = 0;
  }
  Message->Headers = nullptr;
}

EFI_STATUS ArmIoTimeout(HttpInstance *Instance) {
  if (Instance->TimeoutTimer == nullptr) {
    EFI_STATUS Status =
        gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Instance->TimeoutTimer);
    if (EFI_ERROR(Status)) {
      Instance->TimeoutTimer = nullptr;
      return Status;
    }
  }
  const UINT64 Milliseconds = ReadSetting(IO_TIMEOUT_SETTING);
  return gBS->SetTimer(Instance->TimeoutTimer, TimerRelative, Milliseconds * 10000);
}

VOID CancelIoTimeout(HttpInstance *Instance) {
  gBS->SetTimer(Instance->TimeoutTimer, TimerCancel, 0);
}

// One piece of whatever the connection delivers next, each bounded by the I/O time-out. The
// piece is *Owned (HTTPS) or lives in the header receive buffer (plain HTTP).
EFI_STATUS ReceiveRawPiece(HttpInstance *Instance, CHAR8 **Piece, UINT32 *Length, VOID **Owned) {
  *Owned = nullptr;
  EFI_STATUS Status = ArmIoTimeout(Instance);
  if (EFI_ERROR(Status)) return Status;
  if (Instance->IsHttps) {
    EFI_TLS_FRAGMENT_DATA Record = {0, nullptr};
    Status = ReadHttpsRecord(Instance, &Record, Instance->TimeoutTimer);
    *Owned = Record.FragmentBuffer;
    *Piece = static_cast<CHAR8 *>(Record.FragmentBuffer);
    *Length = Record.FragmentLength;
  } else {
    Status = ReceiveHeaderPiece(Instance, Instance->TimeoutTimer, Piece, Length);
  }
  CancelIoTimeout(Instance);
  return Status;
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
      Instance->BodyCallbackContext = {Length, Piece, Envelope};
      Instance->NextMessage = nullptr;
      Status = FeedBodyParser(Instance->BodyParser, Length, Piece);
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
  if (!Instance->IsHttps) ReleaseHeaderReceiveToken(Instance);
  return EFI_SUCCESS;
}

// The length of the header block at Text up to and including its blank line, or 0 when it does
// not end within Length bytes (or holds a NUL first, where the text search would stop).
UINTN HeaderBlockLength(const CHAR8 *Text, UINTN Length) {
  for (UINTN I = 0; I + 4 <= Length; I++) {
    if (Text[I] == '\0') return 0;
    if (Text[I] == '\r' && Text[I + 1] == '\n' && Text[I + 2] == '\r' && Text[I + 3] == '\n') {
      return I + 4;
    }
  }
  return 0;
}

struct ServeCall {
  HttpInstance *Instance;
  TokenEnvelope *Envelope;
  EFI_HTTP_TOKEN *Token;
  EFI_HTTP_MESSAGE *Message;
  CHAR8 *HeaderBuffer;
  CHAR8 *HeaderEnd;
  TokenEnvelope *Paired;  // the request this response answers, until the call ends
};

EFI_STATUS CompleteServed(ServeCall *Call) {
  HttpInstance *Instance = Call->Instance;
  EFI_HTTP_TOKEN *Token = Call->Token;
  RemoveFromPendingResponses(Instance, Token);
  CloseTokenEventIfSet(&EnvelopeReceiveIo(Call->Envelope)->Token.CompletionToken);
  ReleaseHeaderReceiveToken(Instance);
  FreePool(Call->Envelope);
  FreePool(Call->Paired);
  FreePool(Call->HeaderBuffer);
  Instance->HeaderBufferRef = nullptr;
  Instance->HeaderEndRef = nullptr;
  Token->Status = Instance->StatusNumber >= 300 ? EFI_HTTP_ERROR : EFI_SUCCESS;
  gBS->SignalEvent(Token->Event);
  return EFI_SUCCESS;
}

// The oldest request has not been sent yet (or has no envelope): its response cannot be read.
BOOLEAN PairedRequestPending(HttpInstance *Instance) {
  if (Instance->PendingRequests.Count == 0) return FALSE;
  const TokenMapItem *Head =
      BASE_CR(Instance->PendingRequests.Used.ForwardLink, TokenMapItem, Link);
  return Head->Value == nullptr || !Head->Value->TransmitDone;
}

// Ends the call's hold on its token: it leaves the queue, and its envelope, header buffer and
// fields go.
VOID ReleaseServedToken(ServeCall *Call) {
  HttpInstance *Instance = Call->Instance;
  RemoveFromPendingResponses(Instance, Call->Token);
  if (Instance->IsHttps) {
    FreePool(Call->Envelope);
  } else {
    ReleaseReceiveTokens(Call->Envelope);
  }
  FreePool(Call->HeaderBuffer);
  Instance->HeaderBufferRef = nullptr;
  Instance->HeaderEndRef = nullptr;
  FreeHeaders(Call->Message);
  Call->Message->BodyLength = 0;  // nothing of a failed call is body
}

// A failed call reports its own failure, never EFI_HTTP_ERROR: that is how a response of 300 or
// more is delivered, and a broken one must not pass for one (the status number may well be
// an earlier response's).
EFI_STATUS FailServed(ServeCall *Call, EFI_STATUS Failure) {
  HttpInstance *Instance = Call->Instance;
  EFI_HTTP_TOKEN *Token = Call->Token;
  if (Call->Message->Data.Response != nullptr && Call->Paired == nullptr &&
      !PairedRequestPending(Instance)) {
    Call->Paired = TokenMapRemoveHead(&Instance->PendingRequests);
  }
  // The response that answered the oldest request is lost with the connection's framing, and
  // no later one on it is read: the request is done with, and its token the caller's again.
  FreePool(Call->Paired);
  Call->Paired = nullptr;
  ReleaseServedToken(Call);
  FailResponseStream(Instance, Failure);
  Token->Status = Failure;
  gBS->SignalEvent(Token->Event);
  return Failure;
}

// A response asked for before its request has gone out takes nothing from the connection, so
// that it can be had once the request is sent.
EFI_STATUS RefuseServed(ServeCall *Call) {
  ReleaseServedToken(Call);
  Call->Token->Status = EFI_NOT_READY;
  gBS->SignalEvent(Call->Token->Event);
  return EFI_NOT_READY;
}

// The next header block into Call->HeaderBuffer: what the connection delivered earlier first,
// then what it delivers now; the bytes after the block stay cached. *Held is its length.
EFI_STATUS ReadHeaderBlock(ServeCall *Call, UINTN *Held) {
  HttpInstance *Instance = Call->Instance;
  UINTN Total = 0;
  *Held = 0;
  if (Instance->CacheBuffer != nullptr && Instance->NextMessage != nullptr) {
    // The start of this response came in with the previous one. A whole header block is copied
    // out alone and what follows it stays cached: copying all the rest for every response made
    // a run of pipelined responses cost the square of its length.
    const UINTN Start = static_cast<UINTN>(Instance->NextMessage - Instance->CacheBuffer);
    const UINTN Leftover = static_cast<UINTN>(Instance->CacheLength - Start);
    const UINTN Block = HeaderBlockLength(Instance->NextMessage, Leftover);
    const UINTN Take = Block != 0 ? Block : Leftover;
    Call->HeaderBuffer = static_cast<CHAR8 *>(AllocateZeroPool(Take + 1));
    if (Call->HeaderBuffer == nullptr) return EFI_OUT_OF_RESOURCES;
    CopyMem(Call->HeaderBuffer, Instance->NextMessage, Take);
    if (Block != 0 && Block < Leftover) {
      Instance->CacheConsumed = Start + Block;
      Instance->NextMessage = nullptr;
    } else {
      ReleaseCache(Instance);
    }
    *Held = Total = Take;
    Call->HeaderEnd = FindText(Call->HeaderBuffer, "\r\n\r\n");
  }
  Instance->HeaderBufferRef = &Call->HeaderBuffer;
  Instance->HeaderEndRef = &Call->HeaderEnd;

  EFI_STATUS Status = ReceiveHeaderBlock(Instance, Held, &Total, Instance->TimeoutTimer);
  if (EFI_ERROR(Status)) return Status;
  if (Total > *Held) return CacheBytes(Instance, Call->HeaderBuffer + *Held, Total - *Held);
  return EFI_SUCCESS;
}

// The number is read inside the status line only: a shorter line has no place for one, and the
// fields or body bytes after it must not be taken for it.
UINT64 StatusNumberOf(const CHAR8 *Header, const CHAR8 *LineEnd) {
  UINT64 Number = kAllOnes;
  if (static_cast<UINTN>(LineEnd - Header) >= kStatusNumberOffset &&
      EFI_ERROR(DecimalTextToNumber(Header + kStatusNumberOffset, nullptr, &Number))) {
    Number = kAllOnes;
  }
  return Number;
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

// Status line, pairing, header fields and body parser of a new response. Leaves the token to
// the body delivery that follows; any failure is returned for the error exit.
EFI_STATUS ReadResponseHead(ServeCall *Call) {
  HttpInstance *Instance = Call->Instance;
  EFI_HTTP_MESSAGE *Message = Call->Message;
  EFI_STATUS Status = DropUnreadBody(Instance, Call->Envelope);
  if (EFI_ERROR(Status)) return Status;

  // One time-out bounds the whole call, interim responses included, so that a server sending
  // them without end cannot hold the caller.
  Status = ArmIoTimeout(Instance);
  if (EFI_ERROR(Status)) return Status;
  auto Disarm = ScopeExit([&] { CancelIoTimeout(Instance); });
  UINTN Held = 0;
  const CHAR8 *LineEnd = nullptr;
  UINT64 Number = kAllOnes;
  BOOLEAN Continue = FALSE;
  for (;;) {
    Status = ReadHeaderBlock(Call, &Held);
    if (EFI_ERROR(Status)) return Status;
    const CHAR8 *Header = Call->HeaderBuffer;
    if (Held >= 8 && CompareMem(Header, "HTTP/1.0", 8) == 0) Instance->CloseAfterResponse = TRUE;
    LineEnd = FindText(Header, "\r\n");
    if (LineEnd == nullptr) return EFI_NOT_READY;
    Number = StatusNumberOf(Header, LineEnd);
    if (!IsInterim(Number)) break;
    Continue = Number == 100 && TakeAwaitedContinue(Instance);
    if (Continue) break;
    // Passed by: the bytes after it begin the final response, or another interim one.
    FreePool(Call->HeaderBuffer);
    Call->HeaderBuffer = nullptr;
    Call->HeaderEnd = nullptr;
    if (Instance->CacheBuffer != nullptr) {
      Instance->NextMessage = Instance->CacheBuffer + Instance->CacheConsumed;
    }
  }
  Disarm.Dismiss();
  CancelIoTimeout(Instance);

  const CHAR8 *Fields = LineEnd + 2;
  const BOOLEAN HasFields = !(Fields[0] == '\r' && Fields[1] == '\n');
  const UINTN FieldsLength = Held - static_cast<UINTN>(Fields - Call->HeaderBuffer);
  Message->Data.Response->StatusCode = MapStatusNumber(Number);
  Instance->StatusNumber = Number;

  // Pairing with the oldest request; a 100 handed over leaves it for the final response.
  if (Instance->PendingRequests.Count != 0 && !Continue) {
    TokenEnvelope *Request = TokenMapRemoveHead(&Instance->PendingRequests);
    if (Request == nullptr) return EFI_NOT_READY;
    if (!Request->TransmitDone) {
      TokenMapInsertHead(&Instance->PendingRequests, Request->HttpToken, Request);
      return EFI_NOT_READY;  // its transmission is still under way
    }
    Call->Paired = Request;
  }

  Message->HeaderCount = 0;
  if (HasFields) {
    CHAR8 *FieldText = static_cast<CHAR8 *>(AllocateZeroPool(FieldsLength + 1));
    if (FieldText == nullptr) return EFI_OUT_OF_RESOURCES;
    CopyMem(FieldText, Fields, FieldsLength);
    FreePool(Call->HeaderBuffer);
    Call->HeaderBuffer = nullptr;
    if (gHttpUtilities == nullptr) {
      FreePool(FieldText);
      return EFI_NOT_READY;
    }
    Status = gHttpUtilities->Parse(gHttpUtilities, FieldText, FieldsLength, &Message->Headers,
                                   &Message->HeaderCount);
    FreePool(FieldText);
    if (EFI_ERROR(Status)) return Status;
    for (UINTN I = 0; I < Message->HeaderCount; I++) {
      const EFI_HTTP_HEADER &Field = Message->Headers[I];
      if (Field.FieldName != nullptr && Field.FieldValue != nullptr &&
          CompareTextNoCase(Field.FieldName, "Connection") == 0 &&
          CompareTextNoCase(Field.FieldValue, "close") == 0) {
        Instance->CloseAfterResponse = TRUE;
        break;
      }
    }
  } else {
    FreePool(Call->HeaderBuffer);
    Call->HeaderBuffer = nullptr;
  }

  ReleaseBodyParser(Instance);
  if (Continue) {
    // No body: every cached byte begins the final response.
    if (Instance->CacheBuffer != nullptr) {
      Instance->NextMessage = Instance->CacheBuffer + Instance->CacheConsumed;
    }
    return EFI_SUCCESS;
  }
  // A pipelined HEAD must not take the next response as its body: the parser goes by the
  // method of the request this response answers.
  const EFI_HTTP_METHOD Method =
      Call->Paired != nullptr ? Call->Paired->Method : Instance->RequestMethod;
  Status = CreateMessageParser(Method, Message->Data.Response->StatusCode, Message->HeaderCount,
                               Message->Headers, RecordBodyEnd, &Instance->BodyCallbackContext,
                               &Instance->BodyParser);
  if (EFI_ERROR(Status)) return Status;
  if (Instance->BodyParser->EndsConnection) Instance->CloseAfterResponse = TRUE;
  if (IsBodyComplete(Instance->BodyParser)) {
    // No body can come: every cached byte begins the next response.
    if (Instance->CacheBuffer != nullptr) {
      Instance->NextMessage = Instance->CacheBuffer + Instance->CacheConsumed;
    }
  } else if (Instance->CacheBuffer != nullptr) {
    CHAR8 *Unread = Instance->CacheBuffer + Instance->CacheConsumed;
    const UINTN UnreadLength = static_cast<UINTN>(Instance->CacheLength - Instance->CacheConsumed);
    Instance->BodyCallbackContext = {UnreadLength, Unread, Call->Envelope};
    Status = FeedBodyParser(Instance->BodyParser, UnreadLength, Unread);
    if (EFI_ERROR(Status)) return Status;
  }
  if (IsBodyComplete(Instance->BodyParser)) ReleaseBodyParser(Instance);
  return EFI_SUCCESS;
}

// The HTTPS body path: one record, bounded by the I/O time-out; the rest of it is cached.
EFI_STATUS DeliverFromRecord(ServeCall *Call) {
  HttpInstance *Instance = Call->Instance;
  EFI_HTTP_MESSAGE *Message = Call->Message;
  EFI_STATUS Status = ArmIoTimeout(Instance);
  if (EFI_ERROR(Status)) return Status;
  EFI_TLS_FRAGMENT_DATA Record = {0, nullptr};
  for (;;) {
    Status = ReadHttpsRecord(Instance, &Record, Instance->TimeoutTimer);
    if (EFI_ERROR(Status) || Record.FragmentLength != 0) break;
    // A record without plaintext (zero-length data, a session ticket, a key update) carries
    // no body byte: the next one is read, within the same time-out.
    FreePool(Record.FragmentBuffer);
    Record = {0, nullptr};
  }
  CancelIoTimeout(Instance);
  // A close_notify ends a body that runs to the close; a bare TCP close cannot be told from a
  // cut made by anyone on the path, so it ends such a body only as a failure.
  if (Status == EFI_CONNECTION_FIN && Instance->TlsState == EfiTlsSessionClosing &&
      EndResponseAtClose(Instance)) {
    Message->BodyLength = 0;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) return Status;

  // The parser sees the whole record, so that it knows where the body ends even when the
  // caller's buffer takes only part of it. What it has seen and the caller has not is cached,
  // and the cache is handed out later without passing through the parser again.
  CHAR8 *Plain = static_cast<CHAR8 *>(Record.FragmentBuffer);
  const UINTN PlainLength = Record.FragmentLength;
  Instance->NextMessage = nullptr;
  Instance->BodyCallbackContext = {PlainLength, Plain, Call->Envelope};
  Status = FeedBodyParser(Instance->BodyParser, PlainLength, Plain);
  if (!EFI_ERROR(Status)) {
    if (IsBodyComplete(Instance->BodyParser)) ReleaseBodyParser(Instance);
    const BOOLEAN EndsInside = Instance->NextMessage != nullptr;
    const UINTN BodyBytes =
        EndsInside ? static_cast<UINTN>(Instance->NextMessage - Plain) : PlainLength;
    const UINTN Delivered = Message->BodyLength < BodyBytes ? Message->BodyLength : BodyBytes;
    CopyMem(Message->Body, Plain, Delivered);
    Message->BodyLength = Delivered;
    Instance->NextMessage = nullptr;  // it points into the record, which goes below
    if (PlainLength > Delivered) {
      Status = CacheBytes(Instance, Plain + Delivered, PlainLength - Delivered);
      if (!EFI_ERROR(Status) && EndsInside) {
        Instance->NextMessage = Instance->CacheBuffer + (BodyBytes - Delivered);
      }
    }
  }
  Instance->NextMessage = EFI_ERROR(Status) ? nullptr : Instance->NextMessage;
  FreePool(Record.FragmentBuffer);
  return Status;
}

}  // namespace

EFI_STATUS ServeResponseToken(TokenEnvelope *Envelope) {
  if (Envelope == nullptr || Envelope->Instance == nullptr) return EFI_INVALID_PARAMETER;
  ServeCall Call = {Envelope->Instance,
                    Envelope,
                    Envelope->HttpToken,
                    Envelope->HttpToken->Message,
                    nullptr,
                    nullptr,
                    nullptr};
  HttpInstance *Instance = Call.Instance;
  EFI_HTTP_MESSAGE *Message = Call.Message;
  Message->Headers = nullptr;
  Instance->HeaderEndRef = nullptr;
  Instance->HeaderBufferRef = nullptr;

  if (Message->Data.Response == nullptr && Message->Body == nullptr) {
    Message->BodyLength = 0;
    return CompleteServed(&Call);
  }
  if (EFI_ERROR(Instance->ConnectionFailure)) {
    return FailServed(&Call, Instance->ConnectionFailure);
  }
  if (Message->Data.Response != nullptr) {
    if (PairedRequestPending(Instance)) return RefuseServed(&Call);
    EFI_STATUS Status = ReadResponseHead(&Call);
    if (EFI_ERROR(Status)) return FailServed(&Call, Status);
    if (Message->Body == nullptr || Message->BodyLength == 0) return CompleteServed(&Call);
  }

  // Body delivery: the cache first.
  if (Message->BodyLength == 0) return CompleteServed(&Call);
  UINTN Available = 0;
  if (Instance->CacheBuffer != nullptr) {
    const UINTN End = Instance->NextMessage != nullptr
                          ? static_cast<UINTN>(Instance->NextMessage - Instance->CacheBuffer)
                          : Instance->CacheLength;
    Available = End - Instance->CacheConsumed;
  }
  if (Available > 0) {
    const UINTN Count = Message->BodyLength < Available ? Message->BodyLength : Available;
    CopyMem(Message->Body, Instance->CacheBuffer + Instance->CacheConsumed, Count);
    Instance->CacheConsumed += Count;
    if (Message->BodyLength >= Available) {
      Message->BodyLength = Available;
      if (Instance->NextMessage == nullptr) ReleaseCache(Instance);
    }
    return CompleteServed(&Call);
  }
  if (Instance->BodyParser == nullptr) {
    // The body is complete (or cannot come): its end is reported at once, no receive is posted.
    Message->BodyLength = 0;
    return CompleteServed(&Call);
  }
  if (Instance->CacheBuffer != nullptr && Instance->NextMessage == nullptr) ReleaseCache(Instance);

  if (Instance->IsHttps) {
    EFI_STATUS Status = DeliverFromRecord(&Call);
    if (EFI_ERROR(Status)) return FailServed(&Call, Status);
    return CompleteServed(&Call);
  }
  // Plain HTTP: TCP fills the caller's buffer; ReceiveCompleteWork completes the token.
  EFI_STATUS Status = ReceiveBodyPiece(Envelope, Message);
  if (Status == EFI_CONNECTION_FIN && EndResponseAtClose(Instance)) {
    Message->BodyLength = 0;  // the server had closed already: the body ended there
    return CompleteServed(&Call);
  }
  if (EFI_ERROR(Status)) return FailServed(&Call, Status);
  FreePool(Call.Paired);
  Instance->HeaderBufferRef = nullptr;
  Instance->HeaderEndRef = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS ServeQueuedResponse(TokenMap *Map, TokenMapItem *Item, VOID *Context) {
  EFI_HTTP_TOKEN *Token = Item->Key;
  EFI_STATUS Status = ServeResponseToken(Item->Value);
  const BOOLEAN StillQueued = TokenMapFindKey(Map, Token) != nullptr;
  // A token that its failure completed is out of the way: the ones behind it are served in
  // turn, so none of them waits for a completion that can no longer come.
  if (EFI_ERROR(Status)) return StillQueued ? Status : EFI_SUCCESS;
  // Still queued: its body receive is posted, and the tokens behind it wait for its completion.
  return StillQueued ? EFI_ABORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Response(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Message == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HttpInstance *Instance = HttpInstanceFromProtocol(This);
  if (Instance->State != HttpStateTcpConnected) return EFI_NOT_STARTED;
  if (EFI_ERROR(TokenMapIterate(&Instance->PendingResponses, CheckTokenUnique, Token))) {
    return EFI_ACCESS_DENIED;
  }

  TokenEnvelope *Envelope = static_cast<TokenEnvelope *>(AllocateZeroPool(sizeof(TokenEnvelope)));
  if (Envelope == nullptr) return EFI_OUT_OF_RESOURCES;
  Envelope->Instance = Instance;
  Envelope->HttpToken = Token;
  EFI_STATUS Status = EFI_SUCCESS;
  if (!Instance->IsHttps) Status = CreateReceiveToken(Envelope);
  if (!EFI_ERROR(Status)) Status = TokenMapInsertTail(&Instance->PendingResponses, Token, Envelope);
  if (EFI_ERROR(Status)) {
    CloseTokenEventIfSet(&EnvelopeReceiveIo(Envelope)->Token.CompletionToken);
    FreePool(Envelope);
    return Status;
  }
  if (Instance->PendingResponses.Count > 1) return EFI_SUCCESS;
  return ServeResponseToken(Envelope);
}
