// One serving of a response token, shared by the files of the Response operation: the head of a
// response (response_head.cpp) and its body and completion (response.cpp).
#pragma once

#include "common/http_instance.h"
#include "platform/uefi.h"

struct TokenEnvelope;

struct ServeCall {
  HttpInstance *Instance;
  TokenEnvelope *Envelope;
  EFI_HTTP_TOKEN *Token;
  EFI_HTTP_MESSAGE *Message;
  CHAR8 *HeaderBuffer;    // owned while the call reads a header block
  TokenEnvelope *Paired;  // the request this response answers, until the call ends
};

// Frees the call's header buffer.
VOID ReleaseHeaderBuffer(ServeCall *Call);

// Status line, pairing, header fields and body parser of a new response. Leaves the token to
// the body delivery that follows; any failure is returned for the error exit.
EFI_STATUS ReadResponseHead(ServeCall *Call);

// The I/O time-out on the instance's TimeoutTimer (made on first need).
EFI_STATUS ArmIoTimeout(HttpInstance *Instance);
VOID CancelIoTimeout(HttpInstance *Instance);

// Runs Read() (which waits on TimeoutTimer) with the I/O time-out armed, and disarms it after.
template <typename Read>
EFI_STATUS WithinIoTimeout(HttpInstance *Instance, Read ReadIt) {
  EFI_STATUS Status = ArmIoTimeout(Instance);
  if (EFI_ERROR(Status)) return Status;
  Status = ReadIt();
  CancelIoTimeout(Instance);
  return Status;
}
