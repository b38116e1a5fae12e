/*
 * Runs one TCP connection behind either the TCP4 or the TCP6 protocol table, on a non-blocking
 * backend that moves the bytes. The protocol entry points recover the child and queue the caller's
 * tokens. Pass then moves the queues forward, and Poll and Interrupt both drive it. A finished
 * token is parked in Done_ by Complete, and Signal writes its status and signals its event once
 * the child's own state is settled, because a notification may call straight back in. Configure
 * must come before Connect, and tokens and packet tables must stay valid until their events are
 * signalled.
 */
#include "host/net/tcp_child.h"

#include <algorithm>
#include <cstring>

#include "host/core/interrupts.h"
#include "host/core/platform.h"
#include "host/net/clock.h"
#include "platform/guids.h"

namespace quilvane::host::net {

namespace {

// Marks a live protocol face: the constructor sets it, the destructor clears it, and From refuses
// a pointer whose face lacks it.
constexpr uint32_t kFaceMagic = 0x54637043;  // "CpcT"
// Used when the option block is missing or its ConnectionTimeout is 0.
constexpr uint64_t kDefaultConnectSeconds = 75;
// ClockNow counts in 100 ns units, so a second is 10,000,000 of them.
constexpr uint64_t kUnitsPerSecond = 10000000;

// Used to turn down a remote address that was left unset. An empty range counts as all zero.
bool AllZero(const uint8_t *Bytes, size_t Length) {
  return std::all_of(Bytes, Bytes + Length, [](uint8_t B) { return B == 0; });
}

// The most I/O vector entries one send takes (the kernel's IOV_MAX).
constexpr size_t kMaxSendVector = 1024;

// Appends the fragments' bytes after the first Skip to Out.
void AppendVector(const EFI_TCP4_FRAGMENT_DATA *Fragments, UINT32 Count, size_t Skip,
                  std::vector<iovec> &Out) {
  // With fragments of 4 and 6 bytes and Skip 5, the first is passed over, Skip drops to 1, and the
  // second is added from its byte 1 with length 5. Later fragments are added whole.
  for (UINT32 I = 0; I < Count; ++I) {
    size_t Length = Fragments[I].FragmentLength;
    // The comparison includes equality, so a fragment already used up, or one of length 0, adds no
    // empty entry.
    if (Skip >= Length) {
      Skip -= Length;
      continue;
    }
    Out.push_back({static_cast<uint8_t *>(Fragments[I].FragmentBuffer) + Skip, Length - Skip});
    Skip = 0;
  }
}

// The fragment table of an I/O token as an I/O vector, skipping the first Skip bytes.
int BuildVector(const EFI_TCP4_FRAGMENT_DATA *Fragments, UINT32 Count, size_t Skip,
                std::vector<iovec> &Out) {
  // Pass hands in the same vector again and again, so old entries have to go first while the
  // storage is kept.
  Out.clear();
  AppendVector(Fragments, Count, Skip, Out);
  return static_cast<int>(Out.size());
}

// Checks a transmit or receive packet: fragments present, each with a buffer, and a total
// that matches DataLength.
bool PacketIsValid(UINT32 DataLength, UINT32 FragmentCount,
                   const EFI_TCP4_FRAGMENT_DATA *Fragments) {
  if (FragmentCount == 0) return false;
  // The sum is 64 bits wide because two 32-bit lengths could wrap: 0xFFFFFFFF + 2 would otherwise
  // pass for a DataLength of 1.
  uint64_t Sum = 0;
  for (UINT32 I = 0; I < FragmentCount; ++I) {
    // A null buffer is accepted for a fragment of length 0, since AppendVector skips it.
    if (Fragments[I].FragmentLength != 0 && Fragments[I].FragmentBuffer == nullptr) return false;
    Sum += Fragments[I].FragmentLength;
  }
  return Sum == DataLength;
}

}  // namespace

// The protocol members: argument recovery, then the family-neutral operation.
struct TcpThunks {
  // One body serves both families: Config selects the stored Config4_ or Config6_, and S is the
  // family's own state enumeration, cast from the raw TCP4 number.
  template <class P, class S, class C, class I, C TcpChild::*Config>
  static EFI_STATUS EFIAPI GetModeData(P *This, S *State, C *ConfigData, I *Ip,
                                       EFI_MANAGED_NETWORK_CONFIG_DATA *Mnp,
                                       EFI_SIMPLE_NETWORK_MODE *Snp) {
    TcpChild *Child = TcpChild::From(This);
    if (Child == nullptr) return EFI_INVALID_PARAMETER;
    UINT32 Raw = 0;
    EFI_STATUS Status = Child->GetState(&Raw);
    // Written before the error check, so the caller gets a state even on failure; GetState sets
    // closed before it can fail.
    if (State != nullptr) *State = static_cast<S>(Raw);
    if (EFI_ERROR(Status)) return Status;
    if (ConfigData != nullptr) {
      // The caller's option buffer has to be remembered here, because the structure copy on the
      // next line overwrites the pointer to it.
      EFI_TCP4_OPTION *Storage = ConfigData->ControlOption;
      *ConfigData = Child->*Config;
      // Stays null unless options were configured and the caller supplied a buffer, which tells
      // the caller whether the buffer was filled.
      ConfigData->ControlOption = nullptr;
      if (Child->HasOption_ && Storage != nullptr) {
        *Storage = Child->Option_;
        ConfigData->ControlOption = Storage;
      }
    }
    // The layers below TCP are not modelled.
    if (Ip != nullptr || Mnp != nullptr || Snp != nullptr) return EFI_UNSUPPORTED;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Configure4(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CONFIG_DATA *Data) {
    TcpChild *Child = TcpChild::From(This);
    return Child == nullptr ? EFI_INVALID_PARAMETER : Child->Configure4(Data);
  }
  static EFI_STATUS EFIAPI Configure6(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONFIG_DATA *Data) {
    TcpChild *Child = TcpChild::From(This);
    return Child == nullptr ? EFI_INVALID_PARAMETER : Child->Configure6(Data);
  }
  static EFI_STATUS EFIAPI Routes4(EFI_TCP4_PROTOCOL *This, BOOLEAN DeleteRoute,
                                   EFI_IPv4_ADDRESS *Subnet, EFI_IPv4_ADDRESS *Mask,
                                   EFI_IPv4_ADDRESS *Gateway) {
    // The instance is still checked, so a bad pointer gets EFI_INVALID_PARAMETER rather than
    // EFI_UNSUPPORTED.
    if (TcpChild::From(This) == nullptr) return EFI_INVALID_PARAMETER;
    return EFI_UNSUPPORTED;  // routing is the kernel's
  }
  template <class P>
  static EFI_STATUS EFIAPI Connect(P *This, EFI_TCP4_CONNECTION_TOKEN *Token) {
    TcpChild *Child = TcpChild::From(This);
    if (Child == nullptr || Token == nullptr) return EFI_INVALID_PARAMETER;
    return Child->Connect(&Token->CompletionToken);
  }
  template <class P>
  static EFI_STATUS EFIAPI Accept(P *This, EFI_TCP4_LISTEN_TOKEN *Token) {
    TcpChild *Child = TcpChild::From(This);
    if (Child == nullptr || Token == nullptr || Token->CompletionToken.Event == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (Child->Dead_) return EFI_DEVICE_ERROR;
    // Only active instances exist here, and an active instance never listens.
    return Child->Phase_ == TcpChild::Phase::Unconfigured ? EFI_NOT_STARTED : EFI_ACCESS_DENIED;
  }
  template <class P>
  static EFI_STATUS EFIAPI Transmit(P *This, EFI_TCP4_IO_TOKEN *Token) {
    TcpChild *Child = TcpChild::From(This);
    return Child == nullptr ? EFI_INVALID_PARAMETER : Child->Transmit(Token);
  }
  template <class P>
  static EFI_STATUS EFIAPI Receive(P *This, EFI_TCP4_IO_TOKEN *Token) {
    TcpChild *Child = TcpChild::From(This);
    return Child == nullptr ? EFI_INVALID_PARAMETER : Child->Receive(Token);
  }
  template <class P>
  static EFI_STATUS EFIAPI Close(P *This, EFI_TCP4_CLOSE_TOKEN *Token) {
    TcpChild *Child = TcpChild::From(This);
    return Child == nullptr ? EFI_INVALID_PARAMETER : Child->Close(Token);
  }
  template <class P>
  static EFI_STATUS EFIAPI Cancel(P *This, EFI_TCP4_COMPLETION_TOKEN *Token) {
    TcpChild *Child = TcpChild::From(This);
    return Child == nullptr ? EFI_INVALID_PARAMETER : Child->Cancel(Token);
  }
  template <class P>
  static EFI_STATUS EFIAPI Poll(P *This) {
    TcpChild *Child = TcpChild::From(This);
    return Child == nullptr ? EFI_INVALID_PARAMETER : Child->Poll();
  }
};

// Fills both faces whatever the family; Interface hands out just the matching one. The
// initializers are positional, so their order must follow the members of each protocol structure.
// TCP6 has no Routes entry.
TcpChild::TcpChild(TcpFamily Family, std::unique_ptr<TcpBackend> Backend)
    : Family_(Family), Backend_(std::move(Backend)) {
  Face4_.Protocol = {
      Gated<
          TcpThunks::GetModeData<EFI_TCP4_PROTOCOL, EFI_TCP4_CONNECTION_STATE, EFI_TCP4_CONFIG_DATA,
                                 EFI_IP4_MODE_DATA, &TcpChild::Config4_>>::Call,
      Gated<TcpThunks::Configure4>::Call,
      Gated<TcpThunks::Routes4>::Call,
      Gated<TcpThunks::Connect<EFI_TCP4_PROTOCOL>>::Call,
      Gated<TcpThunks::Accept<EFI_TCP4_PROTOCOL>>::Call,
      Gated<TcpThunks::Transmit<EFI_TCP4_PROTOCOL>>::Call,
      Gated<TcpThunks::Receive<EFI_TCP4_PROTOCOL>>::Call,
      Gated<TcpThunks::Close<EFI_TCP4_PROTOCOL>>::Call,
      Gated<TcpThunks::Cancel<EFI_TCP4_PROTOCOL>>::Call,
      Gated<TcpThunks::Poll<EFI_TCP4_PROTOCOL>>::Call};
  Face4_.Magic = kFaceMagic;
  Face4_.Child = this;
  Face6_.Protocol = {
      Gated<
          TcpThunks::GetModeData<EFI_TCP6_PROTOCOL, EFI_TCP6_CONNECTION_STATE, EFI_TCP6_CONFIG_DATA,
                                 EFI_IP6_MODE_DATA, &TcpChild::Config6_>>::Call,
      Gated<TcpThunks::Configure6>::Call,
      Gated<TcpThunks::Connect<EFI_TCP6_PROTOCOL>>::Call,
      Gated<TcpThunks::Accept<EFI_TCP6_PROTOCOL>>::Call,
      Gated<TcpThunks::Transmit<EFI_TCP6_PROTOCOL>>::Call,
      Gated<TcpThunks::Receive<EFI_TCP6_PROTOCOL>>::Call,
      Gated<TcpThunks::Close<EFI_TCP6_PROTOCOL>>::Call,
      Gated<TcpThunks::Cancel<EFI_TCP6_PROTOCOL>>::Call,
      Gated<TcpThunks::Poll<EFI_TCP6_PROTOCOL>>::Call};
  Face6_.Magic = kFaceMagic;
  Face6_.Child = this;
}

// Aborts a configured connection but signals no pending token. Kill is what completes them with
// EFI_ABORTED.
TcpChild::~TcpChild() {
  Face4_.Magic = 0;
  Face6_.Magic = 0;
  if (Backend_ != nullptr && Phase_ != Phase::Unconfigured) Backend_->Abort();
}

// Returns the address of the Protocol member inside the face. From casts that address back to the
// face, so Protocol must remain its first member.
void *TcpChild::Interface() {
  return Family_ == TcpFamily::V4 ? static_cast<void *>(&Face4_.Protocol)
                                  : static_cast<void *>(&Face6_.Protocol);
}

EFI_GUID *TcpChild::ProtocolGuid() {
  return Family_ == TcpFamily::V4 ? &gEfiTcp4ProtocolGuid : &gEfiTcp6ProtocolGuid;
}

TcpChild *TcpChild::From(EFI_TCP4_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  auto *Face = reinterpret_cast<Face4 *>(This);
  // The family is checked too, so the TCP4 face of a TCP6 child is refused although its magic is
  // set.
  if (Face->Magic != kFaceMagic || Face->Child->Family_ != TcpFamily::V4) return nullptr;
  return Face->Child;
}

TcpChild *TcpChild::From(EFI_TCP6_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  auto *Face = reinterpret_cast<Face6 *>(This);
  if (Face->Magic != kFaceMagic || Face->Child->Family_ != TcpFamily::V6) return nullptr;
  return Face->Child;
}

// Ends the child for good: the entry points that reach it afterwards return EFI_DEVICE_ERROR. A
// second call does nothing. Signalling comes last, so a notification that calls back already finds
// Dead_ set.
void TcpChild::Kill() {
  if (Dead_) return;
  if (Phase_ != Phase::Unconfigured) Backend_->Abort();
  FlushAll(EFI_ABORTED);
  Phase_ = Phase::Unconfigured;
  Dead_ = true;
  Signal(TakeDone());
}

// Maps the phase to a TCP state number shared by both families. In the open phase it combines
// whether a close is pending with whether the peer has sent its FIN: for example, a pending close
// after the peer's FIN gives last-ack, and without it fin-wait-1.
EFI_STATUS TcpChild::GetState(UINT32 *State) {
  *State = Tcp4StateClosed;
  if (Dead_) return EFI_DEVICE_ERROR;
  switch (Phase_) {
    case Phase::Unconfigured:
      return EFI_NOT_STARTED;
    case Phase::Closed:
      break;
    case Phase::Connecting:
      *State = Tcp4StateSynSent;
      break;
    case Phase::Open:
      // A real stack learns of the peer's FIN on its own; here we look.
      if (!Backend_->PeerClosed() && !Backend_->HasData()) Backend_->Probe();
      // A reset is reported as closed at once, although Phase_ stays Open until a later Pass ends
      // the connection and completes its tokens.
      if (Backend_->PeerReset()) {
        *State = Tcp4StateClosed;
      } else if (CloseToken_ != nullptr) {
        *State = Backend_->PeerClosed() ? Tcp4StateLastAck : Tcp4StateFinWait1;
      } else {
        *State = Backend_->PeerClosed() ? Tcp4StateCloseWait : Tcp4StateEstablished;
      }
      break;
  }
  return EFI_SUCCESS;
}

EFI_STATUS TcpChild::Configure4(const EFI_TCP4_CONFIG_DATA *Data) {
  // A null configuration is the protocol's way to reset the instance, and it succeeds even when
  // nothing was configured.
  if (Data == nullptr) return Unconfigure();
  const EFI_TCP4_ACCESS_POINT &Point = Data->AccessPoint;
  if (!Point.ActiveFlag) return EFI_UNSUPPORTED;  // no passive opens
  if (Point.RemotePort == 0 || AllZero(Point.RemoteAddress.Addr, 4)) return EFI_INVALID_PARAMETER;
  TcpEndpoint Endpoint;
  Endpoint.Family = TcpFamily::V4;
  // With the default address requested, Station stays all zero, which the backend reads as any
  // local address.
  if (!Point.UseDefaultAddress) std::memcpy(Endpoint.Station, Point.StationAddress.Addr, 4);
  Endpoint.StationPort = Point.StationPort;
  std::memcpy(Endpoint.Remote, Point.RemoteAddress.Addr, 4);
  Endpoint.RemotePort = Point.RemotePort;
  Endpoint.TrafficClass = Data->TypeOfService;
  Endpoint.HopLimit = Data->TimeToLive;
  if (Data->ControlOption != nullptr) {
    Endpoint.HasOptions = true;
    Endpoint.Options = *Data->ControlOption;
  }
  // The saved copy is updated only on success, so a refused second Configure leaves what
  // GetModeData reports untouched.
  EFI_STATUS Status = ConfigureWith(Endpoint);
  if (!EFI_ERROR(Status)) {
    Config4_ = *Data;
    // The pointer belongs to the caller and may not outlive this call. The options themselves are
    // kept by value in Option_.
    Config4_.ControlOption = nullptr;
  }
  return Status;
}

EFI_STATUS TcpChild::Configure6(const EFI_TCP6_CONFIG_DATA *Data) {
  if (Data == nullptr) return Unconfigure();
  const EFI_TCP6_ACCESS_POINT &Point = Data->AccessPoint;
  if (!Point.ActiveFlag) return EFI_UNSUPPORTED;
  if (Point.RemotePort == 0 || AllZero(Point.RemoteAddress.Addr, 16)) return EFI_INVALID_PARAMETER;
  TcpEndpoint Endpoint;
  Endpoint.Family = TcpFamily::V6;
  // There is no default-address flag in this family: an all-zero station address already means any
  // local one.
  std::memcpy(Endpoint.Station, Point.StationAddress.Addr, 16);
  Endpoint.StationPort = Point.StationPort;
  std::memcpy(Endpoint.Remote, Point.RemoteAddress.Addr, 16);
  Endpoint.RemotePort = Point.RemotePort;
  Endpoint.TrafficClass = Data->TrafficClass;
  Endpoint.HopLimit = Data->HopLimit;
  if (Data->ControlOption != nullptr) {
    Endpoint.HasOptions = true;
    Endpoint.Options = *Data->ControlOption;
  }
  EFI_STATUS Status = ConfigureWith(Endpoint);
  if (!EFI_ERROR(Status)) {
    Config6_ = *Data;
    Config6_.ControlOption = nullptr;
  }
  return Status;
}

// The shared half of both Configure calls. If the backend refuses, the phase stays Unconfigured,
// so the caller can try again without resetting first.
EFI_STATUS TcpChild::ConfigureWith(const TcpEndpoint &Endpoint) {
  if (Dead_) return EFI_DEVICE_ERROR;
  if (Phase_ != Phase::Unconfigured) return EFI_ACCESS_DENIED;  // reset with NULL first
  EFI_STATUS Status = Backend_->Configure(Endpoint);
  if (EFI_ERROR(Status)) return Status;
  HasOption_ = Endpoint.HasOptions;
  Option_ = Endpoint.Options;
  Phase_ = Phase::Closed;
  return EFI_SUCCESS;
}

// Returns the child to its first state, completing what is pending with EFI_ABORTED. Everything is
// cleared before Signal, so a notification may configure the child again without having its new
// settings wiped.
EFI_STATUS TcpChild::Unconfigure() {
  if (Dead_) return EFI_DEVICE_ERROR;
  if (Phase_ != Phase::Unconfigured) Backend_->Abort();
  FlushAll(EFI_ABORTED);
  Phase_ = Phase::Unconfigured;
  WasReset_ = false;
  Config4_ = {};
  Config6_ = {};
  Option_ = {};
  HasOption_ = false;
  Signal(TakeDone());
  return EFI_SUCCESS;
}

// A token is busy if either it or its event is already pending, so two tokens cannot share one
// event at a time. Callers check this before Enqueue because PointerMap::Insert requires an absent
// key, and they reject null events because a null key marks an empty slot.
bool TcpChild::IsQueued(const EFI_TCP4_COMPLETION_TOKEN *Token) const {
  return PendingTokens_.Contains(Token) || PendingEvents_.Contains(Token->Event);
}

void TcpChild::Enqueue(const EFI_TCP4_COMPLETION_TOKEN *Token) {
  // The event is stored beside its token so that Complete removes the same event that was entered
  // here.
  PendingTokens_.Insert(Token, Token->Event);
  PendingEvents_.Insert(Token->Event, true);
}

EFI_STATUS TcpChild::Connect(EFI_TCP4_COMPLETION_TOKEN *Token) {
  if (Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  if (Dead_) return EFI_DEVICE_ERROR;
  if (Phase_ == Phase::Unconfigured) return EFI_NOT_STARTED;
  if (Phase_ != Phase::Closed || IsQueued(Token)) return EFI_ACCESS_DENIED;
  uint64_t Seconds = HasOption_ && Option_.ConnectionTimeout != 0 ? Option_.ConnectionTimeout
                                                                  : kDefaultConnectSeconds;
  // Without a configured time-out this is 75 * 10,000,000 = 750,000,000 units from now.
  ConnectDeadline_ = ClockNow() + Seconds * kUnitsPerSecond;
  // An immediate failure is not returned to the caller. It is kept for the next Pass, which
  // completes the token with it, so a connect's result arrives through the token.
  ConnectStart_ = Backend_->StartConnect();
  WasReset_ = false;
  ConnectToken_ = Token;
  Enqueue(Token);
  Phase_ = Phase::Connecting;
  return EFI_SUCCESS;
}

// Only checks and queues; Pass does the sending. Queuing while the connect is still under way is
// allowed, and the bytes then wait for the open phase.
EFI_STATUS TcpChild::Transmit(EFI_TCP4_IO_TOKEN *Token) {
  if (Token == nullptr || Token->CompletionToken.Event == nullptr ||
      Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_TCP4_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  if (!PacketIsValid(Tx->DataLength, Tx->FragmentCount, Tx->FragmentTable)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Dead_) return EFI_DEVICE_ERROR;
  if (Phase_ == Phase::Unconfigured) return EFI_NOT_STARTED;
  // After the peer's reset, later I/O hears of it rather than of a closed instance.
  if (Phase_ == Phase::Closed && WasReset_) return EFI_CONNECTION_RESET;
  // A pending close shuts the queue to new data, otherwise a graceful close could be put off
  // without end.
  if (Phase_ == Phase::Closed || CloseToken_ != nullptr || IsQueued(&Token->CompletionToken)) {
    return EFI_ACCESS_DENIED;
  }
  Transmits_.push_back({Token, 0});
  Enqueue(&Token->CompletionToken);
  return EFI_SUCCESS;
}

// Queues a buffer for Pass to fill, in posting order. Like a transmission, it may be posted before
// the connect has completed.
EFI_STATUS TcpChild::Receive(EFI_TCP4_IO_TOKEN *Token) {
  if (Token == nullptr || Token->CompletionToken.Event == nullptr ||
      Token->Packet.RxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_TCP4_RECEIVE_DATA *Rx = Token->Packet.RxData;
  if (Rx->DataLength == 0) return EFI_INVALID_PARAMETER;  // could never complete
  if (!PacketIsValid(Rx->DataLength, Rx->FragmentCount, Rx->FragmentTable)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Dead_) return EFI_DEVICE_ERROR;
  if (Phase_ == Phase::Unconfigured) return EFI_NOT_STARTED;
  if (Phase_ == Phase::Closed && WasReset_) return EFI_CONNECTION_RESET;
  if (Phase_ == Phase::Closed || CloseToken_ != nullptr || IsQueued(&Token->CompletionToken)) {
    return EFI_ACCESS_DENIED;
  }
  // Once the peer has closed and its data is used up, a new receive could get nothing, so the
  // answer is given here and the token is not queued.
  if (Phase_ == Phase::Open && Backend_->PeerClosed() && !Backend_->HasData()) {
    return EFI_CONNECTION_FIN;
  }
  Receives_.push_back({Token, 0});
  Enqueue(&Token->CompletionToken);
  // Lets the next Poll return without waiting if it finds nothing for the new receive.
  FreshReceive_ = true;
  return EFI_SUCCESS;
}

// Records the request and leaves the work to Pass. It is accepted in the closed phase as well,
// where the next Pass completes it straight away.
EFI_STATUS TcpChild::Close(EFI_TCP4_CLOSE_TOKEN *Token) {
  if (Token == nullptr || Token->CompletionToken.Event == nullptr) return EFI_INVALID_PARAMETER;
  if (Dead_) return EFI_DEVICE_ERROR;
  if (Phase_ == Phase::Unconfigured) return EFI_NOT_STARTED;
  if (CloseToken_ != nullptr || IsQueued(&Token->CompletionToken)) return EFI_ACCESS_DENIED;
  CloseToken_ = Token;
  Enqueue(&Token->CompletionToken);
  return EFI_SUCCESS;
}

// Completes the matching tokens with EFI_ABORTED; a null Token matches every pending one. A token
// that is not pending gives EFI_NOT_FOUND.
EFI_STATUS TcpChild::Cancel(EFI_TCP4_COMPLETION_TOKEN *Token) {
  if (Dead_) return EFI_DEVICE_ERROR;
  if (Phase_ == Phase::Unconfigured) return EFI_NOT_STARTED;
  bool Found = false;
  auto Matches = [&](EFI_TCP4_COMPLETION_TOKEN *Candidate) {
    return Token == nullptr || Candidate == Token;
  };
  if (ConnectToken_ != nullptr && Matches(ConnectToken_)) {
    // Giving up the open leaves the child configured and closed.
    Backend_->Abort();
    Complete(std::exchange(ConnectToken_, nullptr), EFI_ABORTED);
    Phase_ = Phase::Closed;
    Found = true;
  }
  for (auto *Queue : {&Transmits_, &Receives_}) {
    for (auto It = Queue->begin(); It != Queue->end();) {
      if (Matches(&It->Token->CompletionToken)) {
        // Completed before the erase, since the token is reached through the entry the iterator
        // points at.
        Complete(&It->Token->CompletionToken, EFI_ABORTED);
        It = Queue->erase(It);
        Found = true;
      } else {
        ++It;
      }
    }
  }
  if (CloseToken_ != nullptr && Matches(&CloseToken_->CompletionToken)) {
    // Withdrawing a close leaves the connection open, and new transmissions and receives are
    // accepted again.
    Complete(&std::exchange(CloseToken_, nullptr)->CompletionToken, EFI_ABORTED);
    Found = true;
  }
  Signal(TakeDone());
  // Cancelling everything when nothing was pending is not an error.
  return Found || Token == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

void TcpChild::Complete(EFI_TCP4_COMPLETION_TOKEN *Token, EFI_STATUS Status) {
  // Every token leaves its queue through here.
  if (const EFI_EVENT *Event = PendingTokens_.Find(Token); Event != nullptr) {
    // Event points into PendingTokens_, so it must be used before the entry is erased from that
    // map.
    PendingEvents_.Erase(*Event);
    PendingTokens_.Erase(Token);
  }
  // The token itself is not touched yet: its status is written when Signal runs.
  Done_.push_back({Token, Status});
}

void TcpChild::FlushAll(EFI_STATUS Status) {
  if (ConnectToken_ != nullptr) Complete(std::exchange(ConnectToken_, nullptr), Status);
  for (PendingIo &Io : Transmits_) Complete(&Io.Token->CompletionToken, Status);
  for (PendingIo &Io : Receives_) Complete(&Io.Token->CompletionToken, Status);
  Transmits_.clear();
  Receives_.clear();
  if (CloseToken_ != nullptr) {
    Complete(&std::exchange(CloseToken_, nullptr)->CompletionToken, Status);
  }
}

void TcpChild::EndConnection(EFI_STATUS Status) {
  // Taken out before FlushAll, which would fail it with Status: a close has reached its goal
  // however the connection ended.
  EFI_TCP4_CLOSE_TOKEN *Closing = std::exchange(CloseToken_, nullptr);
  FlushAll(Status);
  if (Closing != nullptr) Complete(&Closing->CompletionToken, EFI_SUCCESS);
  Phase_ = Phase::Closed;
  // Makes later Transmit and Receive calls report the reset, until the next Connect or an
  // unconfigure clears it.
  WasReset_ = Status == EFI_CONNECTION_RESET;
}

// Works on its own list, so notifications that queue or complete further tokens do not disturb the
// loop. The status is stored before the event is signalled because the notification reads it, and
// a token is not touched after its event.
void TcpChild::Signal(std::vector<Completion> Done) {
  EFI_BOOT_SERVICES *Bs = Platform::Current().BootServices();
  for (auto &[Token, Status] : Done) {
    Token->Status = Status;
    Bs->SignalEvent(Token->Event);
  }
}

// One non-blocking round over the connection: abort, connect, send, receive, peer reset, graceful
// close. Returns whether anything moved, and leaves finished tokens in Done_ for the caller to
// signal.
bool TcpChild::Pass() {
  bool Progress = false;

  if (CloseToken_ != nullptr && (CloseToken_->AbortOnClose || Phase_ != Phase::Open)) {
    // An abort, or a close with no connection to wind down: everything ends now.
    if (Phase_ == Phase::Connecting || Phase_ == Phase::Open) Backend_->Abort();
    EFI_TCP4_CLOSE_TOKEN *Closing = std::exchange(CloseToken_, nullptr);
    FlushAll(EFI_ABORTED);
    Complete(&Closing->CompletionToken, EFI_SUCCESS);
    Phase_ = Phase::Closed;
    return true;
  }

  if (Phase_ == Phase::Connecting) {
    EFI_STATUS Status = EFI_ERROR(ConnectStart_) ? ConnectStart_ : Backend_->CheckConnect();
    // The deadline counts only while the open is still undecided, so a success found late is still
    // a success.
    if (Status == EFI_NOT_READY && ClockNow() >= ConnectDeadline_) Status = EFI_TIMEOUT;
    if (Status == EFI_SUCCESS) {
      Complete(std::exchange(ConnectToken_, nullptr), EFI_SUCCESS);
      Phase_ = Phase::Open;
      // There is no return here: data queued during the connect goes out in this same round.
      Progress = true;
    } else if (Status != EFI_NOT_READY) {
      Backend_->Abort();
      Complete(std::exchange(ConnectToken_, nullptr), Status);
      // Transmissions and receives posted ahead of the open can no longer be served, so they end
      // with it.
      FlushAll(EFI_ABORTED);
      Phase_ = Phase::Closed;
      return true;
    }
  }
  if (Phase_ != Phase::Open) return Progress;

  // The queued transmissions go out together, in order, as many as one send can carry: a
  // pipeline of small requests costs a system call per batch, not per request.
  std::vector<iovec> Vector;
  while (!Transmits_.empty()) {
    Vector.clear();
    size_t Offered = 0;
    for (const PendingIo &Io : Transmits_) {
      const EFI_TCP4_TRANSMIT_DATA *Tx = Io.Token->Packet.TxData;
      // The full table size is an upper bound, since used-up fragments are left out. With 1000
      // entries gathered, a token of 30 fragments waits for the next batch. The first token is
      // taken whatever its size; otherwise the batch would stay empty and the loop would not
      // advance.
      if (Vector.size() + Tx->FragmentCount > kMaxSendVector && !Vector.empty()) break;
      AppendVector(Tx->FragmentTable, Tx->FragmentCount, Io.Done, Vector);
      Offered += Tx->DataLength - Io.Done;
    }
    size_t Sent = 0;
    // Transmissions of length 0 offer nothing to send; the loop below completes them without a
    // call to the backend.
    if (Offered != 0) {
      TcpIo Result = Backend_->Send(Vector.data(), static_cast<int>(Vector.size()));
      if (EFI_ERROR(Result.Status)) {
        Backend_->Abort();
        EndConnection(Result.Status);
        return true;
      }
      Sent = Result.Bytes;
      Progress = Progress || Sent > 0;
    }
    // Credits the bytes taken to the tokens in order. With tokens of 100 and 50 bytes and Sent
    // 120, the first completes, the second keeps Done at 20 and stops the loop, and the next send
    // offers its remaining 30.
    for (size_t Left = Sent; !Transmits_.empty();) {
      PendingIo &Io = Transmits_.front();
      const size_t Take = std::min<size_t>(Left, Io.Token->Packet.TxData->DataLength - Io.Done);
      Io.Done += Take;
      Left -= Take;
      if (Io.Done < Io.Token->Packet.TxData->DataLength) break;
      Complete(&Io.Token->CompletionToken, EFI_SUCCESS);
      Transmits_.pop_front();
      Progress = true;
    }
    // If the whole batch was taken but tokens remain, the vector limit had cut it short, so the
    // loop builds another.
    if (Sent < Offered) break;  // the rest waits for room
  }

  while (!Receives_.empty()) {
    EFI_TCP4_RECEIVE_DATA *Rx = Receives_.front().Token->Packet.RxData;
    int Count = BuildVector(Rx->FragmentTable, Rx->FragmentCount, 0, Vector);
    TcpIo Result = Backend_->Receive(Vector.data(), Count);
    if (Result.Status == EFI_CONNECTION_FIN) {
      // The FIN ends every posted receive, but the phase stays Open: the driver may still send
      // before it closes.
      for (PendingIo &Io : Receives_) Complete(&Io.Token->CompletionToken, EFI_CONNECTION_FIN);
      Receives_.clear();
      Progress = true;
      break;
    }
    if (EFI_ERROR(Result.Status)) {
      Backend_->Abort();
      EndConnection(Result.Status);
      return true;
    }
    if (Result.Bytes == 0) break;
    size_t Left = Result.Bytes;
    // Rewrites the caller's table to what arrived: 6 bytes into fragments of 4 and 8 leave lengths
    // 4 and 2 and a DataLength of 6. The driver has to restore the lengths before posting the same
    // table again.
    for (UINT32 I = 0; I < Rx->FragmentCount; ++I) {
      size_t Placed = std::min<size_t>(Left, Rx->FragmentTable[I].FragmentLength);
      Rx->FragmentTable[I].FragmentLength = static_cast<UINT32>(Placed);
      Left -= Placed;
    }
    Rx->DataLength = static_cast<UINT32>(Result.Bytes);
    Complete(&Receives_.front().Token->CompletionToken, EFI_SUCCESS);
    Receives_.pop_front();
    Progress = true;
  }

  // Bytes that arrived before the reset are delivered first, so the connection ends only when none
  // are waiting.
  if (Backend_->PeerReset() && !Backend_->HasData()) {
    Backend_->Abort();
    EndConnection(EFI_CONNECTION_RESET);
    return true;
  }

  if (CloseToken_ != nullptr && Transmits_.empty()) {
    // A graceful close: every byte has been handed over, so the FIN can follow them.
    Backend_->Shutdown();
    EFI_TCP4_CLOSE_TOKEN *Closing = std::exchange(CloseToken_, nullptr);
    // Receives still posted end here, because nothing is read for the driver after its own close.
    FlushAll(EFI_ABORTED);
    Complete(&Closing->CompletionToken, EFI_SUCCESS);
    Phase_ = Phase::Closed;
    Progress = true;
  }
  return Progress;
}

// Moves the connection between polls: it neither waits nor ticks the platform, and it leaves
// FreshReceive_ for the next Poll.
void TcpChild::Interrupt() {
  if (Dead_ || Phase_ == Phase::Unconfigured) return;
  // Not a poll: a backend that paces its peer by polls (the simulation) gives only what that
  // pace has let through.
  Pass();
  Signal(TakeDone());
}

EFI_STATUS TcpChild::Poll() {
  if (Dead_) return EFI_DEVICE_ERROR;
  Backend_->BeginPoll();
  bool Progress = Pass();
  const bool JustLook = FreshReceive_;
  // Cleared before Signal, because a notification may post another receive and set it again for
  // the following Poll.
  FreshReceive_ = false;
  if (!Progress && !JustLook) {
    bool Open = Phase_ == Phase::Open;
    Backend_->Wait(Open && !Receives_.empty(),
                   (Open && !Transmits_.empty()) || Phase_ == Phase::Connecting);
    // The wait may have brought data, room to send or, with a virtual clock, the connect deadline,
    // so a second round picks that up before returning.
    Progress = Pass();
  }
  Signal(TakeDone());
  // Runs after Signal so that the notifications of the events just signalled can be dispatched
  // before Poll returns.
  PlatformTick();
  return Progress ? EFI_SUCCESS : EFI_NOT_READY;
}

}  // namespace quilvane::host::net
