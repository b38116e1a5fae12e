/*
 * Provides both ends of a loopback TCP conversation for the network tests. NetTest creates events
 * and protocol children, Tcp forwards calls to the TCP4 or TCP6 instance it holds, and Io wraps a
 * buffer in a transmit or receive token. Listener is the remote end, made of plain sockets that
 * the test drives by hand. A test configures a Tcp with the Listener's port, submits a token
 * carrying a flag's event, and polls until the flag is set. Tokens point into their Io, which must
 * therefore outlive the operation.
 */
#include "tests/host/net_fixture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace quilvane::test {

namespace {

// Context is the Flag that NewFlag registered, so the Flag must stay at its address until the
// event is closed.
void EFIAPI SetFlag(EFI_EVENT, VOID *Context) { static_cast<Flag *>(Context)->Signalled = true; }

}  // namespace

// Closes the events before destroying the flags they point to, and does both while the base
// fixture is still up, since Bs() depends on it.
void NetTest::TearDown() {
  for (auto &F : Flags_) Bs()->CloseEvent(F->Event);
  Flags_.clear();
  HostTest::TearDown();
}

// The event keeps the raw address of the Flag. Holding flags by unique_ptr keeps that address
// stable when Flags_ grows. The fixture owns the result, which is valid until TearDown.
Flag *NetTest::NewFlag() {
  auto F = std::make_unique<Flag>();
  EXPECT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetFlag, F.get(), &F->Event),
            EFI_SUCCESS);
  Flags_.push_back(std::move(F));
  return Flags_.back().get();
}

EFI_SERVICE_BINDING_PROTOCOL *NetTest::Binding(EFI_HANDLE Controller, host::net::TcpFamily Family) {
  void *Interface = nullptr;
  EFI_GUID *Guid = Family == host::net::TcpFamily::V4 ? &gEfiTcp4ServiceBindingProtocolGuid
                                                      : &gEfiTcp6ServiceBindingProtocolGuid;
  if (EFI_ERROR(Bs()->HandleProtocol(Controller, Guid, &Interface))) return nullptr;
  return static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
}

void *NetTest::NewChild(host::net::TcpNetwork &Net, host::net::TcpFamily Family,
                        EFI_HANDLE *Child) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding(Net.Controller(), Family);
  if (Sb == nullptr) return nullptr;
  *Child = nullptr;
  // The handle was set to null so that the binding creates a new one instead of adding the
  // protocol to an existing handle.
  if (EFI_ERROR(Sb->CreateChild(Sb, Child))) return nullptr;
  void *Interface = nullptr;
  EFI_GUID *Guid =
      Family == host::net::TcpFamily::V4 ? &gEfiTcp4ProtocolGuid : &gEfiTcp6ProtocolGuid;
  if (EFI_ERROR(Bs()->HandleProtocol(*Child, Guid, &Interface))) return nullptr;
  return Interface;
}

// If NewChild fails, P4 and P6 both stay null and the result tests false. Check that before
// calling its methods, which fall through to P6 whenever P4 is null.
Tcp NetTest::NewTcp(host::net::TcpNetwork &Net, host::net::TcpFamily Family) {
  Tcp T;
  T.Family = Family;
  void *Interface = NewChild(Net, Family, &T.Handle);
  if (Family == host::net::TcpFamily::V4) {
    T.P4 = static_cast<EFI_TCP4_PROTOCOL *>(Interface);
  } else {
    T.P6 = static_cast<EFI_TCP6_PROTOCOL *>(Interface);
  }
  return T;
}

// --- Tcp ---

