// An HTTPS server of one connection for how a body without a length ends: it answers the first
// request with the given bytes, then ends the connection with a close_notify and a FIN, or with
// a bare FIN as anyone on the path could. Stopped, its connection closed, when it goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace quilvane::test {

class TlsClosePeer {
 public:
  TlsClosePeer(const std::string &ChainPem, const std::string &KeyPem, std::string Reply,
               bool CloseNotify)
      : Reply_(std::move(Reply)), CloseNotify_(CloseNotify) {
    Context_ = SSL_CTX_new(TLS_server_method());
    // TLS 1.2, whose close_notify travels as an alert record of its own: the driver reads a
    // TLS 1.3 one, inside an application-data record, as a failed record today.
    SSL_CTX_set_max_proto_version(Context_, TLS1_2_VERSION);
    BIO *Chain = BIO_new_mem_buf(ChainPem.data(), static_cast<int>(ChainPem.size()));
    X509 *Leaf = PEM_read_bio_X509(Chain, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(Context_, Leaf);
    X509_free(Leaf);
    while (X509 *Above = PEM_read_bio_X509(Chain, nullptr, nullptr, nullptr)) {
      SSL_CTX_add_extra_chain_cert(Context_, Above);  // the context owns it now
    }
    BIO_free(Chain);
    BIO *Key = BIO_new_mem_buf(KeyPem.data(), static_cast<int>(KeyPem.size()));
    EVP_PKEY *Private = PEM_read_bio_PrivateKey(Key, nullptr, nullptr, nullptr);
    SSL_CTX_use_PrivateKey(Context_, Private);
    EVP_PKEY_free(Private);
    BIO_free(Key);

    Listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Addr;
    if (Listener_ < 0 || bind(Listener_, reinterpret_cast<sockaddr *>(&Addr), sizeof Addr) != 0 ||
        listen(Listener_, 4) != 0 ||
        getsockname(Listener_, reinterpret_cast<sockaddr *>(&Addr), &Length) != 0) {
      return;
    }
    Port_ = ntohs(Addr.sin_port);
    Thread_ = std::thread([this] { Serve(); });
  }
  TlsClosePeer(const TlsClosePeer &) = delete;
  TlsClosePeer &operator=(const TlsClosePeer &) = delete;
  ~TlsClosePeer() {
    Stopping_ = true;
    if (Thread_.joinable()) Thread_.join();
    if (Listener_ >= 0) close(Listener_);
    SSL_CTX_free(Context_);
  }

  uint16_t Port() const { return Port_; }

 private:
  bool Ready(int Fd) {
    pollfd P{Fd, POLLIN, 0};
    while (!Stopping_) {
      if (poll(&P, 1, 20) > 0) return true;
    }
    return false;
  }
  void Serve() {
    if (!Ready(Listener_)) return;
    const int Fd = accept4(Listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (Fd < 0) return;
    SSL *Session = SSL_new(Context_);
    SSL_set_fd(Session, Fd);
    std::string Request;
    bool Answered = false;
    if (SSL_accept(Session) == 1) {
      char Buffer[4096];
      while (Request.find("\r\n\r\n") == std::string::npos && Ready(Fd)) {
        const int N = SSL_read(Session, Buffer, sizeof Buffer);
        if (N <= 0) break;
        Request.append(Buffer, static_cast<size_t>(N));
      }
      Answered = Request.find("\r\n\r\n") != std::string::npos &&
                 SSL_write(Session, Reply_.data(), static_cast<int>(Reply_.size())) > 0;
    }
    if (Answered && CloseNotify_) SSL_shutdown(Session);
    shutdown(Fd, SHUT_WR);
    // Until the client closes its side, so that the FIN is all it sees.
    char Rest[4096];
    while (Ready(Fd) && recv(Fd, Rest, sizeof Rest, 0) > 0) {
    }
    SSL_free(Session);
    close(Fd);
  }

  std::string Reply_;
  bool CloseNotify_;
  SSL_CTX *Context_ = nullptr;
  int Listener_ = -1;
  uint16_t Port_ = 0;
  std::atomic<bool> Stopping_{false};
  std::thread Thread_;
};

}  // namespace quilvane::test
