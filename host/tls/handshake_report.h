// What the host's TLS saw in the latest handshake of any of its sessions: the agreed version,
// suite and server certificate, or why it failed. The driver only learns that a handshake
// failed; a caller of the host platform (the quilvane command) reads the reason here.
#pragma once

#include <chrono>
#include <string>

namespace quilvane::host::tls {

struct HandshakeReport {
  enum class Outcome { None, Done, Failed };
  enum class Failure {
    None,
    NotVerified,      // the server's certificate did not verify
    NoSharedVersion,  // no protocol version both sides accept
    NoSharedCipher,   // no cipher suite both sides accept (or the server's handshake_failure)
    Other,
  };

  Outcome Result = Outcome::None;  // None: no handshake began, or it never ended
  Failure Why = Failure::None;
  std::string Detail;  // OpenSSL's words for a failure, or for the alert the server sent

  std::string Version;  // "TLSv1.3"
  std::string Cipher;   // its IANA name, "TLS_AES_256_GCM_SHA384"
  // The server's certificate; when verification failed, the one it failed at.
  std::string Subject, Issuer, NotBefore, NotAfter;
  std::string VerifyError;  // "certificate has expired", ...
  std::string CheckedName;  // the host name or address the certificate was checked against

  std::chrono::steady_clock::time_point Started{}, Ended{};
};

}  // namespace quilvane::host::tls
