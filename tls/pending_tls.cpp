// Stand-ins for the TLS session until it is in place, so that the image links.
#include "tls/tls_session.h"

EFI_STATUS RunTlsHandshake(HttpInstance *Instance, EFI_EVENT Timer) { return EFI_UNSUPPORTED; }
VOID CloseTlsIoEvents(HttpInstance *Instance) {}
