// One TLS client session of the host platform: OpenSSL between an input BIO of our own and a
// memory BIO, so that the bytes it produces and consumes travel only through the
// EFI_TLS_PROTOCOL members, never a socket.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/tls/handshake_report.h"
#include "platform/uefi.h"

namespace quilvane::host::tls {

class TlsSession {
 public:
  TlsSession();
  TlsSession(const TlsSession &) = delete;
  TlsSession &operator=(const TlsSession &) = delete;
  ~TlsSession();

  // The two interfaces a child handle carries; their members land in this session.
  EFI_TLS_PROTOCOL *Protocol() { return &Tls_.Protocol; }
  EFI_TLS_CONFIGURATION_PROTOCOL *Configuration() { return &Config_.Protocol; }
  // The session behind an interface, or nullptr when the pointer is not one of ours.
  static TlsSession *FromProtocol(EFI_TLS_PROTOCOL *This);
  static TlsSession *FromConfiguration(EFI_TLS_CONFIGURATION_PROTOCOL *This);

  // False when OpenSSL could not make the session's context.
  bool Ready() const { return Ctx_ != nullptr; }
  EFI_HANDLE Handle() const { return Handle_; }
  void SetHandle(EFI_HANDLE Handle) { Handle_ = Handle; }
  EFI_TLS_SESSION_STATE State() const { return State_; }

  // The members, with their pointer arguments already checked by the EFIAPI entries.
  EFI_STATUS SetSessionData(EFI_TLS_SESSION_DATA_TYPE Type, const VOID *Data, UINTN Size);
  EFI_STATUS GetSessionData(EFI_TLS_SESSION_DATA_TYPE Type, VOID *Data, UINTN *Size);
  EFI_STATUS BuildResponsePacket(std::span<const uint8_t> Input, UINT8 *Buffer, UINTN *Size);
  // Encrypt: plaintext records (type 23, two version bytes, length least significant byte
  // first, payload) in, wire records out. Decrypt: one wire record in, one plaintext record of
  // the same form out, with an empty payload when the record carried no application data.
  EFI_STATUS Encrypt(std::span<const uint8_t> Plaintext, std::vector<uint8_t> &Out);
  EFI_STATUS Decrypt(std::span<const uint8_t> Record, std::vector<uint8_t> &Out);
  // Decrypt with the plaintext record's header and payload in rooms of the caller's: Header
  // of kRecordHeader bytes, Payload of at least the wire record's payload length (a plaintext
  // is never longer). *Plain is the payload's length.
  static constexpr size_t kRecordHeader = 5;
  EFI_STATUS DecryptInto(std::span<const uint8_t> Record, uint8_t *Header,
                         std::span<uint8_t> Payload, size_t *Plain);
  EFI_STATUS SetConfigData(EFI_TLS_CONFIG_DATA_TYPE Type, const VOID *Data, UINTN Size);
  // Marks the session broken, for a result that was made but could not be handed over.
  void Fail();
  // Where each handshake of this session is reported (the service's latest report); it must
  // outlive the session.
  void SetReportSink(HandshakeReport *Sink) { Report_ = Sink; }

 private:
  struct ProtocolRecord {
    UINT64 Signature;
    EFI_TLS_PROTOCOL Protocol;
    TlsSession *Owner;
  };
  struct ConfigRecord {
    UINT64 Signature;
    EFI_TLS_CONFIGURATION_PROTOCOL Protocol;
    TlsSession *Owner;
  };

  EFI_STATUS SetCipherList(const EFI_TLS_CIPHER *Ciphers, size_t Count);
  EFI_STATUS SetVerifyHost(const EFI_TLS_VERIFY_HOST &Host);
  EFI_STATUS SetState(EFI_TLS_SESSION_STATE NewState);
  enum class ReadResult { Drained, PeerClosed, Failed };
  // Reads what the read BIO holds; Out collects application data (nullptr: dropped).
  ReadResult ReadAll(std::vector<uint8_t> *Out);
  ReadResult ReadStopped(int Read);
  // ReadAll straight into Room; Failed, with the session broken, when Room cannot hold it all.
  ReadResult ReadInto(std::span<uint8_t> Room, size_t *Got);
  // What the caller handed over for OpenSSL to read: read where it lies during the call, and
  // kept (copied) only if some of it is still unread when the call returns.
  class Input {
   public:
    void Feed(std::span<const uint8_t> Bytes) { Lent_ = Bytes; }
    size_t Take(uint8_t *Out, size_t Room);
    size_t Pending() const { return Kept_.size() - KeptStart_ + Lent_.size(); }
    void KeepRest();
    void Clear();

   private:
    std::vector<uint8_t> Kept_;
    size_t KeptStart_ = 0;
    std::span<const uint8_t> Lent_;
  };
  static BIO_METHOD *InputMethod();

  EFI_STATUS StartSession();
  void EndSession();
  // Moves the session on with whatever the read BIO holds.
  void Step(bool HadInput);
  void Drain(std::vector<uint8_t> &Out);
  bool HandshakeDone() const;
  void ReportStart();
  void ReportDone();
  void ReportFailure();
  static int VerifyCallback(int Ok, X509_STORE_CTX *Store);

  ProtocolRecord Tls_;
  ConfigRecord Config_;
  EFI_HANDLE Handle_ = nullptr;

  // Configuration, kept across sessions of this child.
  SSL_CTX *Ctx_ = nullptr;  // holds the trusted CA certificates
  int FixedVersion_ = 0;    // 0: TLS 1.2 and 1.3 are offered
  uint32_t VerifyMethod_ = EFI_TLS_VERIFY_PEER;
  uint32_t HostFlags_ = 0;
  std::string HostName_;
  bool HasCipherList_ = false;
  std::string Tls12Ciphers_;
  std::string Tls13Suites_;

  // The current session.
  SSL *Ssl_ = nullptr;
  BIO *Read_ = nullptr;  // owned by Ssl_; reads from Input_
  Input Input_;
  BIO *Write_ = nullptr;  // owned by Ssl_
  EFI_TLS_SESSION_STATE State_ = EfiTlsSessionNotStarted;
  bool CloseSent_ = false;
  // Output that did not fit the caller's buffer, and the input that made it.
  std::vector<uint8_t> Pending_;
  std::vector<uint8_t> PendingInput_;
  HandshakeReport *Report_ = nullptr;
};

// True when QUILVANE_TLS_LOG asks for diagnostics on stderr.
bool TlsLogEnabled();

}  // namespace quilvane::host::tls