EFI_STATUS Tcp::Configure(uint16_t Port, EFI_TCP4_OPTION *Option, uint16_t StationPort) {
  if (P4 != nullptr) {
    EFI_TCP4_CONFIG_DATA Data{};
    Data.TypeOfService = 8;
    Data.TimeToLive = 255;
    // With the default address in use, no station address or subnet mask has to be filled in.
    Data.AccessPoint.UseDefaultAddress = TRUE;
    Data.AccessPoint.StationPort = StationPort;
    Data.AccessPoint.RemoteAddress = {{127, 0, 0, 1}};
    Data.AccessPoint.RemotePort = Port;
    // Active means that the child opens the connection itself, towards the Listener, instead of
    // waiting for one.
    Data.AccessPoint.ActiveFlag = TRUE;
    Data.ControlOption = Option;
    return P4->Configure(P4, &Data);
  }
  EFI_TCP6_CONFIG_DATA Data{};
  Data.HopLimit = 255;
  Data.AccessPoint.StationPort = StationPort;
  // The structure starts zeroed, so setting the last byte to 1 gives ::1.
  Data.AccessPoint.RemoteAddress.Addr[15] = 1;
  Data.AccessPoint.RemotePort = Port;
  Data.AccessPoint.ActiveFlag = TRUE;
  Data.ControlOption = Option;
  return P6->Configure(P6, &Data);
}

// Configuring with null data resets the instance.
EFI_STATUS Tcp::Unconfigure() {
  return P4 != nullptr ? P4->Configure(P4, nullptr) : P6->Configure(P6, nullptr);
}
// This and the calls below hand the same token types to either protocol, which lets one test body
// serve both families.
EFI_STATUS Tcp::Connect(EFI_TCP4_CONNECTION_TOKEN *Token) {
  return P4 != nullptr ? P4->Connect(P4, Token) : P6->Connect(P6, Token);
}
EFI_STATUS Tcp::Transmit(EFI_TCP4_IO_TOKEN *Token) {
  return P4 != nullptr ? P4->Transmit(P4, Token) : P6->Transmit(P6, Token);
}
EFI_STATUS Tcp::Receive(EFI_TCP4_IO_TOKEN *Token) {
  return P4 != nullptr ? P4->Receive(P4, Token) : P6->Receive(P6, Token);
}
EFI_STATUS Tcp::Close(EFI_TCP4_CLOSE_TOKEN *Token) {
  return P4 != nullptr ? P4->Close(P4, Token) : P6->Close(P6, Token);
}
EFI_STATUS Tcp::Cancel(EFI_TCP4_COMPLETION_TOKEN *Token) {
  return P4 != nullptr ? P4->Cancel(P4, Token) : P6->Cancel(P6, Token);
}
EFI_STATUS Tcp::Poll() { return P4 != nullptr ? P4->Poll(P4) : P6->Poll(P6); }
UINT32 Tcp::State() {
  if (P4 != nullptr) {
    // The status of GetModeData isn't looked at; the preset makes a call that stores nothing read
    // as closed.
    EFI_TCP4_CONNECTION_STATE S = Tcp4StateClosed;
    P4->GetModeData(P4, &S, nullptr, nullptr, nullptr, nullptr);
    return S;
  }
  EFI_TCP6_CONNECTION_STATE S = Tcp6StateClosed;
  P6->GetModeData(P6, &S, nullptr, nullptr, nullptr, nullptr);
  return S;
}

// --- Io ---

Io::Io(Flag *F, std::string Bytes, size_t Capacity) : Buffer(std::move(Bytes)) {
  // A nonzero Capacity replaces Bytes: Capacity 100 gives 100 NUL bytes to receive into, whatever
  // Bytes held.
  if (Capacity != 0) Buffer.assign(Capacity, '\0');
  Token.CompletionToken.Event = F->Event;
  // Preset so that a token not yet completed can be told from one that finished with success.
  Token.CompletionToken.Status = EFI_NOT_READY;
}

// The token refers to Tx and to Buffer's storage. Don't move the Io or resize Buffer while the
// transmit is pending.
EFI_TCP4_IO_TOKEN *Io::AsTransmit() {
  Tx.Push = TRUE;
  Tx.DataLength = static_cast<UINT32>(Buffer.size());
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {static_cast<UINT32>(Buffer.size()), Buffer.data()};
  Token.Packet.TxData = &Tx;
  return &Token;
}

// Sets both lengths back to the full buffer, so the same Io can be submitted again after a shorter
// receive has reduced them.
EFI_TCP4_IO_TOKEN *Io::AsReceive() {
  Rx.DataLength = static_cast<UINT32>(Buffer.size());
  Rx.FragmentCount = 1;
  Rx.FragmentTable[0] = {static_cast<UINT32>(Buffer.size()), Buffer.data()};
  Token.Packet.RxData = &Rx;
  return &Token;
}

