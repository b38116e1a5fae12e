// TCP children over a scripted in-process peer (see sim_network.h for the model).
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "host/net/clock.h"
#include "host/net/sim_network.h"
#include "host/net/tcp_backend.h"

namespace quilvane::host::net {

namespace {

// Only Text is lowered, so Prefix has to be given in lower case or nothing matches.
bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
  if (Text.size() < Prefix.size()) return false;
  for (size_t I = 0; I < Prefix.size(); ++I) {
    if (std::tolower(static_cast<unsigned char>(Text[I])) != Prefix[I]) return false;
  }
  return true;
}

// One past the end of the whole request that starts at From (its head, and the body its
// Content-Length announces), or npos while it is not all there.
size_t RequestEnd(const std::string &Sent, size_t From) {
  size_t Blank = Sent.find("\r\n\r\n", From);
  if (Blank == std::string::npos) return std::string::npos;
  std::string_view Head(Sent.data() + From, Blank - From);
  uint64_t BodyLength = 0;
  while (!Head.empty()) {
    size_t Eol = Head.find("\r\n");
    std::string_view Line = Head.substr(0, Eol);
    Head = Eol == std::string_view::npos ? std::string_view() : Head.substr(Eol + 2);
    if (!StartsWithNoCase(Line, "content-length:")) continue;
    BodyLength = 0;
    for (char C : Line.substr(15)) {
      if (C >= '0' && C <= '9') BodyLength = BodyLength * 10 + static_cast<uint64_t>(C - '0');
    }
  }
  uint64_t End = Blank + 4 + BodyLength;
  return End <= Sent.size() ? static_cast<size_t>(End) : std::string::npos;
}

std::string AddressText(TcpFamily Family, const uint8_t *Address) {
  char Text[INET6_ADDRSTRLEN] = {};
  inet_ntop(Family == TcpFamily::V4 ? AF_INET : AF_INET6, Address, Text, sizeof(Text));
  return Text;
}

}  // namespace

// Plays one connection against a SimPeer. StartConnect fetches the verdict and the peer,
// CheckConnect opens the connection once its delay has passed, and from then on Send, Receive and
// Probe each drive the peer's script forward. The peer and this object point at each other, so
// whichever goes first must clear the other's pointer.
class SimBackend : public TcpBackend {
 public:
  SimBackend(SimNetwork &Network, TcpFamily Family) : Network_(Network), Family_(Family) {}
  ~SimBackend() override { Detach(); }

  EFI_STATUS Configure(const TcpEndpoint &Endpoint) override {
    Config_ = Endpoint;
    return EFI_SUCCESS;
  }

  EFI_STATUS StartConnect() override {
    // A repeated connect starts clean: the old peer is let go, and unread bytes and the FIN and
    // reset flags are dropped.
    Detach();
    Verdict_ = Network_.Decide(Family_, AddressText(Family_, Config_.Remote), Config_.RemotePort,
                               &Peer_, &ReadyAt_);
    // Decide hands back a relative delay; adding the current time turns it into the moment
    // CheckConnect compares against.
    ReadyAt_ += ClockNow();
    if (Peer_ != nullptr) Peer_->Backend_ = this;
    return EFI_SUCCESS;
  }

  EFI_STATUS CheckConnect() override {
    // StartConnect succeeds whatever the verdict, so a refusal first shows here. A stalled connect
    // stays not ready however far the clock moves.
    switch (Verdict_) {
      case SimVerdict::Refuse:
        return EFI_CONNECTION_REFUSED;
      case SimVerdict::Stall:
        return EFI_NOT_READY;
      case SimVerdict::Accept:
        break;
    }
    if (ClockNow() < ReadyAt_) return EFI_NOT_READY;
    Open_ = true;
    Peer_->Connected_ = true;
    return EFI_SUCCESS;
  }

  TcpIo Send(const iovec *Iov, int Count) override {
    if (Reset_ || Peer_ == nullptr) return {EFI_CONNECTION_RESET, 0};
    size_t Limit = SIZE_MAX;
    // The allowance is shared by all sends of one poll. With 100 per poll, sends of 60 and 80
    // bytes take 60 and then 40; a further one succeeds with 0 bytes until BeginPoll resets the
    // count.
    if (Peer_->TakePerPoll_ != 0) Limit = Peer_->TakePerPoll_ - TakenThisPoll_;
    size_t Taken = 0;
    for (int I = 0; I < Count && Taken < Limit; ++I) {
      size_t Take = std::min(Iov[I].iov_len, Limit - Taken);
      Peer_->Sent_.append(static_cast<const char *>(Iov[I].iov_base), Take);
      Taken += Take;
    }
    TakenThisPoll_ += Taken;
    // The bytes just taken may complete what an await step is waiting for.
    RunScript();
    return {EFI_SUCCESS, Taken};
  }

