// Stand-ins for the TLS session until it is in place, so that the image links. Without a TLS
// child an "https://" request fails with EFI_DEVICE_ERROR, as on a platform without TLS.
#include "tls/tls_session.h"

EFI_STATUS RunTlsHandshake(HttpInstance *Instance, EFI_EVENT Timer) { return EFI_UNSUPPORTED; }
VOID CloseTlsIoEvents(HttpInstance *Instance) {}

EFI_HANDLE CreateTlsSessionChild(EFI_HANDLE AgentHandle,
                                 EFI_SERVICE_BINDING_PROTOCOL **ServiceBinding,
                                 EFI_TLS_PROTOCOL **TlsProtocol,
                                 EFI_TLS_CONFIGURATION_PROTOCOL **TlsConfigProtocol) {
  return nullptr;
}
EFI_STATUS SetupTlsSession(HttpInstance *Instance) { return EFI_UNSUPPORTED; }
EFI_STATUS ShutdownTlsSession(HttpInstance *Instance) { return EFI_UNSUPPORTED; }
EFI_STATUS TlsCryptMessage(HttpInstance *Instance, UINT8 *Record, UINTN RecordSize,
                           EFI_TLS_CRYPT_MODE CryptMode, EFI_TLS_FRAGMENT_DATA *Result) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS ReadHttpsRecord(HttpInstance *Instance, EFI_TLS_FRAGMENT_DATA *Result,
                           EFI_EVENT Timeout) {
  return EFI_UNSUPPORTED;
}
