/*
 * Finds ports for test servers and watches a new server process until it answers. Ports are tested
 * by binding sockets and closing them again, so a returned port is observed to be free but not
 * held. Another process can take it before the server binds, which is why callers need to handle a
 * server that exits early.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quilvane::test {

namespace {

bool Bindable(int Family, int Type, uint16_t Port) {
  int Fd = ::socket(Family, Type, 0);
  if (Fd < 0) return false;
  bool Ok;
  if (Family == AF_INET) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Ok = ::bind(Fd, reinterpret_cast<sockaddr *>(&A), sizeof A) == 0;
  } else {
    sockaddr_in6 A{};
    A.sin6_family = AF_INET6;
    A.sin6_port = htons(Port);
    A.sin6_addr = in6addr_loopback;
    Ok = ::bind(Fd, reinterpret_cast<sockaddr *>(&A), sizeof A) == 0;
  }
  ::close(Fd);
  return Ok;
}

}  // namespace

uint16_t FreeLoopbackPort() {
  for (int Attempt = 0; Attempt < 100; ++Attempt) {
    // Binding UDP to port 0 lets the kernel choose a port, and getsockname reads it back.
    int Fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    ::bind(Fd, reinterpret_cast<sockaddr *>(&A), sizeof A);
    ::getsockname(Fd, reinterpret_cast<sockaddr *>(&A), &Len);
    ::close(Fd);
    uint16_t Port = ntohs(A.sin_port);
    // A failed bind leaves port 0 and leads to another attempt. IPv4 UDP needs no second probe,
    // because the bind above already succeeded there; the other three combinations are tried here.
    if (Port != 0 && Bindable(AF_INET, SOCK_STREAM, Port) && Bindable(AF_INET6, SOCK_DGRAM, Port) &&
        Bindable(AF_INET6, SOCK_STREAM, Port)) {
      return Port;
    }
  }
  return 0;
}

bool LoopbackAccepts(uint16_t Port) {
  int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (Fd < 0) return false;
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool Ok = ::connect(Fd, reinterpret_cast<sockaddr *>(&A), sizeof A) == 0;
  ::close(Fd);
  return Ok;
}

ServerStart WaitUntilAccepting(pid_t *Pid, uint16_t Port) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < Deadline) {
    int Status = 0;
    // The exit check comes before the connect, so a server already dead is not taken for running
    // because something else answers on its port. waitpid has reaped the process, and the -1 keeps
    // the caller from signalling a process id that may be reused.
    if (::waitpid(*Pid, &Status, WNOHANG) == *Pid) {
      *Pid = -1;
      return ServerStart::Exited;
    }
    if (LoopbackAccepts(Port)) return ServerStart::Accepting;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ServerStart::TimedOut;
}

}  // namespace quilvane::test
