// The other end of a simulated Ethernet link, for QuilvaneNet's tests: one host that answers
// ARP, DHCP (when asked to), DNS for the names it knows, and TCP as its script says, and a
// simple network protocol whose frames go to it and come from it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/snp.h"

namespace quilvane::test {

using Frame = std::vector<uint8_t>;

class LinkPeer {
 public:
  static constexpr uint8_t kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  static constexpr uint8_t kAddress[4] = {10, 9, 0, 1};
  static constexpr uint8_t kOffer[4] = {10, 9, 0, 50};
  static constexpr uint8_t kAddress6[16] = {0xfd, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

  // What the peer does with a SYN to its port.
  enum class Syn { Accept, Refuse, Ignore };
  // What follows the reply to the first data.
  enum class End { Fin, Reset, Nothing };

  Syn OnSyn = Syn::Accept;
  std::vector<std::string> Reply;  // segments sent once the first data arrives
  End AfterReply = End::Fin;
  size_t OversizedBeforeReply = 0;  // a frame of this size goes first (none when 0)
  bool AnswerDhcp = false;
  std::map<std::string, std::vector<uint8_t>> Names;   // DNS: name to IPv4 address
  bool HoldDnsAnswers = false;                         // kept in Held until ReleaseHeld
  std::map<std::string, std::vector<uint8_t>> Names6;  // DNS: name to IPv6 address (AAAA)
  bool AnswerRouterSolicitations = false;  // with prefix fd00:9::/64 and us as DNS server

  std::string Received;  // TCP bytes from the stack, in order
  bool SawFin = false;
  int DhcpRequests = 0;
  int DnsQueries = 0;

  // A frame the stack sent; replies go to Outbox.
  void FromStack(const uint8_t *Data, size_t Length);
  std::deque<Frame> Outbox;
  std::deque<Frame> Held;
  void ReleaseHeld() {
    Outbox.insert(Outbox.end(), Held.begin(), Held.end());
    Held.clear();
  }

 private:
  void OnArp(const uint8_t *Arp, size_t Length);
  void OnIpv4(const uint8_t *Frame, size_t Length);
  void OnIpv6(const uint8_t *Frame, size_t Length);
  void OnTcp(const uint8_t *Tcp, size_t TcpLength);
  void OnDhcp(const uint8_t *Bootp, size_t Length);
  void OnDns(const uint8_t *Ip, const uint8_t *Udp, size_t Length);
  void SendIpv4(const uint8_t *ToMac, const uint8_t *To, uint8_t Protocol,
                const std::vector<uint8_t> &Payload, const uint8_t *From = kAddress);
  void SendUdp(const uint8_t *ToMac, const uint8_t *To, uint16_t FromPort, uint16_t ToPort,
               const std::vector<uint8_t> &Payload);
  void SendIpv6(const uint8_t *ToMac, const uint8_t *To, uint8_t Next, std::vector<uint8_t> Payload,
                size_t ChecksumAt, const uint8_t *From = kAddress6);
  void SendRouterAdvertisement();
  void SendTcp(uint8_t Flags, const std::string &Payload = "");

  uint8_t StackMac_[6] = {};
  uint8_t StackIp_[4] = {};
  uint8_t StackIp6_[16] = {};
  bool Tcp6_ = false;  // the connection's family
  uint16_t StackPort_ = 0;
  uint16_t OwnPort_ = 0;
  uint32_t OwnSeq_ = 1000;
  uint32_t StackNext_ = 0;
  bool Replied_ = false;
};

// A simple network protocol over a LinkPeer. Like U-Boot's e1000 it may count four bytes of
// frame check sequence in every received frame, and refuses ReceiveFilters.
class FakeSnp {
 public:
  explicit FakeSnp(LinkPeer &Peer);
  EFI_SIMPLE_NETWORK_PROTOCOL *Protocol() { return &Snp_.Protocol; }
  bool AppendFcs = true;
  size_t FramesSent = 0;
  EFI_SIMPLE_NETWORK_MODE Mode{};

 private:
  struct Wrapped {
    EFI_SIMPLE_NETWORK_PROTOCOL Protocol;
    FakeSnp *Self;
  };
  static FakeSnp *Of(EFI_SIMPLE_NETWORK_PROTOCOL *This);
  static EFI_STATUS EFIAPI Start(EFI_SIMPLE_NETWORK_PROTOCOL *This);
  static EFI_STATUS EFIAPI Stop(EFI_SIMPLE_NETWORK_PROTOCOL *This);
  static EFI_STATUS EFIAPI Initialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN, UINTN);
  static EFI_STATUS EFIAPI Shutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This);
  static EFI_STATUS EFIAPI ReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *, UINT32, UINT32, BOOLEAN,
                                          UINTN, EFI_MAC_ADDRESS *);
  static EFI_STATUS EFIAPI GetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *, VOID **TxBuf);
  static EFI_STATUS EFIAPI Transmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize,
                                    UINTN BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *,
                                    EFI_MAC_ADDRESS *, UINT16 *);
  static EFI_STATUS EFIAPI Receive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize,
                                   UINTN *BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *,
                                   EFI_MAC_ADDRESS *, UINT16 *);

  LinkPeer &Peer_;
  Wrapped Snp_{};
  VOID *LastSent_ = nullptr;
};

}  // namespace quilvane::test
