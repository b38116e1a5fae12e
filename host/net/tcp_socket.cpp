// TCP children over the kernel's sockets: one non-blocking socket per connection, and a small
// read-ahead behind every read, so that small receives (a record header, a header piece) do not
// each cost a system call while large ones land straight in the caller's buffer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "host/net/socket_network.h"
#include "host/net/tcp_backend.h"

namespace quilvane::host::net {

namespace {

// Enough for the next TLS record header or the start of the next header block. A larger one
// would copy the bulk of every stream through it: the caller's room is filled first, and what
// comes behind it waits here.
constexpr size_t kReadAhead = 1024;
// A socket found empty this recently is taken to be as it was: a state check does not ask the
// kernel again. A peer's close after a pause is seen at the next check after the pause.
constexpr auto kFreshLook = std::chrono::milliseconds(1);

EFI_STATUS ConnectError(int Error) {
  switch (Error) {
    case ECONNREFUSED:
      return EFI_CONNECTION_REFUSED;
    case ETIMEDOUT:
      return EFI_TIMEOUT;
    case ENETUNREACH:
      return EFI_NETWORK_UNREACHABLE;
    case EHOSTUNREACH:
      return EFI_HOST_UNREACHABLE;
    case ECONNRESET:
      return EFI_CONNECTION_RESET;
    default:
      return EFI_DEVICE_ERROR;
  }
}

bool IsLoopback(const TcpEndpoint &E) {
  if (E.Family == TcpFamily::V4) return E.Remote[0] == 127;
  static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(E.Remote, kLoopback6, 16) == 0;
}

socklen_t MakeAddress(TcpFamily Family, const uint8_t *Address, uint16_t Port,
                      sockaddr_storage *Out) {
  std::memset(Out, 0, sizeof(*Out));
  if (Family == TcpFamily::V4) {
    auto *In = reinterpret_cast<sockaddr_in *>(Out);
    In->sin_family = AF_INET;
    In->sin_port = htons(Port);
    std::memcpy(&In->sin_addr, Address, 4);
    return sizeof(sockaddr_in);
  }
  auto *In6 = reinterpret_cast<sockaddr_in6 *>(Out);
  In6->sin6_family = AF_INET6;
  In6->sin6_port = htons(Port);
  std::memcpy(&In6->sin6_addr, Address, 16);
  return sizeof(sockaddr_in6);
}

class SocketBackend : public TcpBackend {
 public:
  SocketBackend(TcpFamily Family, bool LoopbackOnly)
      : Family_(Family), LoopbackOnly_(LoopbackOnly), Ahead_(kReadAhead) {}
  ~SocketBackend() override { Drop(); }

  EFI_STATUS Configure(const TcpEndpoint &Endpoint) override {
    Drop();
    Config_ = Endpoint;
    return OpenSocket();
  }

  EFI_STATUS StartConnect() override {
    if (Used_) Drop();  // a socket connects once; a new connection needs a new one
    if (Fd_ < 0) {
      EFI_STATUS Status = OpenSocket();
      if (EFI_ERROR(Status)) return Status;
    }
    Used_ = true;
    if (LoopbackOnly_ && !IsLoopback(Config_)) return EFI_NETWORK_UNREACHABLE;
    sockaddr_storage Address;
    socklen_t Length = MakeAddress(Family_, Config_.Remote, Config_.RemotePort, &Address);
    if (connect(Fd_, reinterpret_cast<sockaddr *>(&Address), Length) == 0) return EFI_SUCCESS;
    if (errno == EINPROGRESS) return EFI_SUCCESS;
    return ConnectError(errno);
  }

