// Stand-ins for the request and response path until it is in place, so that the image links.
#include "http/http_protocol.h"
#include "transport/tcp_events.h"

EFI_STATUS EFIAPI Request(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Cancel(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Response(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Poll(EFI_HTTP_PROTOCOL *This) { return EFI_UNSUPPORTED; }

VOID EFIAPI TransmitNotify(EFI_EVENT Event, VOID *Context) {}
