// One TCP child: the EFI_TCP4_PROTOCOL or EFI_TCP6_PROTOCOL on a child handle, with the
// protocol's rules for tokens, states and statuses, over a backend that moves the bytes.
#pragma once

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "host/net/pointer_map.h"
#include "host/net/tcp_backend.h"
#include "host/net/tcp_network.h"
#include "platform/uefi.h"

namespace quilvane::host::net {

class TcpChild {
 public:
  TcpChild(TcpFamily Family, std::unique_ptr<TcpBackend> Backend);
  TcpChild(const TcpChild &) = delete;
  TcpChild &operator=(const TcpChild &) = delete;
  ~TcpChild();

  TcpFamily Family() const { return Family_; }
  // The interface to install on the child handle.
  void *Interface();
  EFI_GUID *ProtocolGuid();
  EFI_HANDLE Handle = nullptr;
  bool InDestroy = false;

  // Ends everything for good: the connection is aborted, pending tokens complete with
  // EFI_ABORTED, and every later call fails with EFI_DEVICE_ERROR. Used when the child is
  // destroyed (or its network goes away under a driver that still holds it).
  void Kill();
  // What the network stack's timer does in an interrupt: one round of I/O without waiting,
  // and the completions signalled.
  void Interrupt();

 private:
  enum class Phase { Unconfigured, Closed, Connecting, Open };
  struct Face4 {
    EFI_TCP4_PROTOCOL Protocol;  // first: an operation recovers the face from This
    uint32_t Magic;
    TcpChild *Child;
  };
  struct Face6 {
    EFI_TCP6_PROTOCOL Protocol;
    uint32_t Magic;
    TcpChild *Child;
  };
  struct PendingIo {
    EFI_TCP4_IO_TOKEN *Token;
    size_t Done;  // transmit: bytes handed over so far
  };
  using Completion = std::pair<EFI_TCP4_COMPLETION_TOKEN *, EFI_STATUS>;

  static TcpChild *From(EFI_TCP4_PROTOCOL *This);
  static TcpChild *From(EFI_TCP6_PROTOCOL *This);
  friend struct TcpThunks;

  // Family-neutral operations; the configuration records are passed as the family's own.
  EFI_STATUS GetState(UINT32 *State);
  EFI_STATUS Configure4(const EFI_TCP4_CONFIG_DATA *Data);
  EFI_STATUS Configure6(const EFI_TCP6_CONFIG_DATA *Data);
  EFI_STATUS ConfigureWith(const TcpEndpoint &Endpoint);
  EFI_STATUS Unconfigure();
  EFI_STATUS Connect(EFI_TCP4_COMPLETION_TOKEN *Token);
  EFI_STATUS Transmit(EFI_TCP4_IO_TOKEN *Token);
  EFI_STATUS Receive(EFI_TCP4_IO_TOKEN *Token);
  EFI_STATUS Close(EFI_TCP4_CLOSE_TOKEN *Token);
  EFI_STATUS Cancel(EFI_TCP4_COMPLETION_TOKEN *Token);
  EFI_STATUS Poll();

  // A token is refused while it, or another token with its event, is pending.
  bool IsQueued(const EFI_TCP4_COMPLETION_TOKEN *Token) const;
  void Enqueue(const EFI_TCP4_COMPLETION_TOKEN *Token);
  bool Pass();  // one round of I/O; TRUE when anything moved or completed
  void Complete(EFI_TCP4_COMPLETION_TOKEN *Token, EFI_STATUS Status);
  // Ends the connection (the backend is already told): connect and I/O tokens complete with
  // Status, a pending close with success.
  void EndConnection(EFI_STATUS Status);
  void FlushAll(EFI_STATUS Status);
  // Signals what completed; the child may be gone once a notify function has run.
  static void Signal(std::vector<Completion> Done);
  std::vector<Completion> TakeDone() { return std::exchange(Done_, {}); }

  TcpFamily Family_;
  std::unique_ptr<TcpBackend> Backend_;
  Face4 Face4_{};
  Face6 Face6_{};
  Phase Phase_ = Phase::Unconfigured;
  EFI_TCP4_CONFIG_DATA Config4_{};
  EFI_TCP6_CONFIG_DATA Config6_{};
  EFI_TCP4_OPTION Option_{};
  bool HasOption_ = false;
  uint64_t ConnectDeadline_ = 0;
  EFI_STATUS ConnectStart_ = EFI_SUCCESS;
  bool WasReset_ = false;  // the last connection ended by the peer's reset  // a failure that
                           // StartConnect reported at once
  EFI_TCP4_COMPLETION_TOKEN *ConnectToken_ = nullptr;
  EFI_TCP4_CLOSE_TOKEN *CloseToken_ = nullptr;
  std::deque<PendingIo> Transmits_;
  std::deque<PendingIo> Receives_;
  std::vector<Completion> Done_;
  // The pending tokens with the event each had when it was queued, and those events, so that a
  // check does not walk the queues.
  PointerMap<EFI_EVENT> PendingTokens_;
  PointerMap<bool> PendingEvents_;
  bool Dead_ = false;
  // A receive was posted since the last Poll: the next Poll only looks, so that a caller can ask
  // whether anything has arrived without paying for a wait.
  bool FreshReceive_ = false;
};

}  // namespace quilvane::host::net
