/*
 * Drives one OpenSSL client session behind a TLS protocol and its configuration protocol. Most
 * settings are only stored; StartSession applies them to a new SSL object when BuildResponsePacket
 * is first called in the not-started state. From then on BuildResponsePacket lends the peer's
 * bytes to Input_, Step advances whatever State_ calls for, and Drain collects what OpenSSL wrote.
 * Encrypt and DecryptInto carry application records and work only in the data-transferring state.
 * A failure moves State_ to the error state, and setting it to not started drops the SSL object
 * but keeps the settings.
 */
#include "host/tls/tls_session.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/tls/tls_protocol.h"

namespace quilvane::host::tls {

namespace {

// Tags that tell our interfaces from pointers that are not ours.
constexpr UINT64 kProtocolSignature = 0x5053534c54534f48;
constexpr UINT64 kConfigSignature = 0x4343534c54534f48;
constexpr size_t kMaxPlaintext = 16384;  // the record-layer bound on one plaintext fragment
constexpr size_t kHeaderSize = sizeof(TLS_RECORD_HEADER);

// Both strings are printed as they are, one after the other; Format is not interpreted, so a
// percent sign in it has no effect.
void Log(const char *Format, const char *Detail) {
  if (TlsLogEnabled()) std::fprintf(stderr, "host/tls: %s%s\n", Format, Detail);
}

// OpenSSL keeps failures on a per-thread queue; nothing of it may leak into later calls, and it
// is shown only when asked for.
void LogFailure(const char *What, SSL *Ssl) {
  if (TlsLogEnabled()) {
    std::fprintf(stderr, "host/tls: %s failed\n", What);
    // Ssl is null for failures outside a running session, where there is no verification result to
    // show.
    if (Ssl != nullptr) {
      long Verify = SSL_get_verify_result(Ssl);
      if (Verify != X509_V_OK) {
        std::fprintf(stderr, "host/tls: certificate: %s\n", X509_verify_cert_error_string(Verify));
      }
    }
    ERR_print_errors_cb(
        [](const char *Text, size_t Length, void *) {
          std::fprintf(stderr, "host/tls: %.*s", static_cast<int>(Length), Text);
          return 1;
        },
        nullptr);
  }
  // Needed when logging is off and nothing was printed. An entry left behind would make a later
  // SSL_get_error report a failure for a call that merely wants more input.
  ERR_clear_error();
}

// Translates flag by flag, so the two sets of constants need not share values. A bit without a
// pair is dropped here, but SetVerifyHost has already refused bits outside kKnownHostFlags.
unsigned int OpenSslHostFlags(uint32_t Flags) {
  struct Pair {
    uint32_t Efi;
    unsigned int Ssl;
  };
  static constexpr Pair kPairs[] = {
      {EFI_TLS_VERIFY_FLAG_ALWAYS_CHECK_SUBJECT, X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT},
      {EFI_TLS_VERIFY_FLAG_NO_WILDCARDS, X509_CHECK_FLAG_NO_WILDCARDS},
      {EFI_TLS_VERIFY_FLAG_NO_PARTIAL_WILDCARDS, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS},
      {EFI_TLS_VERIFY_FLAG_MULTI_LABEL_WILDCARDS, X509_CHECK_FLAG_MULTI_LABEL_WILDCARDS},
      {EFI_TLS_VERIFY_FLAG_SINGLE_LABEL_SUBDOMAINS, X509_CHECK_FLAG_SINGLE_LABEL_SUBDOMAINS},
      {EFI_TLS_VERIFY_FLAG_NEVER_CHECK_SUBJECT, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT},
  };
  unsigned int Result = 0;
  for (const Pair &P : kPairs) {
    if (Flags & P.Efi) Result |= P.Ssl;
  }
  return Result;
}

// The six low bits, as many as OpenSslHostFlags has pairs. A flag added there must be added here
// too, or SetVerifyHost turns it away.
constexpr uint32_t kKnownHostFlags = 0x3F;
constexpr uint32_t kKnownVerifyBits =
    EFI_TLS_VERIFY_PEER | EFI_TLS_VERIFY_FAIL_IF_NO_PEER_CERT | EFI_TLS_VERIFY_CLIENT_ONCE;

// An address literal, with the brackets of a URL host taken off, or empty for a DNS name.
std::string IpLiteral(const std::string &Host) {
  std::string Text = Host;
  // "[::1]" becomes "::1", which inet_pton takes as IPv6 and which is returned without brackets;
  // "example.com" fails both parses and gives an empty string.
  if (Text.size() >= 2 && Text.front() == '[' && Text.back() == ']') {
    Text = Text.substr(1, Text.size() - 2);
  }
  unsigned char Address[16];
  if (inet_pton(AF_INET, Text.c_str(), Address) == 1) return Text;
  if (inet_pton(AF_INET6, Text.c_str(), Address) == 1) return Text;
  return {};
}

// Size holds the room on entry and the needed or written length on return. A caller may therefore
// ask with size 0 and a null Data, get EFI_BUFFER_TOO_SMALL and the length, and call again; Data
// is not touched in the first call.
EFI_STATUS Reply(const void *Value, size_t Length, VOID *Data, UINTN *Size) {
  if (*Size < Length) {
    *Size = Length;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Data, Value, Length);
  *Size = Length;
  return EFI_SUCCESS;
}

// Builds the colon-separated form that OpenSSL's cipher setters parse; no ciphers give an empty
// string.
std::string JoinNames(const std::vector<const SSL_CIPHER *> &Ciphers) {
  std::string Joined;
  for (const SSL_CIPHER *Cipher : Ciphers) {
    if (!Joined.empty()) Joined += ':';
    Joined += SSL_CIPHER_get_name(Cipher);
  }
  return Joined;
}

std::string NameText(const X509_NAME *Name) {
  if (Name == nullptr) return {};
  BIO *Out = BIO_new(BIO_s_mem());
  if (Out == nullptr) return {};
  // Without the ESC_MSB flag, bytes above 127 are written as they are, so a UTF-8 name stays
  // readable instead of turning into hex escapes.
  X509_NAME_print_ex(Out, Name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char *Text = nullptr;
  const long Length = BIO_get_mem_data(Out, &Text);
  // Text points into the BIO's own buffer, so it is copied before BIO_free.
  std::string Result(Text, Length > 0 ? static_cast<size_t>(Length) : 0);
  BIO_free(Out);
  return Result;
}

std::string TimeText(const ASN1_TIME *Time) {
  if (Time == nullptr) return {};
  BIO *Out = BIO_new(BIO_s_mem());
  if (Out == nullptr) return {};
  ASN1_TIME_print(Out, Time);
  char *Text = nullptr;
  const long Length = BIO_get_mem_data(Out, &Text);
  std::string Result(Text, Length > 0 ? static_cast<size_t>(Length) : 0);
  BIO_free(Out);
  return Result;
}

// The text is copied into the report, which therefore does not depend on the certificate living
// on. A null certificate leaves the fields as they were.
void DescribeCertificate(X509 *Certificate, HandshakeReport *Report) {
  if (Certificate == nullptr) return;
  Report->Subject = NameText(X509_get_subject_name(Certificate));
  Report->Issuer = NameText(X509_get_issuer_name(Certificate));
  Report->NotBefore = TimeText(X509_get0_notBefore(Certificate));
  Report->NotAfter = TimeText(X509_get0_notAfter(Certificate));
}

// The session an OpenSSL handle belongs to, for the verification callback.
int SessionIndex() {
  // The index is reserved once for the whole process and shared by all sessions; StartSession
  // stores under it and VerifyCallback reads it back.
  static const int Index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return Index;
}

// Sorts an OpenSSL reason code into the few causes a caller can act on. A code not listed,
// including 0 from an empty error queue, becomes Other.
HandshakeReport::Failure FailureOf(int Reason) {
  switch (Reason) {
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_WRONG_SSL_VERSION:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_VERSION_TOO_HIGH:
      return HandshakeReport::Failure::NoSharedVersion;
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_WRONG_CIPHER_RETURNED:
      return HandshakeReport::Failure::NoSharedCipher;
    default:
      return HandshakeReport::Failure::Other;
  }
}

}  // namespace

// The environment is read once, on the first call, so changing the variable later has no effect.
// Unset, empty and "0" mean off; any other text, such as "1", means on.
bool TlsLogEnabled() {
  static const bool Enabled = [] {
    const char *Value = std::getenv("QUILVANE_TLS_LOG");
    return Value != nullptr && *Value != '\0' && std::strcmp(Value, "0") != 0;
  }();
  return Enabled;
}

size_t TlsSession::Input::Take(uint8_t *Out, size_t Room) {
  size_t Given = 0;
  if (KeptStart_ < Kept_.size()) {
    Given = std::min(Room, Kept_.size() - KeptStart_);
    std::memcpy(Out, Kept_.data() + KeptStart_, Given);
    KeptStart_ += Given;
    if (KeptStart_ == Kept_.size()) Clear();
  }
  const size_t More = std::min(Room - Given, Lent_.size());
  if (More != 0) {
    std::memcpy(Out + Given, Lent_.data(), More);
    Lent_ = Lent_.subspan(More);
    Given += More;
  }
  return Given;
}

// Copies the bytes OpenSSL has not taken yet behind those already kept. It must run before control
// returns to the caller, since Lent_ is only a view of the caller's memory.
void TlsSession::Input::KeepRest() {
  if (Lent_.empty()) return;
  Kept_.insert(Kept_.end(), Lent_.begin(), Lent_.end());
  Lent_ = {};
}

void TlsSession::Input::Clear() {
  Kept_.clear();
  KeptStart_ = 0;
  Lent_ = {};
}

// The read side of the session: OpenSSL takes the caller's bytes where they lie, instead of
// from a copy in a memory BIO.
BIO_METHOD *TlsSession::InputMethod() {
  // One method table serves all sessions and is never freed. If its creation fails, the null
  // result is kept too, and StartSession then reports EFI_OUT_OF_RESOURCES.
  static BIO_METHOD *Method = [] {
    BIO_METHOD *M = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quilvane input");
    if (M == nullptr) return M;
    BIO_meth_set_read(M, [](BIO *Bio, char *Out, int Room) -> int {
      BIO_clear_retry_flags(Bio);
      auto *From = static_cast<Input *>(BIO_get_data(Bio));
      const size_t Got =
          Room <= 0 ? 0 : From->Take(reinterpret_cast<uint8_t *>(Out), static_cast<size_t>(Room));
      // A result of -1 with the retry flag reaches the session as SSL_ERROR_WANT_READ, which Step
      // and ReadStopped treat as waiting; 0 could be taken for a closed connection.
      if (Got == 0) {
        BIO_set_retry_read(Bio);  // wait for the next record, never end of stream
        return -1;
      }
      return static_cast<int>(Got);
    });
    BIO_meth_set_ctrl(M, [](BIO *Bio, int Command, long, void *) -> long {
      switch (Command) {
        case BIO_CTRL_PENDING:
          return static_cast<long>(static_cast<Input *>(BIO_get_data(Bio))->Pending());
        case BIO_CTRL_FLUSH:
          return 1;
        default:
          return 0;
      }
    });
    BIO_meth_set_create(M, [](BIO *Bio) -> int {
      // OpenSSL refuses to read from a BIO that is not marked as initialized.
      BIO_set_init(Bio, 1);
      return 1;
    });
    return M;
  }();
  return Method;
}

TlsSession::TlsSession() {
  Tls_.Signature = kProtocolSignature;
  Tls_.Owner = this;
  FillTlsProtocol(Tls_.Protocol);
  Config_.Signature = kConfigSignature;
  Config_.Owner = this;
  FillTlsConfiguration(Config_.Protocol);

  Ctx_ = SSL_CTX_new(TLS_client_method());
  // The object still exists after this; the methods that need the context check it for null and
  // return EFI_OUT_OF_RESOURCES.
  if (Ctx_ == nullptr) {
    LogFailure("SSL_CTX_new", nullptr);
    return;
  }
  // One record in, one step: a renegotiation would change keys in the middle of the data path.
  SSL_CTX_set_options(Ctx_, SSL_OP_NO_RENEGOTIATION);
}

TlsSession::~TlsSession() {
  // The session goes before the context it was made from.
  EndSession();
  SSL_CTX_free(Ctx_);
  Tls_.Signature = 0;
  Config_.Signature = 0;
}

// Wipes the report of the previous handshake, whichever session wrote it, so that no old
// certificate or error is mixed into the new one.
void TlsSession::ReportStart() {
  if (Report_ == nullptr) return;
  *Report_ = {};
  Report_->Started = std::chrono::steady_clock::now();
  Report_->CheckedName = HostName_;
}

void TlsSession::ReportDone() {
  if (Report_ == nullptr) return;
  Report_->Result = HandshakeReport::Outcome::Done;
  Report_->Ended = std::chrono::steady_clock::now();
  Report_->Version = SSL_get_version(Ssl_);
  const SSL_CIPHER *Cipher = SSL_get_current_cipher(Ssl_);
  if (Cipher != nullptr) Report_->Cipher = SSL_CIPHER_standard_name(Cipher);
  // The get0 call lends the certificate without a new reference, so it must not be freed here.
  DescribeCertificate(SSL_get0_peer_certificate(Ssl_), Report_);
}

// Read before the failure is logged, which empties OpenSSL's queue.
void TlsSession::ReportFailure() {
  if (Report_ == nullptr) return;
  Report_->Result = HandshakeReport::Outcome::Failed;
  Report_->Ended = std::chrono::steady_clock::now();
  // Peeks at the oldest entry, usually the root cause, and leaves the queue as it is for
  // LogFailure to print.
  const unsigned long Error = ERR_peek_error();
  if (const char *Reason = ERR_reason_error_string(Error)) Report_->Detail = Reason;
  // A recorded verification error takes precedence over the reason code, which would only say that
  // verification failed.
  if (!Report_->VerifyError.empty()) {
    Report_->Why = HandshakeReport::Failure::NotVerified;
  } else {
    Report_->Why = FailureOf(ERR_GET_REASON(Error));
  }
}

// Keeps the certificate and the reason of the first verification failure; the verdict is
// OpenSSL's own.
int TlsSession::VerifyCallback(int Ok, X509_STORE_CTX *Store) {
  SSL *Ssl =
      static_cast<SSL *>(X509_STORE_CTX_get_ex_data(Store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto *Self =
      Ssl != nullptr ? static_cast<TlsSession *>(SSL_get_ex_data(Ssl, SessionIndex())) : nullptr;
  // OpenSSL may call this several times for one chain; the empty VerifyError marks that no failure
  // has been kept yet, so later ones do not overwrite the first.
  if (!Ok && Self != nullptr && Self->Report_ != nullptr && Self->Report_->VerifyError.empty()) {
    Self->Report_->VerifyError = X509_verify_cert_error_string(X509_STORE_CTX_get_error(Store));
    DescribeCertificate(X509_STORE_CTX_get_current_cert(Store), Self->Report_);
  }
  // Returning Ok unchanged matters: a 1 here after a failure would make OpenSSL accept the
  // certificate.
  return Ok;
}

// Protocol is a member of a ProtocolRecord, so stepping back by its offset reaches the tag and the
// owner. Null or a wrong tag gives nullptr, which the protocol functions turn into
// EFI_INVALID_PARAMETER.
TlsSession *TlsSession::FromProtocol(EFI_TLS_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  auto *Record = reinterpret_cast<ProtocolRecord *>(reinterpret_cast<char *>(This) -
                                                    offsetof(ProtocolRecord, Protocol));
  return Record->Signature == kProtocolSignature ? Record->Owner : nullptr;
}

TlsSession *TlsSession::FromConfiguration(EFI_TLS_CONFIGURATION_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  auto *Record = reinterpret_cast<ConfigRecord *>(reinterpret_cast<char *>(This) -
                                                  offsetof(ConfigRecord, Protocol));
  return Record->Signature == kConfigSignature ? Record->Owner : nullptr;
}

bool TlsSession::HandshakeDone() const { return Ssl_ != nullptr && SSL_is_init_finished(Ssl_); }

// For results that were consumed from the record stream but could not be delivered: the two sides
// no longer agree on what was received, so Encrypt and DecryptInto answer EFI_NOT_READY from here
// on.
void TlsSession::Fail() {
  State_ = EfiTlsSessionError;
  Log("session marked broken: a result could not be handed over", "");
}

EFI_STATUS TlsSession::SetSessionData(EFI_TLS_SESSION_DATA_TYPE Type, const VOID *Data,
                                      UINTN Size) {
  switch (Type) {
    case EfiTlsVersion: {
      if (Size != sizeof(EFI_TLS_VERSION)) return EFI_INVALID_PARAMETER;
      EFI_TLS_VERSION Version;
      // Copied out rather than read through a cast, because the caller's buffer need not be
      // aligned.
      std::memcpy(&Version, Data, sizeof Version);
      // Only the versions still considered safe; older ones are refused rather than offered.
      if (Version.Major != 3) return EFI_UNSUPPORTED;
      // The wire number runs one ahead of the name: 3.3 is TLS 1.2 and 3.4 is TLS 1.3. The choice
      // takes effect at the next StartSession and leaves a running session alone.
      if (Version.Minor == 3) {
        FixedVersion_ = TLS1_2_VERSION;
      } else if (Version.Minor == 4) {
        FixedVersion_ = TLS1_3_VERSION;
      } else {
        return EFI_UNSUPPORTED;
      }
      return EFI_SUCCESS;
    }
    case EfiTlsConnectionEnd: {
      if (Size != sizeof(UINT32)) return EFI_INVALID_PARAMETER;
      UINT32 End;
      std::memcpy(&End, Data, sizeof End);
      // This side is a client in any case, so asking for that is accepted and changes nothing.
      if (End == EfiTlsClient) return EFI_SUCCESS;
      return End == EfiTlsServer ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
    }
    case EfiTlsCipherList:
      if (Size == 0 || Size % sizeof(EFI_TLS_CIPHER) != 0) return EFI_INVALID_PARAMETER;
      return SetCipherList(static_cast<const EFI_TLS_CIPHER *>(Data),
                           Size / sizeof(EFI_TLS_CIPHER));
    case EfiTlsVerifyMethod: {
      if (Size != sizeof(EFI_TLS_VERIFY)) return EFI_INVALID_PARAMETER;
      EFI_TLS_VERIFY Method;
      std::memcpy(&Method, Data, sizeof Method);
      // Unknown bits are refused before VerifyMethod_ is touched, so a failed call keeps the
      // earlier setting.
      if (Method & ~kKnownVerifyBits) return EFI_INVALID_PARAMETER;
      VerifyMethod_ = Method;
      return EFI_SUCCESS;
    }
    case EfiTlsVerifyHost: {
      if (Size != sizeof(EFI_TLS_VERIFY_HOST)) return EFI_INVALID_PARAMETER;
      EFI_TLS_VERIFY_HOST Host;
      std::memcpy(&Host, Data, sizeof Host);
      return SetVerifyHost(Host);
    }
    case EfiTlsSessionState: {
      if (Size != sizeof(EFI_TLS_SESSION_STATE)) return EFI_INVALID_PARAMETER;
      UINT32 NewState;
      std::memcpy(&NewState, Data, sizeof NewState);
      return SetState(static_cast<EFI_TLS_SESSION_STATE>(NewState));
    }
    default:
      // Session IDs, randoms and key material are the session's own; compression and
      // extensions are not offered.
      return EFI_UNSUPPORTED;
  }
}

// Reduces the caller's list to what this OpenSSL would offer, keeping the caller's order, and
// stores it as names for StartSession. The trial runs on a throwaway SSL object, so a running
// session is not affected. If nothing usable is left the call fails and the earlier list stays.
EFI_STATUS TlsSession::SetCipherList(const EFI_TLS_CIPHER *Ciphers, size_t Count) {
  if (Ctx_ == nullptr) return EFI_OUT_OF_RESOURCES;
  SSL *Probe = SSL_new(Ctx_);
  if (Probe == nullptr) return EFI_OUT_OF_RESOURCES;

  std::vector<const SSL_CIPHER *> Tls12;
  std::vector<const SSL_CIPHER *> Tls13;
  for (size_t I = 0; I < Count; I++) {
    const unsigned char Id[2] = {Ciphers[I].Data1, Ciphers[I].Data2};
    const SSL_CIPHER *Cipher = SSL_CIPHER_find(Probe, Id);
    // An id this library does not know is skipped, so a caller can pass a longer list than is
    // supported.
    if (Cipher == nullptr) continue;
    // TLS 1.3 suites have 0x13 as their first byte, as in 0x13,0x02, and OpenSSL configures them
    // through a separate call, hence the two lists.
    auto &List = Id[0] == 0x13 ? Tls13 : Tls12;
    if (std::find(List.begin(), List.end(), Cipher) != List.end()) continue;
    // Signalling values and suites without encryption or authentication are never offered.
    if (&List == &Tls12 && (SSL_CIPHER_get_cipher_nid(Cipher) == NID_undef ||
                            SSL_CIPHER_get_auth_nid(Cipher) == NID_auth_null)) {
      continue;
    }
    List.push_back(Cipher);
  }

  // What this OpenSSL would really put in a ClientHello, at its security level.
  SSL_set_min_proto_version(Probe, TLS1_2_VERSION);
  SSL_set_max_proto_version(Probe, TLS1_3_VERSION);
  // A list OpenSSL rejects as a whole is treated as having no usable suite. With an empty list the
  // probe keeps its default suites, which does no harm, as only requested ones are looked up
  // below.
  if (!Tls12.empty() && SSL_set_cipher_list(Probe, JoinNames(Tls12).c_str()) != 1) Tls12.clear();
  if (SSL_set_ciphersuites(Probe, JoinNames(Tls13).c_str()) != 1) Tls13.clear();
  STACK_OF(SSL_CIPHER) *Usable = SSL_get1_supported_ciphers(Probe);
  // A null Usable makes every suite unusable, so the call ends in EFI_UNSUPPORTED.
  auto Unusable = [&](const SSL_CIPHER *Cipher) {
    return Usable == nullptr || sk_SSL_CIPHER_find(Usable, Cipher) < 0;
  };
  std::erase_if(Tls12, Unusable);
  std::erase_if(Tls13, Unusable);
  sk_SSL_CIPHER_free(Usable);
  SSL_free(Probe);
  // Rejected names may have left errors that must not reach the next session call.
  ERR_clear_error();

  if (Tls12.empty() && Tls13.empty()) return EFI_UNSUPPORTED;
  HasCipherList_ = true;
  Tls12Ciphers_ = JoinNames(Tls12);
  Tls13Suites_ = JoinNames(Tls13);
  Log("cipher list: ", (Tls13Suites_ + " " + Tls12Ciphers_).c_str());
  return EFI_SUCCESS;
}

EFI_STATUS TlsSession::SetVerifyHost(const EFI_TLS_VERIFY_HOST &Host) {
  if (Host.HostName == nullptr || Host.Flags & ~kKnownHostFlags) return EFI_INVALID_PARAMETER;
  // The caller's text may go away after the call, so it is copied.
  size_t Length = strnlen(reinterpret_cast<const char *>(Host.HostName), 256);
  // strnlen stops at 256, so a result of 256 means too long or unterminated; 255 characters still
  // pass.
  if (Length == 0 || Length > 255) return EFI_INVALID_PARAMETER;  // what a name can be in SNI
  HostName_.assign(reinterpret_cast<const char *>(Host.HostName), Length);
  HostFlags_ = Host.Flags;
  return EFI_SUCCESS;
}

// Only two moves are open to the caller. Going to not started discards the SSL object and any
// waiting output, while going to closing merely records the wish.
EFI_STATUS TlsSession::SetState(EFI_TLS_SESSION_STATE NewState) {
  switch (NewState) {
    case EfiTlsSessionNotStarted:
      EndSession();
      State_ = EfiTlsSessionNotStarted;
      return EFI_SUCCESS;
    case EfiTlsSessionClosing:
      // Nothing is sent yet; the next BuildResponsePacket has Step produce the close_notify.
      State_ = EfiTlsSessionClosing;
      return EFI_SUCCESS;
    case EfiTlsSessionHandShaking:
    case EfiTlsSessionDataTransferring:
    case EfiTlsSessionError:
      return EFI_UNSUPPORTED;  // only the session itself moves there
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS TlsSession::GetSessionData(EFI_TLS_SESSION_DATA_TYPE Type, VOID *Data, UINTN *Size) {
  switch (Type) {
    case EfiTlsVersion: {
      // Before the agreement this is the version the caller fixed, and 0 means none was. For TLS
      // 1.2 the value 0x0303 splits into major 3 and minor 3.
      int Version = HandshakeDone() ? SSL_version(Ssl_) : FixedVersion_;
      if (Version == 0) return EFI_NOT_READY;
      EFI_TLS_VERSION Value = {static_cast<UINT8>(Version >> 8), static_cast<UINT8>(Version)};
      return Reply(&Value, sizeof Value, Data, Size);
    }
    case EfiTlsConnectionEnd: {
      UINT32 Value = EfiTlsClient;
      return Reply(&Value, sizeof Value, Data, Size);
    }
    case EfiTlsCipherList: {
      // Once agreed, the list is the one suite in use.
      if (!HandshakeDone()) return EFI_NOT_READY;
      uint16_t Id = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(Ssl_));
      // The two-byte id is split high byte first, as SetCipherList takes it: 0x1302 becomes 0x13,
      // 0x02.
      EFI_TLS_CIPHER Value = {static_cast<UINT8>(Id >> 8), static_cast<UINT8>(Id)};
      return Reply(&Value, sizeof Value, Data, Size);
    }
    case EfiTlsVerifyMethod:
      return Reply(&VerifyMethod_, sizeof VerifyMethod_, Data, Size);
    case EfiTlsSessionID: {
      if (!HandshakeDone() || SSL_get_session(Ssl_) == nullptr) return EFI_NOT_READY;
      unsigned int Length = 0;
      const unsigned char *Id = SSL_SESSION_get_id(SSL_get_session(Ssl_), &Length);
      EFI_TLS_SESSION_ID Value = {};
      // The length is capped by the fixed array; the rest of the structure stays zero from the
      // initializer.
      Value.Length = static_cast<UINT16>(std::min<unsigned int>(Length, sizeof Value.Data));
      std::memcpy(Value.Data, Id, Value.Length);
      return Reply(&Value, sizeof Value, Data, Size);
    }
    case EfiTlsSessionState: {
      UINT32 Value = State_;
      return Reply(&Value, sizeof Value, Data, Size);
    }
    case EfiTlsClientRandom:
    case EfiTlsServerRandom: {
      if (!HandshakeDone()) return EFI_NOT_READY;
      EFI_TLS_RANDOM Value;
      if (Type == EfiTlsClientRandom) {
        SSL_get_client_random(Ssl_, Value.Data, sizeof Value.Data);
      } else {
        SSL_get_server_random(Ssl_, Value.Data, sizeof Value.Data);
      }
      return Reply(&Value, sizeof Value, Data, Size);
    }
    default:
      // Key material never leaves the session.
      return EFI_UNSUPPORTED;
  }
}

// Adds one CA certificate per call to the context's store, not to the SSL object, so it survives
// EndSession and serves later sessions of this object as well.
EFI_STATUS TlsSession::SetConfigData(EFI_TLS_CONFIG_DATA_TYPE Type, const VOID *Data, UINTN Size) {
  if (Type != EfiTlsConfigDataTypeCACertificate) return EFI_UNSUPPORTED;
  if (Ctx_ == nullptr) return EFI_OUT_OF_RESOURCES;
  const unsigned char *Next = static_cast<const unsigned char *>(Data);
  X509 *Certificate = d2i_X509(nullptr, &Next, static_cast<long>(Size));
  // d2i_X509 moves Next past what it parsed, so any difference from the end means trailing bytes.
  // X509_free accepts the null of a failed parse.
  if (Certificate == nullptr || Next != static_cast<const unsigned char *>(Data) + Size) {
    X509_free(Certificate);
    LogFailure("CA certificate parse", nullptr);
    return EFI_INVALID_PARAMETER;  // one whole DER certificate, nothing behind it
  }
  int Added = X509_STORE_add_cert(SSL_CTX_get_cert_store(Ctx_), Certificate);
  // The store holds its own reference when the add succeeds, so ours is released either way.
  X509_free(Certificate);
  if (Added != 1) {
    LogFailure("CA certificate store", nullptr);
    return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}

// Builds a new SSL object from the stored settings. The members are assigned only at the end, so
// after a failure Ssl_ is null and BuildResponsePacket leaves State_ at not started for another
// try.
EFI_STATUS TlsSession::StartSession() {
  EndSession();
  if (Ctx_ == nullptr) return EFI_OUT_OF_RESOURCES;
  // A fixed version closes the range to one value; otherwise it runs from TLS 1.2 to 1.3.
  int Min = FixedVersion_ != 0 ? FixedVersion_ : TLS1_2_VERSION;
  int Max = FixedVersion_ != 0 ? FixedVersion_ : TLS1_3_VERSION;
  if (HasCipherList_) {
    // A list without suites of a version leaves that version out.
    if (Tls13Suites_.empty()) Max = std::min(Max, TLS1_2_VERSION);
    // With only TLS 1.3 suites Min rises to 1.3; if the caller also fixed TLS 1.2, Max is 1.2, the
    // range is empty and the start is refused.
    if (Tls12Ciphers_.empty()) Min = std::max(Min, TLS1_3_VERSION);
    if (Min > Max) return EFI_UNSUPPORTED;
  }

  SSL *Ssl = SSL_new(Ctx_);
  BIO *Read = InputMethod() == nullptr ? nullptr : BIO_new(InputMethod());
  BIO *Write = BIO_new(BIO_s_mem());
  if (Ssl == nullptr || Read == nullptr || Write == nullptr) {
    // Until SSL_set_bio the three objects are separate and freed one by one; the free functions
    // accept null.
    BIO_free(Read);
    BIO_free(Write);
    SSL_free(Ssl);
    LogFailure("session allocation", nullptr);
    return EFI_OUT_OF_RESOURCES;
  }
  Input_.Clear();
  BIO_set_data(Read, &Input_);
  BIO_set_mem_eof_return(Write, -1);
  // From here the SSL object owns both BIOs, and freeing it frees them; Read_ and Write_ are only
  // borrowed pointers.
  SSL_set_bio(Ssl, Read, Write);
  SSL_set_connect_state(Ssl);

  bool Ok = SSL_set_min_proto_version(Ssl, Min) == 1 && SSL_set_max_proto_version(Ssl, Max) == 1;
  if (HasCipherList_) {
    // Set even when the text is empty, because otherwise OpenSSL's default TLS 1.3 suites would
    // stay enabled.
    Ok = Ok && SSL_set_ciphersuites(Ssl, Tls13Suites_.c_str()) == 1;
    if (!Tls12Ciphers_.empty()) Ok = Ok && SSL_set_cipher_list(Ssl, Tls12Ciphers_.c_str()) == 1;
  }
  // Must be in place before the handshake, as VerifyCallback finds the session and its report
  // through it.
  SSL_set_ex_data(Ssl, SessionIndex(), this);
  // With SSL_VERIFY_NONE a client still checks the chain and calls the callback, but goes on after
  // a failure; VerifyError can then be filled in although the handshake completes.
  SSL_set_verify(Ssl, (VerifyMethod_ & EFI_TLS_VERIFY_PEER) ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                 VerifyCallback);
  if (!HostName_.empty()) {
    X509_VERIFY_PARAM *Param = SSL_get0_param(Ssl);
    X509_VERIFY_PARAM_set_hostflags(Param, OpenSslHostFlags(HostFlags_));
    std::string Ip = IpLiteral(HostName_);
    // An address is compared with the certificate's IP entries, a name with its DNS names. With no
    // host name stored, this block is skipped and neither a name check nor SNI is set up.
    if (!Ip.empty()) {
      Ok = Ok && X509_VERIFY_PARAM_set1_ip_asc(Param, Ip.c_str()) == 1;
    } else {
      // Server Name Indication carries DNS names only.
      Ok = Ok && X509_VERIFY_PARAM_set1_host(Param, HostName_.c_str(), 0) == 1 &&
           SSL_set_tlsext_host_name(Ssl, HostName_.c_str()) == 1;
    }
  }
  if (!Ok) {
    LogFailure("session set-up", nullptr);
    SSL_free(Ssl);
    return EFI_DEVICE_ERROR;
  }
  Ssl_ = Ssl;
  Read_ = Read;
  Write_ = Write;
  ReportStart();
  return EFI_SUCCESS;
}

// Frees the SSL object together with its two BIOs, so the BIO pointers are only cleared. It
// accepts a session that never started and leaves State_ to its caller.
void TlsSession::EndSession() {
  SSL_free(Ssl_);
  Ssl_ = nullptr;
  Read_ = nullptr;
  Write_ = nullptr;
  CloseSent_ = false;
  Input_.Clear();
  Pending_.clear();
  PendingInput_.clear();
}

// Moves everything OpenSSL has written to the end of Out. The reset follows the copy because Bytes
// points into the BIO, and it keeps the same records from going out twice.
void TlsSession::Drain(std::vector<uint8_t> &Out) {
  if (Write_ == nullptr) return;
  char *Bytes = nullptr;
  long Length = BIO_get_mem_data(Write_, &Bytes);
  if (Length > 0) Out.insert(Out.end(), Bytes, Bytes + Length);
  (void)BIO_reset(Write_);
}

// Why SSL_read gave no plaintext: nothing more for now, the peer's close_notify, or a failure
// that ends the session.
TlsSession::ReadResult TlsSession::ReadStopped(int Read) {
  // SSL_get_error looks at the thread's error queue as well as at Read, which is why the entry
  // points clear the queue before they start.
  const int Error = SSL_get_error(Ssl_, Read);
  if (Error == SSL_ERROR_WANT_READ || Error == SSL_ERROR_WANT_WRITE) return ReadResult::Drained;
  if (Error == SSL_ERROR_ZERO_RETURN) {
    // The peer's close is not an error: in the closing state the next BuildResponsePacket answers
    // with our own close_notify.
    State_ = EfiTlsSessionClosing;
    Log("peer sent close_notify", "");
    ERR_clear_error();
    return ReadResult::PeerClosed;
  }
  State_ = EfiTlsSessionError;
  LogFailure("record", Ssl_);
  return ReadResult::Failed;
}

// Reads until OpenSSL has nothing more to give; a null Out throws the plaintext away, and the
// reading still lets OpenSSL handle alerts and other messages on the way.
TlsSession::ReadResult TlsSession::ReadAll(std::vector<uint8_t> *Out) {
  unsigned char Chunk[kMaxPlaintext];
  for (;;) {
    int Read = SSL_read(Ssl_, Chunk, sizeof Chunk);
    if (Read > 0) {
      if (Out != nullptr) Out->insert(Out->end(), Chunk, Chunk + Read);
      continue;
    }
    return ReadStopped(Read);
  }
}

void TlsSession::Step(bool HadInput) {
  switch (State_) {
    case EfiTlsSessionHandShaking: {
      // On a new session this writes the ClientHello without needing input; later calls continue
      // from the bytes fed in.
      int Result = SSL_do_handshake(Ssl_);
      if (Result == 1) {
        State_ = EfiTlsSessionDataTransferring;
        Log("handshake done: ", SSL_get_version(Ssl_));
        // Called once per handshake, since the state has just left the handshaking case.
        ReportDone();
        break;
      }
      int Error = SSL_get_error(Ssl_, Result);
      if (Error == SSL_ERROR_WANT_READ || Error == SSL_ERROR_WANT_WRITE) break;
      // The alert OpenSSL wrote stays in the write BIO and goes out with this call's output.
      State_ = EfiTlsSessionError;
      ReportFailure();
      LogFailure("handshake", Ssl_);
      break;
    }
    case EfiTlsSessionDataTransferring:
      // Alerts and post-handshake messages; application data belongs to ProcessPacket, and
      // none is expected on this path.
      if (HadInput) ReadAll(nullptr);
      break;
    case EfiTlsSessionClosing:
      if (!HandshakeDone()) break;  // nothing agreed yet, so nothing to close
      // The first SSL_shutdown writes our close_notify; CloseSent_ keeps later calls from going
      // there again unless the peer has sent something to read.
      if (!CloseSent_) {
        CloseSent_ = true;
        (void)SSL_shutdown(Ssl_);
      } else if (HadInput) {
        (void)SSL_shutdown(Ssl_);  // takes in the peer's close_notify
      }
      ERR_clear_error();
      break;
    default:
      break;
  }
}

// One turn of the conversation: the peer's bytes go in, and the records to send come out. A failed
// handshake still returns EFI_SUCCESS, so that the alert can be sent; the caller learns of the
// failure from the session state. A size of 0 on return means there is nothing to send.
EFI_STATUS TlsSession::BuildResponsePacket(std::span<const uint8_t> Input, UINT8 *Buffer,
                                           UINTN *Size) {
  ERR_clear_error();
  // The same input again after EFI_BUFFER_TOO_SMALL asks for the kept output, not a second pass.
  bool Repeat = !Pending_.empty() && Input.size() == PendingInput_.size() &&
                std::equal(Input.begin(), Input.end(), PendingInput_.begin());
  bool Fed = false;
  if (!Repeat) {
    if (State_ == EfiTlsSessionNotStarted) {
      EFI_STATUS Status = StartSession();
      if (EFI_ERROR(Status)) return Status;
      State_ = EfiTlsSessionHandShaking;
    }
    // A session in the error state takes no more input, but output still waiting can be collected.
    if (!Input.empty() && Ssl_ != nullptr && State_ != EfiTlsSessionError) {
      Input_.Feed(Input);
      Fed = true;
    }
    // Remembered to recognize the same request when the caller comes back with a larger buffer.
    PendingInput_.assign(Input.begin(), Input.end());
  }
  Step(Fed);
  Input_.KeepRest();  // the caller's bytes are gone once it returns
  // Drain appends, so output not yet collected goes out ahead of anything new.
  Drain(Pending_);

  // With 300 bytes waiting and room for 100, Size becomes 300 and the bytes stay in Pending_; the
  // same input with room for 300 then collects them.
  if (Pending_.size() > *Size) {
    *Size = Pending_.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!Pending_.empty()) std::memcpy(Buffer, Pending_.data(), Pending_.size());
  *Size = Pending_.size();
  // Cleared only after delivery; an empty Pending_ also makes the next call count as a new request
  // even if its input is the same.
  Pending_.clear();
  PendingInput_.clear();
  return EFI_SUCCESS;
}

// Takes one or more plaintext records, each a header followed by its payload, and appends the
// encrypted records to Out. An empty input succeeds and adds only what OpenSSL already had
// waiting.
EFI_STATUS TlsSession::Encrypt(std::span<const uint8_t> Plaintext, std::vector<uint8_t> &Out) {
  if (State_ != EfiTlsSessionDataTransferring) return EFI_NOT_READY;
  // Every record is checked before any is encrypted, so a bad one leaves the session as it was.
  for (size_t Pos = 0; Pos < Plaintext.size();) {
    if (Plaintext.size() - Pos < kHeaderSize) return EFI_INVALID_PARAMETER;
    if (Plaintext[Pos] != TLS_CONTENT_TYPE_APPLICATION_DATA) return EFI_INVALID_PARAMETER;
    // In these plaintext records the length is stored low byte first, unlike on the wire: 0x40,
    // 0x01 means 320.
    size_t Length = Plaintext[Pos + 3] | static_cast<size_t>(Plaintext[Pos + 4]) << 8;
    // The header is known to fit by now, so the subtraction cannot wrap.
    if (Length > kMaxPlaintext || Plaintext.size() - Pos - kHeaderSize < Length) {
      return EFI_INVALID_PARAMETER;
    }
    Pos += kHeaderSize + Length;
  }
  ERR_clear_error();
  for (size_t Pos = 0; Pos < Plaintext.size();) {
    size_t Length = Plaintext[Pos + 3] | static_cast<size_t>(Plaintext[Pos + 4]) << 8;
    // An empty record is skipped, because SSL_write is not defined for a length of 0.
    if (Length != 0) {
      int Written = SSL_write(Ssl_, Plaintext.data() + Pos + kHeaderSize, static_cast<int>(Length));
      // The write BIO grows in memory, so anything but a full write is a real failure and not a
      // reason to retry.
      if (Written != static_cast<int>(Length)) {
        State_ = EfiTlsSessionError;
        LogFailure("encryption", Ssl_);
        return EFI_ABORTED;
      }
    }
    Pos += kHeaderSize + Length;
  }
  Drain(Out);
  return EFI_SUCCESS;
}

EFI_STATUS TlsSession::Decrypt(std::span<const uint8_t> Record, std::vector<uint8_t> &Out) {
  // The payload room is as large as the whole record, which is more than the plaintext can need,
  // and at least one byte even for input too short to be a record, which DecryptInto then refuses.
  std::vector<uint8_t> Room(kHeaderSize + (Record.size() < kHeaderSize ? 1 : Record.size()));
  size_t Plain = 0;
  EFI_STATUS Status =
      DecryptInto(Record, Room.data(), std::span(Room).subspan(kHeaderSize), &Plain);
  if (EFI_ERROR(Status)) return Status;
  // Cuts the unused end off: a 105-byte record with 80 bytes of plaintext leaves 85 bytes, header
  // included.
  Room.resize(kHeaderSize + Plain);
  Out = std::move(Room);
  return EFI_SUCCESS;
}

TlsSession::ReadResult TlsSession::ReadInto(std::span<uint8_t> Room, size_t *Got) {
  *Got = 0;
  for (;;) {
    unsigned char Probe;  // with no room left, only to learn whether more would come
    // Once Room is full, reading goes on into a single spare byte; getting anything there proves
    // that the plaintext does not fit.
    unsigned char *Into = *Got < Room.size() ? Room.data() + *Got : &Probe;
    const size_t Left = *Got < Room.size() ? Room.size() - *Got : 1;
    const int Want =
        Left > kMaxPlaintext ? static_cast<int>(kMaxPlaintext) : static_cast<int>(Left);
    int Read = SSL_read(Ssl_, Into, Want);
    if (Read > 0) {
      if (Into == &Probe) {
        Fail();  // more plaintext than one record can frame
        return ReadResult::Failed;
      }
      *Got += static_cast<size_t>(Read);
      // Every byte handed over is read and no plaintext waits: another read could only say
      // so, at the cost of a trip through the library's error state.
      if (Input_.Pending() == 0 && SSL_pending(Ssl_) == 0) return ReadResult::Drained;
      continue;
    }
    // Reached with Got still 0 when the record held only a protocol message such as a session
    // ticket; that counts as drained, not as a failure.
    return ReadStopped(Read);
  }
}

// Decrypts straight into the caller's rooms: OpenSSL reads the record where it lies and writes
// the plaintext where the caller will take it from, so no copy of ours comes between.
EFI_STATUS TlsSession::DecryptInto(std::span<const uint8_t> Record, uint8_t *Header,
                                   std::span<uint8_t> Payload, size_t *Plain) {
  if (State_ != EfiTlsSessionDataTransferring) return EFI_NOT_READY;
  if (Record.size() < kHeaderSize) return EFI_INVALID_PARAMETER;
  // On the wire the length comes high byte first: 0x01, 0x40 means 320.
  size_t Length = static_cast<size_t>(Record[3]) << 8 | Record[4];
  if (Length != Record.size() - kHeaderSize) return EFI_INVALID_PARAMETER;  // exactly one record
  // Decryption does not make a record longer, so room for the encrypted length is enough. This is
  // checked before feeding, so a refused call leaves the session as it was.
  if (Payload.size() < Length) return EFI_BUFFER_TOO_SMALL;
  ERR_clear_error();
  Input_.Feed(Record);
  size_t Got = 0;
  const ReadResult Result = ReadInto(Payload, &Got);
  // Runs before the result is looked at, since Record belongs to the caller on the failure paths
  // too.
  Input_.KeepRest();
  // A close by the peer ends here as well; State_ tells it apart, closing instead of error. Plain
  // and Header are not written in either case.
  if (Result != ReadResult::Drained) return EFI_ABORTED;
  if (Got > 0xFFFF) {
    Fail();  // cannot be framed in one plaintext record
    return EFI_ABORTED;
  }
  Header[0] = TLS_CONTENT_TYPE_APPLICATION_DATA;
  // The version bytes are taken over from the wire record as they came.
  Header[1] = Record[1];
  Header[2] = Record[2];
  // Written low byte first, the same layout Encrypt expects: 320 becomes 0x40, 0x01.
  Header[3] = static_cast<uint8_t>(Got);
  Header[4] = static_cast<uint8_t>(Got >> 8);
  *Plain = Got;
  return EFI_SUCCESS;
}

}  // namespace quilvane::host::tls
