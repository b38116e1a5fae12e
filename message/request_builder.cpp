#include "message/request_builder.h"

#include "common/globals.h"
#include "common/memory.h"
#include "common/scope_exit.h"
#include "message/header_fields.h"

namespace {

// Room for the longest method word, the space and " HTTP/1.1\r\n".
constexpr UINTN kRequestLineExtra = 19;
constexpr CHAR8 kVersionText[] = " HTTP/1.1\r\n";

// Reads the method as the 32 bits the caller stored: a C caller may store any value there,
// which is not a valid value of the enumeration in C++.
const CHAR8 *MethodWord(const EFI_HTTP_METHOD *Field) {
  UINT32 Method = 0;
  CopyMem(&Method, Field, sizeof(Method));
  switch (Method) {
    case HttpMethodGet:
      return "GET";
    case HttpMethodPost:
      return "POST";
    case HttpMethodPatch:
      return "PATCH";
    case HttpMethodHead:
      return "HEAD";
    case HttpMethodPut:
      return "PUT";
    case HttpMethodDelete:
      return "DELETE";
    default:
      return nullptr;
  }
}

BOOLEAN AddSize(UINTN *Total, UINTN More) {
  if (*Total > ~static_cast<UINTN>(0) - More) return FALSE;
  *Total += More;
  return TRUE;
}

// The header block of a request's fields, made by the platform's Build (*Block is pool memory,
// or null when Build gave none).
EFI_STATUS BuildHeaderBlock(const EFI_HTTP_MESSAGE *Message, UINTN *BlockSize, VOID **Block) {
  EFI_STATUS Status = CheckHeaderFields(Message->HeaderCount, Message->Headers);
  if (EFI_ERROR(Status)) return Status;  // whatever the platform's Build would let through
  EFI_HTTP_UTILITIES_PROTOCOL *Utilities = nullptr;
  Status = gBS->LocateProtocol(&gEfiHttpUtilitiesProtocolGuid, nullptr,
                               reinterpret_cast<VOID **>(&Utilities));
  if (EFI_ERROR(Status)) return Status;
  if (Utilities == nullptr) return EFI_NOT_FOUND;

  EFI_HTTP_HEADER **AppendList = static_cast<EFI_HTTP_HEADER **>(
      AllocateZeroPool(Message->HeaderCount * sizeof(EFI_HTTP_HEADER *)));
  if (AppendList == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN I = 0; I < Message->HeaderCount; I++) AppendList[I] = &Message->Headers[I];
  Status = Utilities->Build(Utilities, 0, nullptr, 0, nullptr, Message->HeaderCount, AppendList,
                            BlockSize, Block);
  FreePool(AppendList);
  if (EFI_ERROR(Status)) *Block = nullptr;  // a failed Build hands nothing over
  return Status;
}

// "METHOD TARGET HTTP/1.1\r\n" at Buffer; the number of bytes written.
UINTN WriteRequestLine(CHAR8 *Buffer, const CHAR8 *Word, const CHAR8 *Target, UINTN TargetLength) {
  const UINTN WordLength = AsciiStrLen(Word);
  UINTN Written = 0;
  CopyMem(Buffer, Word, WordLength);
  Written = WordLength;
  Buffer[Written++] = ' ';
  CopyMem(Buffer + Written, Target, TargetLength);
  Written += TargetLength;
  CopyMem(Buffer + Written, kVersionText, sizeof(kVersionText) - 1);
  return Written + sizeof(kVersionText) - 1;
}

}  // namespace

EFI_STATUS BuildRequestMessage(const EFI_HTTP_MESSAGE *Message, const CHAR8 *RequestTarget,
                               CHAR8 **RequestMessage, UINTN *RequestSize) {
  if (Message == nullptr || RequestMessage == nullptr || RequestSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  const EFI_HTTP_REQUEST_DATA *Request = Message->Data.Request;
  UINTN HeaderBlockSize = 0;
  VOID *HeaderBlock = nullptr;
  auto FreeHeaderBlock = ScopeExit([&] { FreePool(HeaderBlock); });

  if (Request != nullptr) {
    if (RequestTarget == nullptr || Message->HeaderCount == 0 || Message->Headers == nullptr) {
      return EFI_INVALID_PARAMETER;  // a request always carries at least one header field
    }
    EFI_STATUS Status = BuildHeaderBlock(Message, &HeaderBlockSize, &HeaderBlock);
    if (EFI_ERROR(Status) || HeaderBlock == nullptr) return Status;
  } else if (Message->HeaderCount != 0 || Message->BodyLength == 0 || Message->Body == nullptr) {
    return EFI_INVALID_PARAMETER;  // a body-only message is body bytes and nothing else
  }

  // The buffer holds exactly what is written: a request whose body follows later (Body null)
  // reserves no room for it.
  UINTN BodySize = Message->Body != nullptr ? Message->BodyLength : 0;
  UINTN TargetLength = Request != nullptr ? AsciiStrLen(RequestTarget) : 0;
  UINTN Total = 0;
  *RequestMessage = nullptr;
  if (Request != nullptr &&
      (!AddSize(&Total, TargetLength) || !AddSize(&Total, kRequestLineExtra) ||
       !AddSize(&Total, HeaderBlockSize))) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (!AddSize(&Total, BodySize)) return EFI_OUT_OF_RESOURCES;
  const CHAR8 *Word = Request != nullptr ? MethodWord(&Request->Method) : nullptr;
  if (Request != nullptr && Word == nullptr) return EFI_INVALID_PARAMETER;
  CHAR8 *Buffer = static_cast<CHAR8 *>(AllocateZeroPool(Total));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;

  UINTN Written = 0;
  if (Request != nullptr) {
    Written = WriteRequestLine(Buffer, Word, RequestTarget, TargetLength);
    CopyMem(Buffer + Written, HeaderBlock, HeaderBlockSize);
    Written += HeaderBlockSize;
  }
  if (BodySize != 0) {
    CopyMem(Buffer + Written, Message->Body, BodySize);
    Written += BodySize;
  }
  *RequestMessage = Buffer;
  *RequestSize = Written;
  return EFI_SUCCESS;
}
