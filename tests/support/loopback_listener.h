// A listening TCP socket on 127.0.0.1 or ::1 at a free port, for connections the driver makes
// over the socket network. Closed with everything it accepted when it goes.
#pragma once

#include <cstdint>
#include <vector>

namespace quilvane::test {

class LoopbackListener {
 public:
  explicit LoopbackListener(bool Ipv6);
  LoopbackListener(const LoopbackListener &) = delete;
  LoopbackListener &operator=(const LoopbackListener &) = delete;
  ~LoopbackListener();

  bool Ok() const { return Fd_ >= 0; }
  uint16_t Port() const { return Port_; }
  // Takes one queued connection, waiting up to TimeoutMs; its descriptor, or -1.
  int Accept(int TimeoutMs = 2000);
  // Closes an accepted connection (the driver then sees the peer's FIN).
  void CloseAccepted(int Fd);

 private:
  int Fd_ = -1;
  uint16_t Port_ = 0;
  std::vector<int> Accepted_;
};

}  // namespace quilvane::test
