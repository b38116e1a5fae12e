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

// True when the text, after its blanks, begins with a decimal digit.
BOOLEAN HoldsDigits(const CHAR8 *Text) {
  while (*Text == ' ' || *Text == '\t') Text++;
  return IsDecimalDigit(*Text);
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

  const EFI_HTTP_HEADER *Coding = FindHeaderField(HeaderCount, Headers, "Transfer-Encoding");
  Record->Chunked = Coding != nullptr && CompareTextNoCase(Coding->FieldValue, "identity") != 0;

  BOOLEAN EmptyBody = FALSE;
  const EFI_HTTP_HEADER *Length = FindHeaderField(HeaderCount, Headers, "Content-Length");
  if (Length != nullptr && Length->FieldValue != nullptr) {
    EFI_STATUS Status = DecimalTextToNumber(Length->FieldValue, nullptr, &Record->ContentLength);
    // A length that reads 0 is an empty body; without this the first run fed in, which may be
    // the next pipelined response, would be taken as the body. A chunked body ends on its own.
    EmptyBody = !EFI_ERROR(Status) && Record->ContentLength == 0 &&
                HoldsDigits(Length->FieldValue) && !Record->Chunked;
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
  EFI_STATUS Status = EFI_SUCCESS;
  while (P < End) {
    const CHAR8 C = *P;
    switch (Parser->State) {
      case BodyStateIdentity: {
        UINT64 Left = static_cast<UINT64>(End - P);
        UINT64 Want = Parser->ContentLength - Parser->DeliveredLength;
        UINT64 NewContentLength = Parser->ContentLength;
        if (Want == 0) {
          // No usable length: the run is the rest of the body.
          Want = Left;
          NewContentLength = Parser->DeliveredLength + Left;
        }
        UINT64 Take = Want < Left ? Want : Left;
        Status = Emit(Parser, BodyEventData, P, Take);
        if (EFI_ERROR(Status)) return Status;
        Parser->ContentLength = NewContentLength;
        Parser->DeliveredLength += Take;
        P += Take;
        if (Parser->DeliveredLength == Parser->ContentLength) {
          Status = Complete(Parser, P);
          return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
        }
        break;
      }

      case BodyStateChunkSizeStart:
        Parser->ChunkSize = 0;
        Parser->State = BodyStateChunkSize;
        break;

      case BodyStateChunkSize:
        if (IsHexDigit(C)) {
          if (Parser->ChunkSize > kMaxChunkSizeBeforeDigit) return EFI_INVALID_PARAMETER;
          Parser->ChunkSize = Parser->ChunkSize * 16 + HexDigitValue(C);
          P++;
        } else if (C == ';') {
          P++;
          Parser->State = BodyStateChunkExtension;
        } else if (C == '\r') {
          P++;
          Parser->State = BodyStateChunkSizeLf;
        } else {
          Parser->State = BodyStateError;
        }
        break;

      case BodyStateChunkExtension:
        if (C == '\r') Parser->State = BodyStateChunkSizeLf;
        P++;
        break;

      case BodyStateChunkSizeLf:
        if (C != '\n') {
          Parser->State = BodyStateError;
        } else {
          P++;
          if (Parser->ChunkSize != 0) {
            Parser->ChunkDelivered = 0;
            Parser->State = BodyStateChunkData;
          } else {
            Parser->State = BodyStateTrailerStart;  // the last chunk, or a trailer line's end
          }
        }
        break;

      case BodyStateChunkData: {
        UINT64 Left = static_cast<UINT64>(End - P);
        UINT64 Want = Parser->ChunkSize - Parser->ChunkDelivered;
        UINT64 Take = Want < Left ? Want : Left;
        if (Take != 0) {
          Status = Emit(Parser, BodyEventData, P, Take);
          if (EFI_ERROR(Status)) return Status;
          Parser->ChunkDelivered += Take;
          P += Take;
        }
        if (Parser->ChunkDelivered == Parser->ChunkSize) Parser->State = BodyStateChunkDataCr;
        break;
      }

      case BodyStateChunkDataCr:
        P++;
        Parser->State = C == '\r' ? BodyStateChunkDataLf : BodyStateError;
        break;

      case BodyStateChunkDataLf:
        if (C == '\n') {
          P++;
          Parser->State = BodyStateChunkSizeStart;
        } else {
          Parser->State = BodyStateError;
        }
        break;

      case BodyStateTrailerStart:
        if (C == '\r') {
          P++;
          Parser->State = BodyStateFinalLf;
        } else {
          Parser->State = BodyStateTrailerLine;
        }
        break;

      case BodyStateTrailerLine:
        if (C == '\r') Parser->State = BodyStateChunkSizeLf;
        P++;
        break;

      case BodyStateFinalLf:
        if (C != '\n') {
          Parser->State = BodyStateError;
          break;
        }
        P++;
        Status = Complete(Parser, P);
        return EFI_ERROR(Status) ? Status : EFI_SUCCESS;

      case BodyStateComplete:
        return EFI_SUCCESS;

      default:  // BodyStateError, or a state no step leads to
        Parser->State = BodyStateError;
        return EFI_ABORTED;
    }
  }
  return Parser->State == BodyStateError ? EFI_ABORTED : EFI_SUCCESS;
}
