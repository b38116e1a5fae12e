// A TLS service binding whose children carry EFI_TLS_PROTOCOL and
// EFI_TLS_CONFIGURATION_PROTOCOL over scripted records. The driver never looks inside a record,
// so the cipher is the identity: what is under test is the set-up calls, the handshake loop and
// the record framing.
//
// The handshake: BuildResponsePacket with no input on a new session answers the client's hello
// (kClientHello); each server handshake record counts, and the kServerFlightRecords-th is
// answered with kClientFinish and moves the session to data transfer. An alert of level 2 ends
// it in error; closing answers one close_notify alert. Encryption turns a plaintext record
// (length least significant byte first, as the driver hands it over) into an application-data
// record of the same payload; decryption does the reverse.
#pragma once

#include "firmware/check/check.h"

namespace check {

inline constexpr CHAR8 kClientHello[] =
    "\x16\x03\x03\x00\x0b"
    "client-helo";
inline constexpr CHAR8 kClientFinish[] =
    "\x16\x03\x03\x00\x0b"
    "client-done";
inline constexpr CHAR8 kCloseNotify[] = "\x15\x03\x03\x00\x02\x01\x00";
constexpr UINTN kServerFlightRecords = 2;

// What one child was told and did.
struct TlsLog {
  UINTN SessionItems;  // SetSessionData calls
  BOOLEAN HasConnectionEnd;
  UINT32 ConnectionEnd;
  BOOLEAN HasVerifyMethod;
  UINT32 VerifyMethod;
  UINTN VerifyHostSize;
  UINT32 VerifyHostFlags;
  CHAR8 VerifyHostName[64];
  UINTN CipherListSize;
  UINT8 CipherList[16];
  UINTN Certificates;
  Bytes CertificateBytes;  // each certificate, in order
  UINTN Encryptions;
  UINTN Decryptions;
  EFI_TLS_SESSION_STATE State;
  BOOLEAN Destroyed;
};

EFI_STATUS InstallTls();
EFI_STATUS UninstallTls();

// Forgets the children of the last case (each must be destroyed by now).
VOID ForgetTlsChildren();
UINTN TlsChildrenMade();
UINTN LiveTlsChildren();
const TlsLog &TlsChildLog(UINTN Index);

}  // namespace check
