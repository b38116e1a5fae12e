// Driving one HTTP child as a firmware caller does: a child from the service binding, tokens
// with events of the caller's own whose notify functions set a flag, Request, Response and Poll
// until the events fire, bounded by a firmware timer.
#pragma once

#include "firmware/check/check.h"

namespace check {

constexpr UINT32 kWaitLimit = 3000;  // ms a token may take before the case gives up on it

struct CallerToken {
  EFI_HTTP_TOKEN Token;
  EFI_HTTP_MESSAGE Message;
  EFI_HTTP_REQUEST_DATA Request;
  EFI_HTTP_RESPONSE_DATA Response;
  EFI_HTTP_HEADER Fields[2];
  CHAR16 Url[96];
  CHAR8 Host[64];
  UINT8 Body[256];
  BOOLEAN Done;  // set by the token's event
};

// One response read whole: the header call, then body calls until BodyLength is 0.
struct Fetched {
  EFI_STATUS Returned;  // by the header call's Response
  EFI_STATUS Status;    // of the header call's token
  EFI_STATUS BodyStatus;
  EFI_HTTP_STATUS_CODE Code;
  UINTN HeaderCount;
  CHAR8 FirstHeader[64];  // "Name: value" of the first field
  Bytes Body;
  UINTN BodyCalls;
};

class HttpCaller {
 public:
  EFI_STATUS Create(EFI_SERVICE_BINDING_PROTOCOL *Service);
  EFI_STATUS Configure(BOOLEAN Ipv6);
  // Configure(NULL) and DestroyChild, whatever state the child is in.
  EFI_STATUS Destroy();
  // The child's protocol as the cases call it: each member checks the level it returns at.
  EFI_HTTP_PROTOCOL *Http() { return Http_; }

  // A token and its event; FALSE when the firmware has no event for it.
  BOOLEAN Prepare(CallerToken *T);
  VOID Forget(CallerToken *T);  // closes the token's event

  // A request token for Method and Url with one Host field; the caller sends it.
  BOOLEAN PrepareRequest(CallerToken *T, EFI_HTTP_METHOD Method, const CHAR8 *Url,
                         const CHAR8 *Host);
  // A response token; a header call asks for the status and fields too.
  BOOLEAN PrepareResponse(CallerToken *T, BOOLEAN HeaderCall, UINTN BodySize);

  // Polls until the token is done; FALSE after kWaitLimit ms on the firmware's timer.
  BOOLEAN Wait(CallerToken *T);
  // Request, then a wait for its transmission; the token's status, or why there is none.
  EFI_STATUS Send(CallerToken *T);
  // Reads one response whole in pieces of PieceSize bytes.
  VOID Fetch(Fetched *Out, UINTN PieceSize);

 private:
  // A copy of the protocol whose members call the driver's with its own interface.
  struct CheckedHttp {
    EFI_HTTP_PROTOCOL Protocol;  // first: a member recovers the record from This
    EFI_HTTP_PROTOCOL *Driver;
  };
  static EFI_STATUS EFIAPI CheckedGetModeData(EFI_HTTP_PROTOCOL *This, EFI_HTTP_CONFIG_DATA *Data);
  static EFI_STATUS EFIAPI CheckedConfigure(EFI_HTTP_PROTOCOL *This, EFI_HTTP_CONFIG_DATA *Data);
  static EFI_STATUS EFIAPI CheckedRequest(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token);
  static EFI_STATUS EFIAPI CheckedCancel(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token);
  static EFI_STATUS EFIAPI CheckedResponse(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token);
  static EFI_STATUS EFIAPI CheckedPoll(EFI_HTTP_PROTOCOL *This);

  CheckedHttp Checked_ = {};
  EFI_SERVICE_BINDING_PROTOCOL *Service_ = nullptr;
  EFI_HANDLE Child_ = nullptr;
  EFI_HTTP_PROTOCOL *Http_ = nullptr;
  EFI_EVENT Limit_ = nullptr;
};

// The header arrays a response hands over are the caller's: freed as a caller must.
VOID FreeHeaders(EFI_HTTP_MESSAGE *Message);
VOID ReleaseFetched(Fetched *F);

}  // namespace check