  TcpIo Receive(const iovec *Iov, int Count) override {
    RunScript();
    // A new segment is loaded only when the last one is fully read, and at most once per poll, so
    // segment boundaries stay visible to the reader. The rest of a partly read segment can still
    // be fetched in the same poll.
    if (Peer_ != nullptr && ArrivedPos_ == Arrived_.size() && !DeliveredThisPoll_ &&
        !Peer_->Steps_.empty() && Peer_->Steps_.front().What == SimPeer::Step::kSegment) {
      Arrived_ = std::move(Peer_->Steps_.front().Bytes);
      ArrivedPos_ = 0;
      Peer_->Steps_.pop_front();
      DeliveredThisPoll_ = true;
      // Runs the steps behind the segment at once, so that a FIN or reset directly after it is
      // already known when the data is handed over.
      RunScript();
    }
    size_t Placed = 0;
    for (int I = 0; I < Count && ArrivedPos_ < Arrived_.size(); ++I) {
      size_t Take = std::min(Iov[I].iov_len, Arrived_.size() - ArrivedPos_);
      std::memcpy(Iov[I].iov_base, Arrived_.data() + ArrivedPos_, Take);
      ArrivedPos_ += Take;
      Placed += Take;
    }
    // Data goes out before the end of the connection is reported, even when the reset or FIN flag
    // is already set.
    if (Placed > 0) return {EFI_SUCCESS, Placed};
    if (Reset_) return {EFI_CONNECTION_RESET, 0};
    if (Fin_) return {EFI_CONNECTION_FIN, 0};
    return {};
  }

  void Probe() override { RunScript(); }
  bool PeerClosed() const override { return Fin_; }
  bool PeerReset() const override { return Reset_; }
  bool HasData() const override { return ArrivedPos_ < Arrived_.size(); }

  void Shutdown() override {
    // Recorded before Detach, which clears the peer pointer and the flags tested here. A
    // connection that never opened, or that the peer reset, leaves no mark.
    if (Peer_ != nullptr && Open_ && !Reset_) Peer_->DriverFin_ = true;
    Detach();
  }

  void Abort() override {
    if (Peer_ != nullptr && Open_ && !Reset_) Peer_->DriverReset_ = true;
    Detach();
  }

  void BeginPoll() override {
    DeliveredThisPoll_ = false;
    TakenThisPoll_ = 0;
  }

  // Waiting moves the clock instead of sleeping, which is what lets connect delays and stall steps
  // run out.
  void Wait(bool, bool) override { ClockAdvance(Network_.PollStep()); }

  // The peer is going away before the connection did.
  void ForgetPeer() { Peer_ = nullptr; }

 private:
  // Runs the steps at the head of the script that can run now.
  void RunScript() {
    if (Peer_ == nullptr || !Open_) return;
    auto &Steps = Peer_->Steps_;
    // A return leaves the step at the head to be tried again on the next call; a break finishes it
    // and goes on to the next. After a reset the remaining steps never run.
    while (!Steps.empty() && !Reset_) {
      SimPeer::Step &Step = Steps.front();
      switch (Step.What) {
        case SimPeer::Step::kAwaitRequest: {
          size_t End = RequestEnd(Peer_->Sent_, Peer_->Consumed_);
          if (End == std::string::npos) return;
          // Moves past this request, so that the next await step looks only at bytes sent after
          // it.
          Peer_->Consumed_ = End;
          break;
        }
        case SimPeer::Step::kAwaitBytes:
          if (Peer_->Sent_.size() - Peer_->Consumed_ < Step.Count) return;
          Peer_->Consumed_ += Step.Count;
          break;
        case SimPeer::Step::kSegment:
          return;  // delivered by Receive, into a posted receive
        case SimPeer::Step::kStall:
          // The stall is timed from when it reaches the head of the script, not from when it was
          // added.
          if (!Step.Started) {
            Step.Started = true;
            Step.Until = ClockNow() + Step.Units;
          }
          if (ClockNow() < Step.Until) return;
          break;
        case SimPeer::Step::kFin:
          Fin_ = true;
          break;
        case SimPeer::Step::kReset:
          Reset_ = true;
          break;
      }
      Steps.pop_front();
    }
  }

  void Detach() {
    if (Peer_ != nullptr) {
      Peer_->Connected_ = false;
      Peer_->Backend_ = nullptr;
    }
    Peer_ = nullptr;
    Open_ = false;
    Fin_ = Reset_ = false;
    Arrived_.clear();
    ArrivedPos_ = 0;
  }

  SimNetwork &Network_;
  TcpFamily Family_;
  TcpEndpoint Config_;
  SimVerdict Verdict_ = SimVerdict::Refuse;
  SimPeer *Peer_ = nullptr;  // owned by the network
  uint64_t ReadyAt_ = 0;
  bool Open_ = false;
  bool Fin_ = false;
  bool Reset_ = false;
  std::string Arrived_;  // the segment being read
  size_t ArrivedPos_ = 0;
  bool DeliveredThisPoll_ = false;
  size_t TakenThisPoll_ = 0;
};

// --- SimPeer ---

SimPeer::~SimPeer() {
  // The backend may outlive its peer; without this its later Detach would write to freed memory.
  if (Backend_ != nullptr) Backend_->ForgetPeer();
}

