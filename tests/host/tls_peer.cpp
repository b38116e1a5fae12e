/*
 * Runs both ends of a TLS connection in memory, with no sockets. The server end is an OpenSSL
 * session that reads from one memory BIO and writes to another: Feed fills the first, TakeRecords
 * empties the second and cuts the bytes into whole records. The client end wraps the EFI protocol
 * calls, checking their buffer and ownership rules as it goes, and needs Configure before its
 * first Build. RunHandshake passes records between the two until both finish, and hands back
 * server records the client has not taken, which must be decrypted before later ones.
 */
#include "tests/host/tls_peer.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <stdexcept>

#include "common/globals.h"

namespace quilvane::test {

namespace {

// Throws because gtest's ASSERT macros cannot be used in a constructor, where most of these checks
// run.
void Require(bool Ok, const char *What) {
  if (!Ok) throw std::runtime_error(std::string("test server: ") + What);
}

}  // namespace

TlsTestServer::TlsTestServer(const IssuedCertificate &Certificate, const ServerOptions &Options) {
  // The context is completed before SSL_new, since a session takes over the settings its context
  // has at that moment.
  Ctx_ = SSL_CTX_new(TLS_server_method());
  Require(Ctx_ != nullptr, "context");
  SSL_CTX_set_min_proto_version(Ctx_, Options.MinVersion);
  SSL_CTX_set_max_proto_version(Ctx_, Options.MaxVersion);

  // Length -1 makes OpenSSL measure the text with strlen, so the PEM must end in a NUL. The BIO
  // reads it in place without copying.
  BIO *Chain = BIO_new_mem_buf(Certificate.ChainPem.data(), -1);
  X509 *Leaf = PEM_read_bio_X509(Chain, nullptr, nullptr, nullptr);
  Require(Leaf != nullptr && SSL_CTX_use_certificate(Ctx_, Leaf) == 1, "certificate");
  // The context took its own reference to the leaf, so this one is released. The extra
  // certificates below differ: a successful add hands over ownership, and they must not be freed
  // here.
  X509_free(Leaf);
  while (X509 *Extra = PEM_read_bio_X509(Chain, nullptr, nullptr, nullptr)) {
    Require(SSL_CTX_add_extra_chain_cert(Ctx_, Extra) == 1, "chain");
  }
  BIO_free(Chain);
  // The loop above ends on a failed PEM read, which leaves an error queued. SSL_get_error looks at
  // that queue, so a stale entry would distort later results.
  ERR_clear_error();
  BIO *KeyText = BIO_new_mem_buf(Certificate.PrivateKeyPem.data(), -1);
  EVP_PKEY *Key = PEM_read_bio_PrivateKey(KeyText, nullptr, nullptr, nullptr);
  BIO_free(KeyText);
  // The certificate is already loaded, so OpenSSL also checks here that the key belongs to it.
  Require(Key != nullptr && SSL_CTX_use_PrivateKey(Ctx_, Key) == 1, "key");
  EVP_PKEY_free(Key);

  Ssl_ = SSL_new(Ctx_);
  Read_ = BIO_new(BIO_s_mem());
  Write_ = BIO_new(BIO_s_mem());
  Require(Ssl_ != nullptr && Read_ != nullptr && Write_ != nullptr, "session");
  // An empty BIO then means "try again later" and not end of file, so a session short of input
  // reports SSL_ERROR_WANT_READ.
  BIO_set_mem_eof_return(Read_, -1);
  BIO_set_mem_eof_return(Write_, -1);
  // The session now owns both BIOs. Read_ and Write_ are borrowed pointers, valid until SSL_free,
  // which is why the destructor does not free them.
  SSL_set_bio(Ssl_, Read_, Write_);
  SSL_set_accept_state(Ssl_);
}

TlsTestServer::~TlsTestServer() {
  SSL_free(Ssl_);
  SSL_CTX_free(Ctx_);
  ERR_clear_error();
}

void TlsTestServer::Feed(std::span<const uint8_t> Bytes) {
  // RunHandshake feeds whatever the client produced, which may be nothing.
  if (!Bytes.empty()) BIO_write(Read_, Bytes.data(), static_cast<int>(Bytes.size()));
}

int TlsTestServer::Handshake() {
  int Result = SSL_do_handshake(Ssl_);
  if (Result == 1) return 1;
  // The error has to be read before the queue is cleared, because SSL_get_error depends on it.
  int Error = SSL_get_error(Ssl_, Result);
  ERR_clear_error();
  return Error == SSL_ERROR_WANT_READ || Error == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

bool TlsTestServer::HandshakeDone() const { return SSL_is_init_finished(Ssl_); }

void TlsTestServer::Write(const std::string &Plaintext) {
  Require(SSL_write(Ssl_, Plaintext.data(), static_cast<int>(Plaintext.size())) ==
              static_cast<int>(Plaintext.size()),
          "write");
}

std::string TlsTestServer::Read(bool *Closed, bool *Failed) {
  std::string Text;
  // 16384 bytes is the largest plaintext a TLS record can carry.
  char Chunk[16384];
  for (;;) {
    int Result = SSL_read(Ssl_, Chunk, sizeof Chunk);
    if (Result > 0) {
      Text.append(Chunk, static_cast<size_t>(Result));
      continue;
    }
    int Error = SSL_get_error(Ssl_, Result);
    // Both flags are assigned in either case, so the caller's earlier values do not survive.
    // Merely running out of input sets neither.
    if (Closed != nullptr) *Closed = Error == SSL_ERROR_ZERO_RETURN;
    if (Failed != nullptr) {
      *Failed = Error != SSL_ERROR_ZERO_RETURN && Error != SSL_ERROR_WANT_READ &&
                Error != SSL_ERROR_WANT_WRITE;
    }
    ERR_clear_error();
    return Text;
  }
}

// Queues a close_notify without waiting for the peer's; TakeRecords then delivers it like other
// output.
void TlsTestServer::Shutdown() {
  (void)SSL_shutdown(Ssl_);
  ERR_clear_error();
}

std::deque<Bytes> TlsTestServer::TakeRecords() {
  char *Data = nullptr;
  long Length = BIO_get_mem_data(Write_, &Data);
  // Data points into the BIO's own buffer, so the bytes are copied out before the reset. Partial_
  // keeps an incomplete tail for the next call.
  if (Length > 0) Partial_.insert(Partial_.end(), Data, Data + Length);
  (void)BIO_reset(Write_);
  return SplitRecords(Partial_);
}

std::string TlsTestServer::ServerName() const {
  const char *Name = SSL_get_servername(Ssl_, TLSEXT_NAMETYPE_host_name);
  // OpenSSL gives null when no server name is known, and a std::string cannot be built from null.
  return Name != nullptr ? Name : "";
}

std::deque<Bytes> SplitRecords(Bytes &Stream) {
  std::deque<Bytes> Records;
  size_t Pos = 0;
  // Pos never passes the end of Stream, so the unsigned subtraction cannot wrap. Five bytes are
  // the header: type, two of version, two of length.
  while (Stream.size() - Pos >= 5) {
    // On the wire the high byte comes first: 0x01, 0x02 is 258.
    size_t Length = static_cast<size_t>(Stream[Pos + 3]) << 8 | Stream[Pos + 4];
    if (Stream.size() - Pos - 5 < Length) break;
    Records.emplace_back(Stream.begin() + Pos, Stream.begin() + Pos + 5 + Length);
    Pos += 5 + Length;
  }
  // With 12 bytes holding a record of 5 + 3 and four more, one record is returned and the last
  // four bytes stay in Stream.
  Stream.erase(Stream.begin(), Stream.begin() + Pos);
  return Records;
}

EFI_STATUS TlsTestClient::Configure(const ClientSetup &Setup) {
  FirstOutputSize = Setup.FirstOutputSize;
  UINT32 End = EfiTlsClient;
  EFI_STATUS Status = Tls_->SetSessionData(Tls_, EfiTlsConnectionEnd, &End, sizeof End);
  if (EFI_ERROR(Status)) return Status;
  UINT32 Verify = Setup.VerifyMethod;
  Status = Tls_->SetSessionData(Tls_, EfiTlsVerifyMethod, &Verify, sizeof Verify);
  if (EFI_ERROR(Status)) return Status;
  HostName_ = Setup.HostName;
  Host_.Flags = EFI_TLS_VERIFY_FLAG_NONE;
  // The host structure carries a pointer, so the name is kept in a member that lives as long as
  // the client.
  Host_.HostName = HostName_.data();
  Status = Tls_->SetSessionData(Tls_, EfiTlsVerifyHost, &Host_, sizeof Host_);
  if (EFI_ERROR(Status)) return Status;
  Status = SetState(EfiTlsSessionNotStarted);
  if (EFI_ERROR(Status)) return Status;
  for (const Bytes &Der : Setup.CaCertificates) {
    // SetData wants a pointer to mutable data, hence the copy.
    Bytes Copy = Der;
    Status = Config_->SetData(Config_, EfiTlsConfigDataTypeCACertificate, Copy.data(), Copy.size());
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS TlsTestClient::Build(std::span<const uint8_t> Input, Bytes &Output) {
  // Copied before Output is overwritten, and because the protocol takes a mutable request. Empty
  // input goes in as null with length 0, which asks for the first flight.
  Bytes In(Input.begin(), Input.end());
  UINT8 *Request = In.empty() ? nullptr : In.data();
  Output.assign(FirstOutputSize, 0);
  UINTN Size = Output.size();
  EFI_STATUS Status = Tls_->BuildResponsePacket(Tls_, Request, In.size(),
                                                Output.empty() ? nullptr : Output.data(), &Size);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    EXPECT_GT(Size, FirstOutputSize);
    Output.assign(Size, 0);
    // The same input is passed again, so this relies on the session not treating the repeat as new
    // data.
    Status = Tls_->BuildResponsePacket(Tls_, Request, In.size(), Output.data(), &Size);
  }
  if (EFI_ERROR(Status)) {
    Output.clear();
    return Status;
  }
  // Cut to what was produced; an empty Output means the client has nothing to send.
  Output.resize(Size);
  return EFI_SUCCESS;
}

EFI_TLS_SESSION_STATE TlsTestClient::State() {
  // Starts outside the valid states, so a failed read cannot pass for a real one.
  UINT32 Value = EfiTlsSessionStateMaximum;
  UINTN Size = sizeof Value;
  EXPECT_EQ(Tls_->GetSessionData(Tls_, EfiTlsSessionState, &Value, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, sizeof Value);
  return static_cast<EFI_TLS_SESSION_STATE>(Value);
}

EFI_STATUS TlsTestClient::SetState(EFI_TLS_SESSION_STATE State) {
  UINT32 Value = State;
  return Tls_->SetSessionData(Tls_, EfiTlsSessionState, &Value, sizeof Value);
}

EFI_STATUS TlsTestClient::Crypt(Bytes Input, EFI_TLS_CRYPT_MODE Mode, Bytes &Output) {
  VOID *Memory = nullptr;
  EFI_STATUS Status =
      gBS->AllocatePool(EfiBootServicesData, sizeof(EFI_TLS_FRAGMENT_DATA), &Memory);
  if (EFI_ERROR(Status)) return Status;
  auto *Mine = static_cast<EFI_TLS_FRAGMENT_DATA *>(Memory);
  Mine->FragmentLength = static_cast<UINT32>(Input.size());
  Mine->FragmentBuffer = Input.data();
  // ProcessPacket replaces Table on success, so Mine keeps the address of the input table for the
  // free at the end.
  EFI_TLS_FRAGMENT_DATA *Table = Mine;
  UINT32 Count = 1;
  Status = Tls_->ProcessPacket(Tls_, &Table, &Count, Mode);
  if (EFI_ERROR(Status)) {
    EXPECT_EQ(Table, Mine) << "a failed call keeps the caller's table";
    EXPECT_EQ(Count, 1u);
  } else {
    EXPECT_NE(Table, Mine) << "output comes in a table of its own";
    Output.clear();
    for (UINT32 I = 0; I < Count; I++) {
      auto *Data = static_cast<uint8_t *>(Table[I].FragmentBuffer);
      Output.insert(Output.end(), Data, Data + Table[I].FragmentLength);
      // The caller owns the output: each fragment buffer and then the table go back to the pool
      // separately.
      gBS->FreePool(Table[I].FragmentBuffer);
    }
    gBS->FreePool(Table);
  }
  gBS->FreePool(Mine);
  return Status;
}

EFI_STATUS TlsTestClient::Encrypt(const std::string &Plaintext, Bytes &Ciphertext) {
  Ciphertext.clear();
  // One Crypt call per record: 40000 characters go as 16384, 16384 and 7232. Empty text makes no
  // call and gives empty ciphertext.
  for (size_t Pos = 0; Pos < Plaintext.size(); Pos += 16384) {
    size_t Length = std::min<size_t>(16384, Plaintext.size() - Pos);
    // The driver's version bytes are those it never set: zero.
    Bytes Record = {23, 0, 0, static_cast<uint8_t>(Length), static_cast<uint8_t>(Length >> 8)};
    Record.insert(Record.end(), Plaintext.begin() + Pos, Plaintext.begin() + Pos + Length);
    Bytes Out;
    EFI_STATUS Status = Crypt(Record, EfiTlsEncrypt, Out);
    if (EFI_ERROR(Status)) return Status;
    Ciphertext.insert(Ciphertext.end(), Out.begin(), Out.end());
  }
  return EFI_SUCCESS;
}

EFI_STATUS TlsTestClient::Decrypt(std::span<const uint8_t> Record, Bytes &Plain) {
  return Crypt(Bytes(Record.begin(), Record.end()), EfiTlsDecrypt, Plain);
}

HandshakeResult RunHandshake(TlsTestClient &Client, TlsTestServer &Server) {
  HandshakeResult Result;
  Bytes Out;
  Result.Status = Client.Build({}, Out);
  if (EFI_ERROR(Result.Status)) return Result;
  Server.Feed(Out);
  // The bound turns a handshake that makes no progress into a test failure instead of an endless
  // loop.
  for (int Round = 0; Round < 16; Round++) {
    int ServerResult = Server.Handshake();
    Result.Left = Server.TakeRecords();
    Result.State = Client.State();
    // The client takes records one at a time while its handshake runs, alerts included.
    while (!Result.Left.empty() && Result.State == EfiTlsSessionHandShaking) {
      Bytes Record = std::move(Result.Left.front());
      Result.Left.pop_front();
      Result.Status = Client.Build(Record, Out);
      if (EFI_ERROR(Result.Status)) return Result;
      Server.Feed(Out);
      Result.State = Client.State();
    }
    if (Result.State == EfiTlsSessionError || ServerResult < 0) return Result;
    // Records that arrive after the client is done, such as TLS 1.3 session tickets, stay in Left
    // for the caller to decrypt.
    if (Result.State == EfiTlsSessionDataTransferring && ServerResult == 1) return Result;
    // The client is finished and has sent nothing more while the server still waits, so further
    // rounds could not help.
    if (Result.State == EfiTlsSessionDataTransferring && Out.empty()) break;
  }
  ADD_FAILURE() << "handshake stalled in state " << Result.State;
  return Result;
}

}  // namespace quilvane::test
