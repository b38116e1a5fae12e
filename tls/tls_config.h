// The steps of the TLS session set-up, and the record I/O between the TLS child and TCP. Only
// the TLS folder (and its tests) calls them.
#pragma once

#include "platform/uefi.h"
#include "tls/net_buffer.h"

struct HttpInstance;

// Hands the "HttpTlsCipherList" variable to the TLS protocol; EFI_NOT_FOUND when it is absent.
EFI_STATUS LoadTlsCipherList(HttpInstance *Instance);
// Checks the whole "TlsCaCertificate" variable, then hands each certificate in it to the TLS
// configuration protocol, in variable order.
EFI_STATUS LoadTlsCaCertificates(HttpInstance *Instance);
// Events and presets of the TLS send and receive tokens of the instance's family.
EFI_STATUS CreateTlsIoEvents(HttpInstance *Instance);

// Sends the data of Buffer with the TLS send token; returns once TCP has completed it.
EFI_STATUS TlsTcpSend(HttpInstance *Instance, NetBuffer *Buffer);
// Reads exactly one TLS record (header and payload) into one flat pool buffer that the caller
// frees: the header is read first, then the payload straight into the buffer. A signalled
// Timeout ends the wait with EFI_TIMEOUT; NULL waits without limit.
EFI_STATUS ReadTlsRecordFlat(HttpInstance *Instance, UINT8 **Record, UINT32 *Length,
                             EFI_EVENT Timeout);
