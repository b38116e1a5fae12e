// Shared by the network tests: a fixture with a network, completion tokens whose events set a
// flag, and a loopback listener driven by hand.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/net/tcp_network.h"
#include "platform/guids.h"
#include "tests/support/host_test.h"

namespace quilvane::test {

// An event that records its signal.
struct Flag {
  EFI_EVENT Event = nullptr;
  bool Signalled = false;
};

// A loopback listener on a free port of 127.0.0.1 or ::1.
class Listener {
 public:
  explicit Listener(host::net::TcpFamily Family, int Backlog = 8);
  ~Listener();
  uint16_t Port() const { return Port_; }
  // Accepts one connection (waits up to a second); the accepted socket becomes current.
  bool Accept();
  // On the current accepted connection.
  void Send(const std::string &Bytes);
  // Whatever arrives within about Millis milliseconds, up to Max bytes; "" on EOF or nothing.
  std::string Read(size_t Max = 65536, int Millis = 200);
  // -1: reset seen; 0: EOF; 1: data or nothing yet.
  int PeerState(int Millis = 200);
  void Close();
  void Reset();
  int ListenFd() const { return Fd_; }

 private:
  int Fd_ = -1;
  int Conn_ = -1;
  uint16_t Port_ = 0;
};

// A TCP child of either family, used through its own protocol.
struct Tcp {
  host::net::TcpFamily Family = host::net::TcpFamily::V4;
  EFI_TCP4_PROTOCOL *P4 = nullptr;
  EFI_TCP6_PROTOCOL *P6 = nullptr;
  EFI_HANDLE Handle = nullptr;

  explicit operator bool() const { return P4 != nullptr || P6 != nullptr; }
  // An active configuration for the loopback address of the family and Port.
  EFI_STATUS Configure(uint16_t Port, EFI_TCP4_OPTION *Option = nullptr, uint16_t StationPort = 0);
  EFI_STATUS Unconfigure();
  EFI_STATUS Connect(EFI_TCP4_CONNECTION_TOKEN *Token);
  EFI_STATUS Transmit(EFI_TCP4_IO_TOKEN *Token);
  EFI_STATUS Receive(EFI_TCP4_IO_TOKEN *Token);
  EFI_STATUS Close(EFI_TCP4_CLOSE_TOKEN *Token);
  EFI_STATUS Cancel(EFI_TCP4_COMPLETION_TOKEN *Token);
  EFI_STATUS Poll();
  UINT32 State();
};

// A one-fragment I/O token over a buffer of its own.
struct Io {
  explicit Io(Flag *F, std::string Bytes = {}, size_t Capacity = 0);
  EFI_TCP4_IO_TOKEN Token{};
  EFI_TCP4_TRANSMIT_DATA Tx{};
  EFI_TCP4_RECEIVE_DATA Rx{};
  std::string Buffer;
  EFI_TCP4_IO_TOKEN *AsTransmit();
  EFI_TCP4_IO_TOKEN *AsReceive();
  // What the last receive placed.
  std::string Received() const;
};

class NetTest : public HostTest {
 protected:
  void TearDown() override;

  EFI_BOOT_SERVICES *Bs() { return Host().BootServices(); }
  Flag *NewFlag();
  // The service binding of a family on a controller.
  EFI_SERVICE_BINDING_PROTOCOL *Binding(EFI_HANDLE Controller, host::net::TcpFamily Family);
  // Creates a child and returns its protocol interface.
  void *NewChild(host::net::TcpNetwork &Net, host::net::TcpFamily Family, EFI_HANDLE *Child);
  Tcp NewTcp(host::net::TcpNetwork &Net, host::net::TcpFamily Family);
  // Polls until the flag is signalled or Limit polls were made; returns the polls made.
  static int PollUntil(Tcp &T, const Flag &F, int Limit = 5000) {
    int Polls = 0;
    while (!F.Signalled && Polls < Limit) {
      T.Poll();
      ++Polls;
    }
    return Polls;
  }

 private:
  std::vector<std::unique_ptr<Flag>> Flags_;
};

}  // namespace quilvane::test