// Depends on the receive having stored the byte count in FragmentLength. Before completion that
// field still holds the full buffer size, so the result would be the whole buffer.
std::string Io::Received() const { return Buffer.substr(0, Rx.FragmentTable[0].FragmentLength); }

// --- Listener ---

Listener::Listener(host::net::TcpFamily Family, int Backlog) {
  bool V4 = Family == host::net::TcpFamily::V4;
  Fd_ = socket(V4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port stays 0 and bind picks a free one, which getsockname then reads back.
  sockaddr_storage Address{};
  socklen_t Length;
  if (V4) {
    auto *In = reinterpret_cast<sockaddr_in *>(&Address);
    In->sin_family = AF_INET;
    In->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Length = sizeof(*In);
  } else {
    auto *In6 = reinterpret_cast<sockaddr_in6 *>(&Address);
    In6->sin6_family = AF_INET6;
    In6->sin6_addr = in6addr_loopback;
    Length = sizeof(*In6);
  }
  if (bind(Fd_, reinterpret_cast<sockaddr *>(&Address), Length) != 0 || listen(Fd_, Backlog) != 0 ||
      getsockname(Fd_, reinterpret_cast<sockaddr *>(&Address), &Length) != 0) {
    // Records the failure without an ASSERT, which can't be used in a constructor. Port_ stays 0
    // in that case.
    ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
    return;
  }
  Port_ = ntohs(V4 ? reinterpret_cast<sockaddr_in *>(&Address)->sin_port
                   : reinterpret_cast<sockaddr_in6 *>(&Address)->sin6_port);
}

Listener::~Listener() {
  Close();
  if (Fd_ >= 0) close(Fd_);
}

bool Listener::Accept() {
  pollfd Entry{Fd_, POLLIN, 0};
  if (poll(&Entry, 1, 1000) <= 0) return false;
  // The previous connection is dropped once a new one is waiting; after a timeout it stays
  // current.
  Close();
  Conn_ = accept4(Fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return Conn_ >= 0;
}

void Listener::Send(const std::string &Bytes) {
  size_t Done = 0;
  while (Done < Bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // end the test process. A partial send continues from Done.
    ssize_t N = send(Conn_, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
    if (N <= 0) return;
    Done += static_cast<size_t>(N);
  }
}

std::string Listener::Read(size_t Max, int Millis) {
  std::string Out;
  pollfd Entry{Conn_, POLLIN, 0};
  // Waits up to Millis for the first bytes, then takes what is already there with a zero timeout.
  // Data that arrives in later pieces may need another Read.
  while (Out.size() < Max && poll(&Entry, 1, Out.empty() ? Millis : 0) > 0) {
    char Buffer[65536];
    ssize_t N = recv(Conn_, Buffer, std::min(sizeof(Buffer), Max - Out.size()), MSG_DONTWAIT);
    if (N <= 0) break;
    Out.append(Buffer, static_cast<size_t>(N));
  }
  return Out;
}

int Listener::PeerState(int Millis) {
  pollfd Entry{Conn_, POLLIN, 0};
  if (poll(&Entry, 1, Millis) <= 0) return 1;
  char Byte;
  // Peeking leaves the byte in the socket, so a later Read still gets it.
  ssize_t N = recv(Conn_, &Byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (N == 0) return 0;
  if (N < 0 && errno == ECONNRESET) return -1;
  return 1;
}

// Setting Conn_ to -1 makes a repeated call harmless, which matters because Accept, Reset and the
// destructor all come through here.
void Listener::Close() {
  if (Conn_ >= 0) close(Conn_);
  Conn_ = -1;
}

void Listener::Reset() {
  if (Conn_ < 0) return;
  // Linger switched on with a timeout of 0 makes the close send a reset instead of an orderly end
  // of stream.
  linger Linger{1, 0};
  setsockopt(Conn_, SOL_SOCKET, SO_LINGER, &Linger, sizeof(Linger));
  Close();
}

}  // namespace quilvane::test
