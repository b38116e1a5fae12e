#include "tools/status_names.h"

#include <cstdio>

namespace quilvane::tools {

namespace {

struct Named {
  EFI_STATUS Status;
  const char *Name;
  const char *Meaning;
};

const Named kStatuses[] = {
    {EFI_SUCCESS, "EFI_SUCCESS", "success"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR", "the image could not be loaded"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER", "the request was refused as malformed"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED", "not supported"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE", "a buffer has the wrong size"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL", "a buffer is too small"},
    {EFI_NOT_READY, "EFI_NOT_READY", "not ready"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR", "a platform service failed or is missing"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES", "out of memory"},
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

}  // namespace

std::string StatusName(EFI_STATUS Status) {
  for (const Named &N : kStatuses) {
    if (N.Status == Status) return N.Name;
  }
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%016llx", static_cast<unsigned long long>(Status));
  return Text;
}

const char *StatusMeaning(EFI_STATUS Status) {
  for (const Named &N : kStatuses) {
    if (N.Status == Status) return N.Meaning;
  }
  return "unknown status";
}

const char *ResponseStatusMeaning(EFI_STATUS Status) {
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

const char *NotifyEventName(uint32_t Event) {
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

unsigned StatusCodeNumber(EFI_HTTP_STATUS_CODE Code) {
  static const unsigned kNumbers[] = {0,   100, 101, 200, 201, 202, 203, 204, 205, 206, 300,
                                      301, 302, 303, 304, 305, 307, 400, 401, 402, 403, 404,
                                      405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415,
                                      416, 417, 500, 501, 502, 503, 504, 505, 308};
  static_assert(sizeof(kNumbers) / sizeof(kNumbers[0]) == HTTP_STATUS_308_PERMANENT_REDIRECT + 1);
  const auto Index = static_cast<unsigned>(Code);
  return Index < sizeof(kNumbers) / sizeof(kNumbers[0]) ? kNumbers[Index] : 0;
}

}  // namespace quilvane::tools
