#include "message/body_parser.h"

#include "common/memory.h"
#include "message/header_fields.h"
#include "message/text_conversion.h"

namespace {

EFI_STATUS Emit(MessageParser *Parser, BodyEvent Event, const CHAR8 *Data, UINT64 Length) {
  if (Parser->Callback == nullptr) return EFI_SUCCESS;
  return Parser->Callback(Event, Data, Length, Parser->CallbackContext);
}

EFI_STATUS Complete(MessageParser *Parser, const CHAR8 *AfterBody) {
  Parser->State = BodyStateComplete;
  return Emit(Parser, BodyEventComplete, AfterBody, 0);
}

BOOLEAN IsBlank(CHAR8 C) { return C == ' ' || C == '\t'; }

// The state after a chunk size and its blanks: ";" opens an extension, CR ends the line; a
// bare LF or anything else is malformed.
BodyState ChunkSizeEnd(CHAR8 C) {
  if (C == ';') return BodyStateChunkExtension;
  if (C == '\r') return BodyStateChunkSizeLf;
  return BodyStateError;
}

// One member of a comma-separated field value: [*Start, *End) without its blanks. Returns the
// position after the member's comma, or nullptr when Text was at the value's end.
const CHAR8 *NextListMember(const CHAR8 *Text, const CHAR8 **Start, const CHAR8 **End) {
  if (*Text == '\0') return nullptr;
  const CHAR8 *Finish = Text;
  while (*Finish != '\0' && *Finish != ',') Finish++;
  const CHAR8 *Next = *Finish == ',' ? Finish + 1 : Finish;
  while (Text < Finish && IsBlank(*Text)) Text++;
  while (Finish > Text && IsBlank(Finish[-1])) Finish--;
  *Start = Text;
  *End = Finish;
  return Next;
}

BOOLEAN MemberIs(const CHAR8 *Start, const CHAR8 *End, const CHAR8 *Word) {
  for (; Start < End && *Word != '\0'; Start++, Word++) {
    CHAR8 C = *Start;
    if (C >= 'A' && C <= 'Z') C = static_cast<CHAR8>(C - 'A' + 'a');
    if (C != *Word) return FALSE;
  }
  return Start == End && *Word == '\0';
}

// Whether the last coding named by every "Transfer-Encoding" field, in order, is chunked; its
// parameters (after a ";") do not count. *Present tells whether there is such a field at all.
BOOLEAN FinalCodingIsChunked(UINTN HeaderCount, const EFI_HTTP_HEADER *Headers, BOOLEAN *Present) {
  BOOLEAN Chunked = FALSE;
  *Present = FALSE;
  for (UINTN I = 0; I < HeaderCount; I++) {
    if (Headers[I].FieldName == nullptr ||
        CompareTextNoCase(Headers[I].FieldName, "Transfer-Encoding") != 0) {
      continue;
    }
    *Present = TRUE;
    const CHAR8 *Start = nullptr;
    const CHAR8 *End = nullptr;
    for (const CHAR8 *Text = Headers[I].FieldValue != nullptr ? Headers[I].FieldValue : "";
         (Text = NextListMember(Text, &Start, &End)) != nullptr;) {
      const CHAR8 *Name = Start;
      while (Name < End && *Name != ';') Name++;
      while (Name > Start && IsBlank(Name[-1])) Name--;
      if (Name != Start) Chunked = MemberIs(Start, Name, "chunked");
    }
  }
  return Chunked;
}

// The one value of every "Content-Length" field and list member: each a decimal number that
// fits 64 bits, all the same. *Present tells whether there is such a field at all.
EFI_STATUS ReadContentLength(UINTN HeaderCount, const EFI_HTTP_HEADER *Headers, BOOLEAN *Present,
                             UINT64 *Length) {
  BOOLEAN Found = FALSE;
  *Present = FALSE;
  for (UINTN I = 0; I < HeaderCount; I++) {
    if (Headers[I].FieldName == nullptr ||
        CompareTextNoCase(Headers[I].FieldName, "Content-Length") != 0) {
      continue;
    }
    *Present = TRUE;
    const CHAR8 *Start = nullptr;
    const CHAR8 *End = nullptr;
    BOOLEAN InField = FALSE;
    for (const CHAR8 *Text = Headers[I].FieldValue != nullptr ? Headers[I].FieldValue : "";
         (Text = NextListMember(Text, &Start, &End)) != nullptr;) {
      if (Start == End) continue;  // an empty list member counts for nothing
      InField = TRUE;
      UINT64 Value = 0;
      for (const CHAR8 *P = Start; P < End; P++) {
        if (!IsDecimalDigit(*P)) return EFI_PROTOCOL_ERROR;
        const UINT64 Digit = static_cast<UINT64>(*P - '0');
        if (Value > (~static_cast<UINT64>(0) - Digit) / 10) return EFI_PROTOCOL_ERROR;
        Value = Value * 10 + Digit;
      }
      if (Found && Value != *Length) return EFI_PROTOCOL_ERROR;
      Found = TRUE;
      *Length = Value;
    }
    if (!InField) return EFI_PROTOCOL_ERROR;  // a field without any number
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS CreateMessageParser(EFI_HTTP_METHOD Method, EFI_HTTP_STATUS_CODE StatusCode,
                               UINTN HeaderCount, EFI_HTTP_HEADER *Headers, BodyCallback Callback,
                               VOID *Context, MessageParser **Parser) {
  if ((HeaderCount != 0 && Headers == nullptr) || Parser == nullptr) return EFI_INVALID_PARAMETER;

  MessageParser *Record = static_cast<MessageParser *>(AllocateZeroPool(sizeof(MessageParser)));
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  Record->State = BodyStateStart;

  Record->NoBody = Method == HttpMethodHead || StatusCode == HTTP_STATUS_100_CONTINUE ||
                   StatusCode == HTTP_STATUS_101_SWITCHING_PROTOCOLS ||
                   StatusCode == HTTP_STATUS_204_NO_CONTENT ||
                   StatusCode == HTTP_STATUS_304_NOT_MODIFIED;

  BOOLEAN EmptyBody = FALSE;
  if (!Record->NoBody) {
    BOOLEAN Coded = FALSE;
    BOOLEAN Sized = FALSE;
    Record->Chunked = FinalCodingIsChunked(HeaderCount, Headers, &Coded);
    if (Coded) {
      // The transfer coding frames the body, whatever a length says; a message with both is
      // what request smuggling is made of, so its connection is not used again.
      for (UINTN I = 0; I < HeaderCount && !Sized; I++) {
        Sized = Headers[I].FieldName != nullptr &&
                CompareTextNoCase(Headers[I].FieldName, "Content-Length") == 0;
      }
      Record->UntilClose = !Record->Chunked;
      Record->EndsConnection = Sized || Record->UntilClose;
    } else {
      EFI_STATUS Status = ReadContentLength(HeaderCount, Headers, &Sized, &Record->ContentLength);
      if (EFI_ERROR(Status)) {
        FreePool(Record);
        return Status;  // no way to tell where this body ends, or where the next one begins
      }
      // A length of 0 is an empty body: what follows is the next response.
      EmptyBody = Sized && Record->ContentLength == 0;
      Record->UntilClose = !Sized;
      Record->EndsConnection = !Sized;
    }
  }

  if (Record->NoBody || EmptyBody) {
    Record->State = BodyStateComplete;
  } else {
    Record->Callback = Callback;
    Record->CallbackContext = Context;
  }
  *Parser = Record;
  return EFI_SUCCESS;
}

BOOLEAN IsBodyComplete(const MessageParser *Parser) {
  return Parser != nullptr && Parser->State == BodyStateComplete;
}

namespace {

// One step of the framing from *P (before End): consumes what its state takes, moves the state
// on, and returns a callback's failure as it is. A step that meets malformed framing sets
// BodyStateError without consuming the byte.
typedef EFI_STATUS (*BodyStep)(MessageParser *Parser, const CHAR8 **P, const CHAR8 *End);

// Up to Want bytes of body from *P, handed to the callback.
EFI_STATUS TakeBody(MessageParser *Parser, const CHAR8 **P, const CHAR8 *End, UINT64 Want,
                    UINT64 *Taken) {
  const UINT64 Left = static_cast<UINT64>(End - *P);
  *Taken = Want < Left ? Want : Left;
  if (*Taken == 0) return EFI_SUCCESS;
  EFI_STATUS Status = Emit(Parser, BodyEventData, *P, *Taken);
  if (!EFI_ERROR(Status)) *P += *Taken;
  return Status;
}

EFI_STATUS StepIdentity(MessageParser *Parser, const CHAR8 **P, const CHAR8 *End) {
  // Without a length every byte is body; only the close ends it (EndBodyAtClose).
  const UINT64 Want = Parser->UntilClose ? static_cast<UINT64>(End - *P)
                                         : Parser->ContentLength - Parser->DeliveredLength;
  UINT64 Taken = 0;
  EFI_STATUS Status = TakeBody(Parser, P, End, Want, &Taken);
  if (EFI_ERROR(Status)) return Status;
  Parser->DeliveredLength += Taken;
  if (!Parser->UntilClose && Parser->DeliveredLength == Parser->ContentLength) {
    return Complete(Parser, *P);
  }
  return EFI_SUCCESS;
}

EFI_STATUS StepChunkSizeStart(MessageParser *Parser, const CHAR8 **P, const CHAR8 *) {
  // An empty size line is no last chunk: taking it as one would end the body early and read
  // the rest as trailers.
  if (!IsHexDigit(**P)) {
    Parser->State = BodyStateError;
    return EFI_SUCCESS;
  }
  Parser->ChunkSize = 0;
  Parser->State = BodyStateChunkSize;
  return EFI_SUCCESS;
}

// The end of a size line's size: blanks, an extension or the line's CR.
VOID EndChunkSize(MessageParser *Parser, const CHAR8 **P) {
  Parser->State = ChunkSizeEnd(**P);
  if (Parser->State != BodyStateError) (*P)++;
}

EFI_STATUS StepChunkSize(MessageParser *Parser, const CHAR8 **P, const CHAR8 *) {
  const CHAR8 C = **P;
  if (IsHexDigit(C)) {
    const UINT64 Digit = HexDigitValue(C);
    if (Parser->ChunkSize > (~static_cast<UINT64>(0) - Digit) / 16) {
      Parser->State = BodyStateError;  // a size past 64 bits is no size
      return EFI_SUCCESS;
    }
    Parser->ChunkSize = Parser->ChunkSize * 16 + Digit;
    (*P)++;
  } else if (IsBlank(C)) {
    (*P)++;
    Parser->State = BodyStateChunkSizeBlank;  // servers pad the size before ";" or CR
  } else {
    EndChunkSize(Parser, P);
  }
  return EFI_SUCCESS;
}

EFI_STATUS StepChunkSizeBlank(MessageParser *Parser, const CHAR8 **P, const CHAR8 *) {
  if (IsBlank(**P)) {
    (*P)++;
  } else {
    EndChunkSize(Parser, P);
  }
  return EFI_SUCCESS;
}

// The rest of an extension or trailer line, up to its CR. A bare LF ends no line here: a peer
// that reads it as one would frame this body otherwise than we do.
EFI_STATUS StepRestOfLine(MessageParser *Parser, const CHAR8 **P, const CHAR8 *) {
  if (**P == '\n') {
    Parser->State = BodyStateError;
    return EFI_SUCCESS;
  }
  if (**P == '\r') Parser->State = BodyStateChunkSizeLf;
  (*P)++;
  return EFI_SUCCESS;
}

EFI_STATUS StepChunkSizeLf(MessageParser *Parser, const CHAR8 **P, const CHAR8 *) {
  if (**P != '\n') {
    Parser->State = BodyStateError;
    return EFI_SUCCESS;
  }
  (*P)++;
  if (Parser->ChunkSize != 0) {
    Parser->ChunkDelivered = 0;
    Parser->State = BodyStateChunkData;
  } else {
    Parser->State = BodyStateTrailerStart;  // the last chunk, or a trailer line's end
  }
  return EFI_SUCCESS;
}

EFI_STATUS StepChunkData(MessageParser *Parser, const CHAR8 **P, const CHAR8 *End) {
  UINT64 Taken = 0;
  EFI_STATUS Status = TakeBody(Parser, P, End, Parser->ChunkSize - Parser->ChunkDelivered, &Taken);
  if (EFI_ERROR(Status)) return Status;
  Parser->ChunkDelivered += Taken;
  if (Parser->ChunkDelivered == Parser->ChunkSize) Parser->State = BodyStateChunkDataCr;
  return EFI_SUCCESS;
}

EFI_STATUS StepChunkDataCr(MessageParser *Parser, const CHAR8 **P, const CHAR8 *) {
  Parser->State = **P == '\r' ? BodyStateChunkDataLf : BodyStateError;
  (*P)++;
  return EFI_SUCCESS;
}

EFI_STATUS StepChunkDataLf(MessageParser *Parser, const CHAR8 **P, const CHAR8 *) {
  if (**P != '\n') {
    Parser->State = BodyStateError;
    return EFI_SUCCESS;
  }
  (*P)++;
  Parser->State = BodyStateChunkSizeStart;
  return EFI_SUCCESS;
}

EFI_STATUS StepTrailerStart(MessageParser *Parser, const CHAR8 **P, const CHAR8 *) {
  if (**P == '\r') {
    (*P)++;
    Parser->State = BodyStateFinalLf;
  } else {
    Parser->State = BodyStateTrailerLine;
  }
  return EFI_SUCCESS;
}

EFI_STATUS StepFinalLf(MessageParser *Parser, const CHAR8 **P, const CHAR8 *) {
  if (**P != '\n') {
    Parser->State = BodyStateError;
    return EFI_SUCCESS;
  }
  (*P)++;
  return Complete(Parser, *P);
}

// The step of each state that reads bytes, in BodyState order; none for the others.
constexpr BodyStep kSteps[] = {
    nullptr,             // BodyStateStart
    StepIdentity,        // BodyStateIdentity
    StepChunkSizeStart,  // BodyStateChunkSizeStart
    StepChunkSize,       // BodyStateChunkSize
    StepChunkSizeBlank,  // BodyStateChunkSizeBlank
    StepChunkSizeLf,     // BodyStateChunkSizeLf
    StepRestOfLine,      // BodyStateChunkExtension
    StepChunkData,       // BodyStateChunkData
    StepChunkDataCr,     // BodyStateChunkDataCr
    StepChunkDataLf,     // BodyStateChunkDataLf
    StepRestOfLine,      // BodyStateTrailerLine
    StepTrailerStart,    // BodyStateTrailerStart
    StepFinalLf,         // BodyStateFinalLf
};
static_assert(sizeof(kSteps) / sizeof(kSteps[0]) == BodyStateComplete);
static_assert(BodyStateTrailerLine == 10 && BodyStateFinalLf == 12);

}  // namespace

EFI_STATUS FeedBodyParser(MessageParser *Parser, UINT64 Length, const CHAR8 *Data) {
  if (Length == 0 || Data == nullptr || Parser == nullptr) return EFI_INVALID_PARAMETER;

  if (Parser->NoBody) {
    EFI_STATUS Status = Complete(Parser, Data);  // calls back only if a callback is held
    return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
  }
  if (Parser->State == BodyStateComplete) return EFI_SUCCESS;
  if (Parser->State == BodyStateStart) {
    Parser->DeliveredLength = 0;
    Parser->State = Parser->Chunked ? BodyStateChunkSizeStart : BodyStateIdentity;
  }

  const CHAR8 *P = Data;
  const CHAR8 *const End = Data + Length;
  while (P < End && Parser->State < BodyStateComplete && kSteps[Parser->State] != nullptr) {
    EFI_STATUS Status = kSteps[Parser->State](Parser, &P, End);
    if (EFI_ERROR(Status)) return Status;
  }
  if (Parser->State == BodyStateComplete) return EFI_SUCCESS;
  if (Parser->State != BodyStateError && P == End) return EFI_SUCCESS;
  Parser->State = BodyStateError;  // BodyStateError, or a state no step leads to
  return EFI_ABORTED;
}

BOOLEAN EndBodyAtClose(MessageParser *Parser) {
  if (Parser == nullptr || !Parser->UntilClose || Parser->State == BodyStateError) return FALSE;
  Parser->State = BodyStateComplete;  // nothing follows the body, so no completion event
  return TRUE;
}
