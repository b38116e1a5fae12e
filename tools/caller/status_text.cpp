/*
 * Maps UEFI statuses, HTTP notify events and HTTP status code enumerators to constant text or
 * numbers. The status lookups share one table through Find, and ResponseStatusMeaning overrides a
 * few entries before it falls back to StatusMeaning. Text results are string literals, so callers
 * free nothing, and no state is kept between calls.
 */
#include "tools/caller/status_text.h"

namespace quilvane::caller {

namespace {

struct Named {
  EFI_STATUS Status;
  const CHAR8 *Name;
  const CHAR8 *Meaning;
};

// StatusName and StatusMeaning read the same row, so a status added here becomes known to both.
// Order would matter only for a status listed twice, as the first match wins.
constexpr Named kStatuses[] = {
    {EFI_SUCCESS, "EFI_SUCCESS", "success"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR", "the image could not be loaded"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER", "the request was refused as malformed"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED", "not supported"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE", "a buffer has the wrong size"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL", "a buffer is too small"},
    {EFI_NOT_READY, "EFI_NOT_READY", "not ready"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR", "a platform service failed or is missing"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED", "the volume is write-protected"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES", "out of memory"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED", "the volume is corrupted"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL", "the volume is full"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA", "no medium in the device"},
    {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED", "the medium changed"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND", "not found"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED", "access denied"},
    {EFI_NO_RESPONSE, "EFI_NO_RESPONSE", "no response"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING", "no DNS server is known"},
    {EFI_TIMEOUT, "EFI_TIMEOUT", "timed out"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED", "the instance is not started"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED", "already started"},
    {EFI_ABORTED, "EFI_ABORTED", "aborted"},
    {EFI_ICMP_ERROR, "EFI_ICMP_ERROR", "an ICMP error arrived"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR", "the server broke the protocol"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION", "the server could not be trusted"},
    {EFI_HTTP_ERROR, "EFI_HTTP_ERROR", "the server answered with an error status"},
    {EFI_NETWORK_UNREACHABLE, "EFI_NETWORK_UNREACHABLE", "the network is unreachable"},
    {EFI_HOST_UNREACHABLE, "EFI_HOST_UNREACHABLE", "the host is unreachable"},
    {EFI_PROTOCOL_UNREACHABLE, "EFI_PROTOCOL_UNREACHABLE", "the protocol is unreachable"},
    {EFI_PORT_UNREACHABLE, "EFI_PORT_UNREACHABLE", "the port is unreachable"},
    {EFI_CONNECTION_FIN, "EFI_CONNECTION_FIN", "the server closed the connection"},
    {EFI_CONNECTION_RESET, "EFI_CONNECTION_RESET", "the server reset the connection"},
    {EFI_CONNECTION_REFUSED, "EFI_CONNECTION_REFUSED", "the server refused the connection"},
};

// Scans linearly and returns a pointer into the static table, valid for the whole run; null tells
// the callers to use their own fallback.
const Named *Find(EFI_STATUS Status) {
  for (const Named &N : kStatuses) {
    if (N.Status == Status) return &N;
  }
  return nullptr;
}

}  // namespace

const CHAR8 *StatusName(EFI_STATUS Status) {
  const Named *N = Find(Status);
  return N != nullptr ? N->Name : nullptr;
}

const CHAR8 *StatusMeaning(EFI_STATUS Status) {
  const Named *N = Find(Status);
  return N != nullptr ? N->Meaning : "unknown status";
}

// Handles only the statuses whose table text would mislead on a response. EFI_INVALID_PARAMETER,
// for one, is a refused request in the table but an unparsable response here, while EFI_TIMEOUT
// falls through to "timed out".
const CHAR8 *ResponseStatusMeaning(EFI_STATUS Status) {
  switch (Status) {
    case EFI_INVALID_PARAMETER:
      return "the response could not be parsed";
    case EFI_NOT_READY:
      return "the response's status line did not end";
    case EFI_ABORTED:
      return "the response was cut off, or its framing is malformed";
    default:
      return StatusMeaning(Status);
  }
}

const CHAR8 *NotifyEventName(UINT32 Event) {
  switch (Event) {
    case HttpNotifyHostLookup:
      return "HostLookup";
    case HttpNotifyTcpConnect:
      return "TcpConnect";
    case HttpNotifyTlsHandshake:
      return "TlsHandshake";
    case HttpNotifyConnectionSetup:
      return "ConnectionSetup";
    default:
      return "Unknown";
  }
}

// The enumerator is a position, not the number itself, so the table must follow the enum's order:
// HTTP_STATUS_404_NOT_FOUND is 21, and kNumbers[21] is 404. 308 stands last because its enumerator
// does.
UINT32 StatusCodeNumber(EFI_HTTP_STATUS_CODE Code) {
  constexpr UINT16 kNumbers[] = {0,   100, 101, 200, 201, 202, 203, 204, 205, 206, 300,
                                 301, 302, 303, 304, 305, 307, 400, 401, 402, 403, 404,
                                 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415,
                                 416, 417, 500, 501, 502, 503, 504, 505, 308};
  // Catches a missing or extra entry at build time, but not two swapped ones.
  static_assert(sizeof(kNumbers) / sizeof(kNumbers[0]) == HTTP_STATUS_308_PERMANENT_REDIRECT + 1);
  // As unsigned, a negative value becomes a huge index, so the single upper bound below rejects it
  // too and yields 0.
  const UINT32 Index = static_cast<UINT32>(Code);
  return Index < sizeof(kNumbers) / sizeof(kNumbers[0]) ? kNumbers[Index] : 0;
}

}  // namespace quilvane::caller
