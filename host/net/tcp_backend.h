// What a TCP child needs from the transport under it. The child (tcp_child.cpp) owns the
// protocol's rules (tokens, states, statuses); a backend only moves bytes and reports what the
// far side did. Every call is non-blocking except Wait.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "host/net/tcp_network.h"
#include "platform/uefi.h"

namespace quilvane::host::net {

// A configuration of either family, as the backends see it.
struct TcpEndpoint {
  TcpFamily Family = TcpFamily::V4;
  uint8_t Station[16] = {};  // all zero: any local address
  uint16_t StationPort = 0;  // 0: any port
  uint8_t Remote[16] = {};
  uint16_t RemotePort = 0;
  uint8_t TrafficClass = 0;  // type of service (TCP4) or traffic class (TCP6)
  uint8_t HopLimit = 0;      // time to live (TCP4) or hop limit (TCP6); 0 leaves the default
  bool HasOptions = false;
  EFI_TCP4_OPTION Options = {};
};

struct TcpIo {
  EFI_STATUS Status = EFI_SUCCESS;
  size_t Bytes = 0;
};

class TcpBackend {
 public:
  virtual ~TcpBackend() = default;

  // Takes a configuration: binds the station address and port and applies the options.
  virtual EFI_STATUS Configure(const TcpEndpoint &Endpoint) = 0;
  // Begins an active open to the configured remote. A failure is the connect's result.
  virtual EFI_STATUS StartConnect() = 0;
  // EFI_NOT_READY while the open is under way, then EFI_SUCCESS or why it failed.
  virtual EFI_STATUS CheckConnect() = 0;
  // Hands bytes over: how many were taken (0: none could be now), or an error status.
  virtual TcpIo Send(const iovec *Iov, int Count) = 0;
  // Places bytes that are there, filling the vector in order: Bytes > 0; or nothing yet; or
  // EFI_CONNECTION_FIN once the peer has closed and nothing is left; or EFI_CONNECTION_RESET.
  virtual TcpIo Receive(const iovec *Iov, int Count) = 0;
  // Looks for the peer's FIN or reset without taking bytes from a receive.
  virtual void Probe() = 0;
  virtual bool PeerClosed() const = 0;  // FIN seen
  virtual bool PeerReset() const = 0;   // reset seen
  virtual bool HasData() const = 0;     // bytes waiting for a receive
  // Ends the connection: gracefully (FIN after every byte handed over) or by a reset.
  virtual void Shutdown() = 0;
  virtual void Abort() = 0;
  // Called once at the start of every Poll.
  virtual void BeginPoll() {}
  // Called when a Poll found nothing to do: waits up to about a millisecond for what the
  // child waits for (the simulation moves its clock on instead).
  virtual void Wait(bool ForRead, bool ForWrite) = 0;
};

}  // namespace quilvane::host::net
