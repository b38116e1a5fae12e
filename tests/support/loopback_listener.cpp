/*
 * Binds a loopback socket to a port the kernel picks and hands out accepted connections, keeping
 * ownership of each descriptor. Construction reports failure through Ok() instead of throwing, and
 * Accept on a failed listener returns -1.
 */
#include "tests/support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quilvane::test {

LoopbackListener::LoopbackListener(bool Ipv6) {
  Fd_ = socket(Ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd_ < 0) return;
  // The zeroed storage leaves the port at 0, which asks the kernel for a free one; getsockname
  // below then overwrites the address with the chosen port.
  sockaddr_storage Address{};
  socklen_t Length;
  if (Ipv6) {
    auto *A = reinterpret_cast<sockaddr_in6 *>(&Address);
    A->sin6_family = AF_INET6;
    A->sin6_addr = in6addr_loopback;
    Length = sizeof(*A);
  } else {
    auto *A = reinterpret_cast<sockaddr_in *>(&Address);
    A->sin_family = AF_INET;
    A->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Length = sizeof(*A);
  }
  if (bind(Fd_, reinterpret_cast<sockaddr *>(&Address), Length) != 0 || listen(Fd_, 8) != 0 ||
      getsockname(Fd_, reinterpret_cast<sockaddr *>(&Address), &Length) != 0) {
    close(Fd_);
    Fd_ = -1;
    return;
  }
  Port_ = ntohs(Ipv6 ? reinterpret_cast<sockaddr_in6 *>(&Address)->sin6_port
                     : reinterpret_cast<sockaddr_in *>(&Address)->sin_port);
}

LoopbackListener::~LoopbackListener() {
  for (int Fd : Accepted_) close(Fd);
  if (Fd_ >= 0) close(Fd_);
}

int LoopbackListener::Accept(int TimeoutMs) {
  if (Fd_ < 0) return -1;
  pollfd P{Fd_, POLLIN, 0};
  // A timeout gives 0 and an error gives -1, so both end here without blocking in accept4.
  if (poll(&P, 1, TimeoutMs) != 1) return -1;
  int Fd = accept4(Fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (Fd >= 0) Accepted_.push_back(Fd);
  return Fd;
}

void LoopbackListener::CloseAccepted(int Fd) {
  auto It = std::find(Accepted_.begin(), Accepted_.end(), Fd);
  // Descriptors not in the list are left alone. Erasing after the close matters because the
  // destructor would otherwise close the number again, perhaps after it was reused.
  if (It == Accepted_.end()) return;
  close(Fd);
  Accepted_.erase(It);
}

}  // namespace quilvane::test
