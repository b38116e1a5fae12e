// The instance's TLS session, as the TCP session and the request path use it.
#pragma once

#include "platform/uefi.h"

struct HttpInstance;
struct TokenEnvelope;

// Runs the handshake on the connected TCP child, bounded by the armed Timer.
EFI_STATUS RunTlsHandshake(HttpInstance *Instance, EFI_EVENT Timer);
// Closes the TLS send and receive token events of the instance's family.
VOID CloseTlsIoEvents(HttpInstance *Instance);

// A child of the platform's TLS service with its TLS and TLS configuration protocols opened
// (stored through the three pointers); NULL on any failure.
EFI_HANDLE CreateTlsSessionChild(EFI_HANDLE AgentHandle,
                                 EFI_SERVICE_BINDING_PROTOCOL **ServiceBinding,
                                 EFI_TLS_PROTOCOL **TlsProtocol,
                                 EFI_TLS_CONFIGURATION_PROTOCOL **TlsConfigProtocol);
// Destroys the instance's TLS child, if any, and forgets it and its protocols.
VOID DestroyTlsSessionChild(HttpInstance *Instance);
// Hands the new child the client's session parameters and certificates; makes its I/O events.
EFI_STATUS SetupTlsSession(HttpInstance *Instance);
// Sends the session's closing output before the connection is dropped.
EFI_STATUS ShutdownTlsSession(HttpInstance *Instance);
// Encrypts or decrypts one whole record; Result receives a pool buffer owned by the caller.
EFI_STATUS TlsCryptMessage(HttpInstance *Instance, UINT8 *Record, UINTN RecordSize,
                           EFI_TLS_CRYPT_MODE CryptMode, EFI_TLS_FRAGMENT_DATA *Result);
// Reads one record from the server and turns it into plaintext (Result may be empty).
EFI_STATUS ReadHttpsRecord(HttpInstance *Instance, EFI_TLS_FRAGMENT_DATA *Result,
                           EFI_EVENT Timeout);

// The HTTPS form of TransmitMessage, with the same ownership: Message (a serialised request in
// pool memory) goes out as TLS records; on success it is taken, on failure the caller keeps it.
EFI_STATUS TransmitTlsMessage(HttpInstance *Instance, TokenEnvelope *Envelope, VOID *Message,
                              UINTN MessageLength);