  EFI_STATUS CheckConnect() override {
    pollfd Entry{Fd_, POLLOUT, 0};
    if (poll(&Entry, 1, 0) <= 0) return EFI_NOT_READY;
    int Error = 0;
    socklen_t Length = sizeof(Error);
    if (getsockopt(Fd_, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0) return EFI_DEVICE_ERROR;
    return Error == 0 ? EFI_SUCCESS : ConnectError(Error);
  }

  TcpIo Send(const iovec *Iov, int Count) override {
    msghdr Message{};
    Message.msg_iov = const_cast<iovec *>(Iov);
    Message.msg_iovlen = static_cast<size_t>(Count);
    ssize_t Sent = sendmsg(Fd_, &Message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (Sent >= 0) return {EFI_SUCCESS, static_cast<size_t>(Sent)};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
    if (errno == EPIPE || errno == ECONNRESET) {
      Reset_ = true;
      return {EFI_CONNECTION_RESET, 0};
    }
    return {EFI_DEVICE_ERROR, 0};
  }

  TcpIo Receive(const iovec *Iov, int Count) override {
    size_t Placed = 0;
    int First = 0;
    size_t Offset = 0;  // into Iov[First]
    // Bytes read ahead go first.
    while (AheadStart_ < AheadEnd_ && First < Count) {
      size_t Take = std::min(AheadEnd_ - AheadStart_, Iov[First].iov_len - Offset);
      std::memcpy(static_cast<uint8_t *>(Iov[First].iov_base) + Offset, &Ahead_[AheadStart_], Take);
      AheadStart_ += Take;
      Offset += Take;
      Placed += Take;
      if (Offset == Iov[First].iov_len) {
        ++First;
        Offset = 0;
      }
    }
    if (AheadStart_ == AheadEnd_) AheadStart_ = AheadEnd_ = 0;
    if (First == Count || Fin_ || Reset_) return Finish(Placed);

    // Then one read straight into the caller's room, with the read-ahead buffer behind it.
    std::vector<iovec> Vector;
    Vector.reserve(static_cast<size_t>(Count - First) + 1);
    size_t Room = 0;
    for (int I = First; I < Count; ++I) {
      size_t Skip = I == First ? Offset : 0;
      Vector.push_back({static_cast<uint8_t *>(Iov[I].iov_base) + Skip, Iov[I].iov_len - Skip});
      Room += Iov[I].iov_len - Skip;
    }
    Vector.push_back({Ahead_.data(), Ahead_.size()});
    msghdr Message{};
    Message.msg_iov = Vector.data();
    Message.msg_iovlen = Vector.size();
    ssize_t Got = recvmsg(Fd_, &Message, MSG_DONTWAIT);
    if (Got > 0) {
      size_t Direct = std::min(static_cast<size_t>(Got), Room);
      Placed += Direct;
      AheadEnd_ = static_cast<size_t>(Got) - Direct;
      if (static_cast<size_t>(Got) < Room + Ahead_.size()) Looked();  // it took all there was
    } else if (Got == 0) {
      Fin_ = true;
    } else if (errno == ECONNRESET || errno == EPIPE) {
      Reset_ = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      Looked();
    } else if (errno != EINTR) {
      return {EFI_DEVICE_ERROR, Placed};
    }
    return Finish(Placed);
  }

  void Probe() override {
    if (Fd_ < 0 || Fin_ || Reset_ || AheadEnd_ != 0) return;
    if (std::chrono::steady_clock::now() - LastEmpty_ < kFreshLook) return;
    ssize_t Got = recv(Fd_, Ahead_.data(), Ahead_.size(), MSG_DONTWAIT);
    if (Got > 0) {
      AheadEnd_ = static_cast<size_t>(Got);
      if (static_cast<size_t>(Got) < Ahead_.size()) Looked();
    } else if (Got == 0) {
      Fin_ = true;
    } else if (errno == ECONNRESET || errno == EPIPE) {
      Reset_ = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      Looked();
    }
  }

  bool PeerClosed() const override { return Fin_; }
  bool PeerReset() const override { return Reset_; }
  bool HasData() const override { return AheadEnd_ > AheadStart_; }

  void Shutdown() override {
    if (Fd_ >= 0) {
      shutdown(Fd_, SHUT_WR);
      // Unread input would turn the kernel's close into a reset.
      uint8_t Sink[4096];
      while (recv(Fd_, Sink, sizeof(Sink), MSG_DONTWAIT) > 0) {
      }
    }
    Drop();
  }

  void Abort() override {
    if (Fd_ >= 0) {
      linger Linger{1, 0};  // close with a reset
      setsockopt(Fd_, SOL_SOCKET, SO_LINGER, &Linger, sizeof(Linger));
    }
    Drop();
  }

  void Wait(bool ForRead, bool ForWrite) override {
    if (Fd_ < 0 || (!ForRead && !ForWrite)) return;
    pollfd Entry{Fd_, static_cast<short>((ForRead ? POLLIN : 0) | (ForWrite ? POLLOUT : 0)), 0};
    poll(&Entry, 1, 1);
  }

 private:
  // The kernel had nothing more for us just now.
  void Looked() { LastEmpty_ = std::chrono::steady_clock::now(); }

  TcpIo Finish(size_t Placed) {
    if (Placed > 0) return {EFI_SUCCESS, Placed};
    if (Reset_) return {EFI_CONNECTION_RESET, 0};
    if (Fin_) return {EFI_CONNECTION_FIN, 0};
    return {};
  }

  EFI_STATUS OpenSocket() {
    int Domain = Family_ == TcpFamily::V4 ? AF_INET : AF_INET6;
    Fd_ = socket(Domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Fd_ < 0) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS Status = Prepare();
    if (EFI_ERROR(Status)) Drop();
    return Status;
  }

  EFI_STATUS Prepare() {
    auto Set = [this](int Level, int Name, int Value) {
      return setsockopt(Fd_, Level, Name, &Value, sizeof(Value)) == 0;
    };
    bool Ok = true;
    if (Family_ == TcpFamily::V6) {
      Ok &= Set(IPPROTO_IPV6, IPV6_V6ONLY, 1);
      if (Config_.TrafficClass != 0) Ok &= Set(IPPROTO_IPV6, IPV6_TCLASS, Config_.TrafficClass);
      if (Config_.HopLimit != 0) Ok &= Set(IPPROTO_IPV6, IPV6_UNICAST_HOPS, Config_.HopLimit);
    } else {
      if (Config_.TrafficClass != 0) Ok &= Set(IPPROTO_IP, IP_TOS, Config_.TrafficClass);
      if (Config_.HopLimit != 0) Ok &= Set(IPPROTO_IP, IP_TTL, Config_.HopLimit);
    }
    if (Config_.HasOptions) {
      const EFI_TCP4_OPTION &O = Config_.Options;
      auto Clamp = [](UINT32 Value, int High) {
        return static_cast<int>(std::min<UINT32>(Value, static_cast<UINT32>(High)));
      };
      if (O.ReceiveBufferSize != 0) {
        Ok &= Set(SOL_SOCKET, SO_RCVBUF, Clamp(O.ReceiveBufferSize, 1 << 30));
      }
      if (O.SendBufferSize != 0) Ok &= Set(SOL_SOCKET, SO_SNDBUF, Clamp(O.SendBufferSize, 1 << 30));
      Ok &= Set(IPPROTO_TCP, TCP_NODELAY, O.EnableNagle ? 0 : 1);
      if (O.KeepAliveProbes != 0) {
        // The kernel's limits: 127 probes, 32767 seconds.
        Ok &= Set(SOL_SOCKET, SO_KEEPALIVE, 1);
        Ok &= Set(IPPROTO_TCP, TCP_KEEPCNT, Clamp(O.KeepAliveProbes, 127));
        if (O.KeepAliveTime != 0)
          Ok &= Set(IPPROTO_TCP, TCP_KEEPIDLE, Clamp(O.KeepAliveTime, 32767));
        if (O.KeepAliveInterval != 0) {
          Ok &= Set(IPPROTO_TCP, TCP_KEEPINTVL, Clamp(O.KeepAliveInterval, 32767));
        }
      }
    }
    if (!Ok) return EFI_DEVICE_ERROR;

    static const uint8_t kAny[16] = {};
    bool AnyAddress = std::memcmp(Config_.Station, kAny, 16) == 0;
    if (AnyAddress && Config_.StationPort == 0) return EFI_SUCCESS;
    // No SO_REUSEADDR: Linux would then let two children bind the same port.
    sockaddr_storage Address;
    socklen_t Length = MakeAddress(Family_, Config_.Station, Config_.StationPort, &Address);
    if (bind(Fd_, reinterpret_cast<sockaddr *>(&Address), Length) == 0) return EFI_SUCCESS;
    switch (errno) {
      case EADDRINUSE:
      case EACCES:
        return EFI_ACCESS_DENIED;
      case EADDRNOTAVAIL:
        return EFI_INVALID_PARAMETER;  // not an address of this machine
      default:
        return EFI_DEVICE_ERROR;
    }
  }

  void Drop() {
    if (Fd_ >= 0) close(Fd_);
    Fd_ = -1;
    Used_ = false;
    Fin_ = Reset_ = false;
    AheadStart_ = AheadEnd_ = 0;
    LastEmpty_ = {};
  }

  TcpFamily Family_;
  bool LoopbackOnly_;
  TcpEndpoint Config_;
  int Fd_ = -1;
  bool Used_ = false;  // connect() was called on Fd_
  bool Fin_ = false;
  bool Reset_ = false;
  std::vector<uint8_t> Ahead_;
  size_t AheadStart_ = 0;
  size_t AheadEnd_ = 0;
  std::chrono::steady_clock::time_point LastEmpty_{};
};

}  // namespace

SocketNetwork::SocketNetwork(SocketNetworkOptions Options) : Options_(Options) {}

SocketNetwork::~SocketNetwork() { Teardown(); }

std::unique_ptr<TcpBackend> SocketNetwork::CreateBackend(TcpFamily Family) {
  return std::make_unique<SocketBackend>(Family, Options_.LoopbackOnly);
}

}  // namespace quilvane::host::net
