// A simulated TCP network: the same service bindings and protocols as SocketNetwork, over an
// in-process peer that a test scripts. Time is the platform's virtual clock: whenever a child's
// Poll finds nothing to do it advances the clock by PollStep, so a wait for a time-out ends
// after a known number of polls and never sleeps.
//
//   host::net::SimNetwork Sim;            // switches the platform clock to virtual time
//   Sim.Install();
//   Sim.Accept()                          // the next connect succeeds; its script:
//       .AwaitRequest()                   //   wait for one whole request from the driver,
//       .Respond("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", {5, 1})
//                                         //   answer in segments of 5, then 1 byte each,
//       .Fin();                           //   then close.
//   Sim.Refuse();                         // the connect after it: EFI_CONNECTION_REFUSED
//   ... drive the driver ...
//   EXPECT_EQ(Sim.Peer(0).Sent(), "GET / HTTP/1.1\r\n...");
//   EXPECT_EQ(Sim.ConnectionsMade(), 1u);
//
// Script steps run in order, each waiting for the one before it. A segment is the most one
// receive can get: it reaches the driver only while the driver has a receive posted, one segment
// per Poll, so segment boundaries are exactly the pieces the driver sees (a receive smaller
// than a segment leaves the rest for the next receive). Fin and Reset take effect as soon as
// every byte before them has been delivered, whether or not a receive is posted, so
// GetModeData reports close-wait right after a scripted Fin. A script that has run out leaves
// the connection open and silent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/net/tcp_network.h"

namespace quilvane::host::net {

class SimBackend;

// 100 ns units, as the platform clock counts.
inline constexpr uint64_t kSimMillisecond = 10000;
inline constexpr uint64_t kSimSecond = 10000000;

class SimPeer {
 public:
  SimPeer(const SimPeer &) = delete;
  SimPeer &operator=(const SimPeer &) = delete;
  ~SimPeer();

  // --- script steps ---
  // Waits until the driver has sent one more complete HTTP request: a head ending in a blank
  // line, and as many body bytes as its Content-Length says. Requests are counted from the
  // start of the connection, so pipelined requests are each awaited once.
  SimPeer &AwaitRequest();
  // Waits until the driver has sent Count more bytes than the steps before consumed.
  SimPeer &AwaitBytes(size_t Count);
  // Sends Bytes, cut into segments of the given sizes in order; the last size repeats until
  // the bytes run out ({1}: one byte per segment; {}: the whole text in one segment).
  SimPeer &Respond(std::string_view Bytes, std::vector<size_t> Segments = {});
  // AwaitRequest, then Respond.
  SimPeer &Reply(std::string_view Bytes, std::vector<size_t> Segments = {});
  // Nothing more happens until the virtual clock has moved on by Units (100 ns).
  SimPeer &Stall(uint64_t Units);
  // Closes the peer's side (the driver then reads EFI_CONNECTION_FIN, state close-wait).
  SimPeer &Fin();
  // Resets the connection (pending and later I/O of the driver: EFI_CONNECTION_RESET).
  SimPeer &Reset();

  // --- behaviour of the peer's receive side (not a step; holds for the whole connection) ---
  // Takes at most Bytes of the driver's transmissions per Poll (0: no limit), so a transmit
  // needs several polls to complete.
  SimPeer &TakePerPoll(size_t Bytes);

  // --- what happened ---
  // Every byte the driver sent on this connection, in order.
  const std::string &Sent() const { return Sent_; }
  // Complete requests (in the AwaitRequest sense) the driver has sent so far.
  size_t RequestsSent() const;
  bool Connected() const { return Connected_; }      // accepted and not yet ended
  bool DriverClosed() const { return DriverFin_; }   // the driver closed gracefully
  bool DriverReset() const { return DriverReset_; }  // the driver aborted the connection
  bool ScriptDone() const { return Steps_.empty(); }
  // Where the driver connected to: "127.0.0.1" or "::1" style text, and the port.
  const std::string &RemoteAddress() const { return RemoteAddress_; }
  uint16_t RemotePort() const { return RemotePort_; }
  TcpFamily Family() const { return Family_; }

 private:
  friend class SimNetwork;
  friend class SimBackend;
  SimPeer() = default;

  struct Step {
    enum Kind { kAwaitRequest, kAwaitBytes, kSegment, kStall, kFin, kReset };
    explicit Step(Kind K) : What(K) {}
    Kind What;
    std::string Bytes;   // kSegment
    size_t Count = 0;    // kAwaitBytes
    uint64_t Units = 0;  // kStall
    uint64_t Until = 0;  // kStall, once started
    bool Started = false;
  };

  std::deque<Step> Steps_;
  std::string Sent_;
  size_t Consumed_ = 0;  // bytes of Sent_ that Await steps have used up
  size_t TakePerPoll_ = 0;
  bool Connected_ = false;
  bool DriverFin_ = false;
  bool DriverReset_ = false;
  std::string RemoteAddress_;
  uint16_t RemotePort_ = 0;
  TcpFamily Family_ = TcpFamily::V4;
  SimBackend *Backend_ = nullptr;  // the child's side while connected
};

enum class SimVerdict { Accept, Refuse, Stall };

struct SimNetworkOptions {
  // Virtual time added by a Poll that found nothing to do.
  uint64_t PollStep = kSimMillisecond;
};

class SimNetwork : public TcpNetwork {
 public:
  explicit SimNetwork(SimNetworkOptions Options = {});
  ~SimNetwork() override;

  // Plans for the next connect attempts, used in order.
  // The connect succeeds (after Delay units of virtual time); script the peer returned.
  SimPeer &Accept(uint64_t Delay = 0);
  // The connect fails with EFI_CONNECTION_REFUSED.
  void Refuse();
  // The connect is never answered: the child's ConnectionTimeout ends it with EFI_TIMEOUT.
  void Stall();
  // Decides a connect attempt when no plan is queued; the peer is the would-be connection,
  // with its remote address and port filled in, ready to be scripted. Without a handler such
  // a connect is refused.
  void OnConnect(std::function<SimVerdict(SimPeer &)> Handler);

  size_t ConnectAttempts() const { return Attempts_; }
  // Connections accepted so far; Peer(i) is the i-th of them.
  size_t ConnectionsMade() const { return Made_.size(); }
  SimPeer &Peer(size_t Index) { return *Made_.at(Index); }
  // Everything the driver sent, over all connections in order.
  std::string AllSent() const;
  uint64_t PollStep() const { return Options_.PollStep; }

 protected:
  std::unique_ptr<TcpBackend> CreateBackend(TcpFamily Family) override;

 private:
  friend class SimBackend;
  struct Plan {
    SimVerdict Verdict;
    uint64_t Delay = 0;
    std::unique_ptr<SimPeer> Peer;  // Accept only
  };
  // A connect attempt: the verdict, and for an accepted one the peer, now owned by Made_.
  SimVerdict Decide(TcpFamily Family, const std::string &Address, uint16_t Port, SimPeer **PeerOut,
                    uint64_t *Delay);

  SimNetworkOptions Options_;
  std::deque<Plan> Plans_;
  std::function<SimVerdict(SimPeer &)> Handler_;
  std::vector<std::unique_ptr<SimPeer>> Made_;
  size_t Attempts_ = 0;
};

}  // namespace quilvane::host::net
