// Test side of the host TLS tests: an OpenSSL server on memory BIOs, and a client that drives an
// EFI_TLS_PROTOCOL the way the driver does (one received record per BuildResponsePacket, the
// 2048-byte first output buffer and its single retry, plaintext records with the length least
// significant byte first).
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "platform/uefi.h"
#include "tests/support/test_certs.h"

namespace quilvane::test {

using Bytes = std::vector<uint8_t>;

struct ServerOptions {
  int MinVersion = TLS1_2_VERSION;
  int MaxVersion = TLS1_3_VERSION;
};

class TlsTestServer {
 public:
  TlsTestServer(const IssuedCertificate &Certificate, const ServerOptions &Options = {});
  TlsTestServer(const TlsTestServer &) = delete;
  TlsTestServer &operator=(const TlsTestServer &) = delete;
  ~TlsTestServer();

  void Feed(std::span<const uint8_t> Bytes);
  // 1 when the handshake is done, 0 while it waits for input, -1 when it failed.
  int Handshake();
  bool HandshakeDone() const;
  void Write(const std::string &Plaintext);
  // All plaintext the fed records carried; Closed is set when a close_notify came, Failed when a
  // record was refused.
  std::string Read(bool *Closed = nullptr, bool *Failed = nullptr);
  void Shutdown();
  // Whole records the server wrote, taken out of its write BIO.
  std::deque<Bytes> TakeRecords();
  std::string ServerName() const;
  SSL *Ssl() { return Ssl_; }

 private:
  SSL_CTX *Ctx_ = nullptr;
  SSL *Ssl_ = nullptr;
  BIO *Read_ = nullptr;
  BIO *Write_ = nullptr;
  Bytes Partial_;
};

struct ClientSetup {
  std::string HostName = "server.test";
  std::vector<Bytes> CaCertificates;
  UINT32 VerifyMethod = EFI_TLS_VERIFY_PEER;
  UINTN FirstOutputSize = 2048;
};

class TlsTestClient {
 public:
  TlsTestClient(EFI_TLS_PROTOCOL *Tls, EFI_TLS_CONFIGURATION_PROTOCOL *Config)
      : Tls_(Tls), Config_(Config) {}

  // The driver's session set-up: end, verify method, host, state, CA certificates.
  EFI_STATUS Configure(const ClientSetup &Setup);
  // BuildResponsePacket with the driver's first size and one retry.
  EFI_STATUS Build(std::span<const uint8_t> Input, Bytes &Output);
  EFI_TLS_SESSION_STATE State();
  EFI_STATUS SetState(EFI_TLS_SESSION_STATE State);
  // Plaintext records of at most 16384 bytes each, encrypted in one ProcessPacket call.
  EFI_STATUS Encrypt(const std::string &Plaintext, Bytes &Ciphertext);
  // One wire record in, the plaintext record out (header included).
  EFI_STATUS Decrypt(std::span<const uint8_t> Record, Bytes &Plain);

  EFI_TLS_PROTOCOL *Tls() { return Tls_; }
  EFI_TLS_CONFIGURATION_PROTOCOL *Config() { return Config_; }
  UINTN FirstOutputSize = 2048;

 private:
  EFI_STATUS Crypt(Bytes Input, EFI_TLS_CRYPT_MODE Mode, Bytes &Output);
  EFI_TLS_PROTOCOL *Tls_;
  EFI_TLS_CONFIGURATION_PROTOCOL *Config_;
  EFI_TLS_VERIFY_HOST Host_{};
  std::string HostName_;
};

struct HandshakeResult {
  EFI_STATUS Status = EFI_SUCCESS;  // of the first failing call, if any
  EFI_TLS_SESSION_STATE State = EfiTlsSessionNotStarted;
  std::deque<Bytes> Left;  // server records not yet handed to the client
};

// Runs the handshake between the two, record by record, until both are done or one fails.
HandshakeResult RunHandshake(TlsTestClient &Client, TlsTestServer &Server);

// Takes whole records off the front of Stream.
std::deque<Bytes> SplitRecords(Bytes &Stream);

}  // namespace quilvane::test
