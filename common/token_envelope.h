// Binds one caller token to the TCP tokens used for it. Zero-filled from pool by the Request or
// Response operation; the value of the token's entry in PendingRequests or PendingResponses.
#pragma once

#include "common/tcp_io.h"
#include "platform/uefi.h"

struct HttpInstance;

struct TokenEnvelope {
  EFI_HTTP_TOKEN *HttpToken;  // the caller's token
  HttpInstance *Instance;     // the owning instance
  Tcp4TransmitIo TransmitToken4;
  Tcp6TransmitIo TransmitToken6;
  Tcp4ReceiveIo ReceiveToken4;
  Tcp6ReceiveIo ReceiveToken6;
  BOOLEAN TransmitDone;     // the request's TCP transmission has completed
  BOOLEAN ReceiveDone;      // the response's TCP receive has completed
  EFI_HTTP_METHOD Method;   // of the request, for the body parser of the response it gets
  BOOLEAN TransmitStarted;  // handed to TCP once; a queue walk must never hand it over again
  UINT32 Connection;        // the instance's ConnectionNumber when its body receive was posted
  BOOLEAN ExpectsContinue;  // the request asked for a 100 before its body; until one came
  CHAR8 *Target;            // owned: a queued request's origin-form target, until it is built
};
static_assert(offsetof(TokenEnvelope, TransmitToken4) == 16);
static_assert(offsetof(TokenEnvelope, ReceiveToken4) == 16 + 2 * 56);
static_assert(offsetof(TokenEnvelope, TransmitDone) == 16 + 4 * 56);