SimPeer &SimPeer::AwaitRequest() {
  Steps_.push_back(Step(Step::kAwaitRequest));
  return *this;
}

SimPeer &SimPeer::AwaitBytes(size_t Count) {
  Step S(Step::kAwaitBytes);
  S.Count = Count;
  Steps_.push_back(S);
  return *this;
}

SimPeer &SimPeer::Respond(std::string_view Bytes, std::vector<size_t> Segments) {
  size_t Index = 0;
  while (!Bytes.empty()) {
    size_t Size = Bytes.size();
    if (!Segments.empty()) {
      // The last size repeats until the bytes run out: 10 bytes with sizes {3, 2} become segments
      // of 3, 2, 2, 2 and 1. A size of zero counts as 1, since otherwise the loop would not end.
      // With no sizes, everything is one segment.
      Size = std::max<size_t>(1, Segments[std::min(Index, Segments.size() - 1)]);
      ++Index;
    }
    Step S(Step::kSegment);
    S.Bytes = std::string(Bytes.substr(0, Size));
    Steps_.push_back(std::move(S));
    Bytes.remove_prefix(std::min(Size, Bytes.size()));
  }
  return *this;
}

SimPeer &SimPeer::Reply(std::string_view Bytes, std::vector<size_t> Segments) {
  return AwaitRequest().Respond(Bytes, std::move(Segments));
}

SimPeer &SimPeer::Stall(uint64_t Units) {
  Step S(Step::kStall);
  S.Units = Units;
  Steps_.push_back(S);
  return *this;
}

SimPeer &SimPeer::Fin() {
  Steps_.push_back(Step(Step::kFin));
  return *this;
}

SimPeer &SimPeer::Reset() {
  Steps_.push_back(Step(Step::kReset));
  return *this;
}

SimPeer &SimPeer::TakePerPoll(size_t Bytes) {
  TakePerPoll_ = Bytes;
  return *this;
}

// Counts from the first byte sent, whatever the script has consumed; an incomplete request at the
// end is left out.
size_t SimPeer::RequestsSent() const {
  size_t Count = 0;
  for (size_t From = 0;; ++Count) {
    size_t End = RequestEnd(Sent_, From);
    if (End == std::string::npos) return Count;
    From = End;
  }
}

// --- SimNetwork ---

SimNetwork::SimNetwork(SimNetworkOptions Options) : Options_(Options) { ClockUseVirtual(); }

// Has to happen here: by the time the base destructor runs, the plans and peers held by this class
// are already gone.
SimNetwork::~SimNetwork() { Teardown(); }

SimPeer &SimNetwork::Accept(uint64_t Delay) {
  Plans_.push_back({SimVerdict::Accept, Delay, std::unique_ptr<SimPeer>(new SimPeer)});
  // The peer lives on the heap and only its owning pointer moves from the plan to Made_, so the
  // reference stays good for adding steps.
  return *Plans_.back().Peer;
}

void SimNetwork::Refuse() { Plans_.push_back({SimVerdict::Refuse, 0, nullptr}); }

void SimNetwork::Stall() { Plans_.push_back({SimVerdict::Stall, 0, nullptr}); }

void SimNetwork::OnConnect(std::function<SimVerdict(SimPeer &)> Handler) {
  Handler_ = std::move(Handler);
}

std::string SimNetwork::AllSent() const {
  std::string All;
  for (const auto &Peer : Made_) All += Peer->Sent();
  return All;
}

// Queued plans are used up first, one per attempt, in order; the handler is asked only when none
// is left, and with neither the attempt is refused.
SimVerdict SimNetwork::Decide(TcpFamily Family, const std::string &Address, uint16_t Port,
                              SimPeer **PeerOut, uint64_t *Delay) {
  ++Attempts_;
  *PeerOut = nullptr;
  *Delay = 0;
  std::unique_ptr<SimPeer> Peer;
  SimVerdict Verdict = SimVerdict::Refuse;
  bool Planned = !Plans_.empty();
  if (Planned) {
    Plan Next = std::move(Plans_.front());
    Plans_.pop_front();
    Verdict = Next.Verdict;
    *Delay = Next.Delay;
    Peer = std::move(Next.Peer);
  }
  // Refused and stalled plans carry no peer, yet the handler needs one to inspect and script.
  // Unless the verdict is to accept, the peer is destroyed on return.
  if (Peer == nullptr) Peer.reset(new SimPeer);
  Peer->Family_ = Family;
  Peer->RemoteAddress_ = Address;
  Peer->RemotePort_ = Port;
  if (!Planned && Handler_) Verdict = Handler_(*Peer);
  if (Verdict == SimVerdict::Accept) {
    *PeerOut = Peer.get();
    // Keeps accepted peers after their connection ends, so AllSent can still read them, in the
    // order they were accepted.
    Made_.push_back(std::move(Peer));
  }
  return Verdict;
}

std::unique_ptr<TcpBackend> SimNetwork::CreateBackend(TcpFamily Family) {
  return std::make_unique<SimBackend>(*this, Family);
}

}  // namespace quilvane::host::net
