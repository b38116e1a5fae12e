/*
 * Plays the far end of a simulated Ethernet link and the network interface in front of it.
 * FakeSnp::Transmit passes each frame to LinkPeer::FromStack, which picks a handler by EtherType;
 * the handler queues its answers on Outbox before returning, and FakeSnp::Receive hands them out
 * from the front. The peer has no timers and resends nothing, so it acts only when a frame
 * arrives. LinkPeer holds the state of a single TCP connection, shared by IPv4 and IPv6, and a SYN
 * points it at a new one. FakeSnp must be started and then initialized before frames pass.
 */
#include "tests/net/link_peer.h"

#include <cstring>

namespace quilvane::test {

namespace {

constexpr uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpAck = 0x10;

// Reads network byte order one byte at a time, so P needs no alignment. Callers check the length
// first.
uint16_t Get16(const uint8_t *P) { return static_cast<uint16_t>(P[0] << 8 | P[1]); }
uint32_t Get32(const uint8_t *P) {
  return static_cast<uint32_t>(P[0]) << 24 | P[1] << 16 | P[2] << 8 | P[3];
}
void Put16(std::vector<uint8_t> &V, uint16_t X) {
  V.push_back(static_cast<uint8_t>(X >> 8));
  V.push_back(static_cast<uint8_t>(X));
}
void Put32(std::vector<uint8_t> &V, uint32_t X) {
  Put16(V, static_cast<uint16_t>(X >> 16));
  Put16(V, static_cast<uint16_t>(X));
}
void PutBytes(std::vector<uint8_t> &V, const uint8_t *P, size_t N) { V.insert(V.end(), P, P + N); }

// Adds big-endian 16-bit words and leaves the carries in the upper half for Fold. S lets a
// pseudo-header be summed first and the segment added to it. An odd last byte counts as the high
// half of a word (0xab adds 0xab00), so only the last piece of a chain may have an odd length.
uint32_t Sum(const uint8_t *P, size_t N, uint32_t S = 0) {
  for (size_t I = 0; I + 1 < N; I += 2) S += Get16(P + I);
  if (N % 2 != 0) S += static_cast<uint32_t>(P[N - 1]) << 8;
  return S;
}
// Folds the carries back in and inverts. One pass may carry again, hence the loop: 0x1ffff becomes
// 0x10000, then 1, and the result is 0xfffe.
uint16_t Fold(uint32_t S) {
  while (S >> 16) S = (S & 0xffff) + (S >> 16);
  return static_cast<uint16_t>(~S);
}

}  // namespace

// The destination MAC is not looked at. OnArp gets the bytes after the 14-byte link header, while
// the IP handlers get the whole frame because they need the sender's MAC at offset 6.
void LinkPeer::FromStack(const uint8_t *Data, size_t Length) {
  if (Length < 14) return;
  const uint16_t Type = Get16(Data + 12);
  if (Type == 0x0806) OnArp(Data + 14, Length - 14);
  if (Type == 0x0800) OnIpv4(Data, Length);
  if (Type == 0x86DD) OnIpv6(Data, Length);
}

void LinkPeer::OnArp(const uint8_t *Arp, size_t Length) {
  if (Length < 28 || Get16(Arp + 6) != 1) return;  // requests only
  // Offset 24 is the address being asked for. Requests for other hosts stay unanswered, so only
  // kAddress resolves.
  if (std::memcmp(Arp + 24, kAddress, 4) != 0) return;
  Frame F;
  PutBytes(F, Arp + 8, 6);
  PutBytes(F, kMac, 6);
  Put16(F, 0x0806);
  Put16(F, 1);
  Put16(F, 0x0800);
  F.push_back(6);
  F.push_back(4);
  Put16(F, 2);
  PutBytes(F, kMac, 6);
  PutBytes(F, kAddress, 4);
  // Ten bytes in one copy: the requester's MAC and IPv4 address, which become the target fields of
  // the reply.
  PutBytes(F, Arp + 8, 10);
  Outbox.push_back(F);
}

// The destination address and the header checksum are not checked, so broadcasts such as DHCP get
// through as well.
void LinkPeer::OnIpv4(const uint8_t *Frame, size_t Length) {
  const uint8_t *Ip = Frame + 14;
  if (Length < 34 || (Ip[0] >> 4) != 4) return;
  const size_t HeaderLength = (Ip[0] & 15) * 4;
  const size_t Total = Get16(Ip + 2);
  // The datagram's own length bounds the body, so Ethernet padding is not taken for payload: a
  // 40-byte datagram in a 60-byte frame leaves 6 bytes out.
  if (Total + 14 > Length || Total < HeaderLength) return;
  // Kept before the handlers run, since OnDns and SendTcp address their answers to it.
  std::memcpy(StackMac_, Frame + 6, 6);
  const uint8_t *Body = Ip + HeaderLength;
  const size_t BodyLength = Total - HeaderLength;
  if (Ip[9] == 6) {
    std::memcpy(StackIp_, Ip + 12, 4);
    Tcp6_ = false;
    OnTcp(Body, BodyLength);
  } else if (Ip[9] == 17 && BodyLength >= 8) {
    const uint16_t ToPort = Get16(Body + 2);
    if (ToPort == 67 && AnswerDhcp) OnDhcp(Body + 8, BodyLength - 8);
    if (ToPort == 53) OnDns(Ip, Body, BodyLength);
  }
}

// Builds a 20-byte header without options and queues the whole frame.
void LinkPeer::SendIpv4(const uint8_t *ToMac, const uint8_t *To, uint8_t Protocol,
                        const std::vector<uint8_t> &Payload, const uint8_t *From) {
  std::vector<uint8_t> Ip;
  Ip.push_back(0x45);
  Ip.push_back(0);
  Put16(Ip, static_cast<uint16_t>(20 + Payload.size()));
  Put32(Ip, 0);
  Ip.push_back(64);
  Ip.push_back(Protocol);
  Put16(Ip, 0);
  PutBytes(Ip, From, 4);
  PutBytes(Ip, To, 4);
  // The checksum field at bytes 10 and 11 is still zero here, as the sum requires; the result is
  // then written into it.
  const uint16_t Check = Fold(Sum(Ip.data(), 20));
  Ip[10] = static_cast<uint8_t>(Check >> 8);
  Ip[11] = static_cast<uint8_t>(Check);
  Frame F;
  PutBytes(F, ToMac, 6);
  PutBytes(F, kMac, 6);
  Put16(F, 0x0800);
  PutBytes(F, Ip.data(), Ip.size());
  PutBytes(F, Payload.data(), Payload.size());
  Outbox.push_back(F);
}

void LinkPeer::SendUdp(const uint8_t *ToMac, const uint8_t *To, uint16_t FromPort, uint16_t ToPort,
                       const std::vector<uint8_t> &Payload) {
  std::vector<uint8_t> Udp;
  Put16(Udp, FromPort);
  Put16(Udp, ToPort);
  Put16(Udp, static_cast<uint16_t>(8 + Payload.size()));
  Put16(Udp, 0);  // no checksum, as IPv4 allows
  PutBytes(Udp, Payload.data(), Payload.size());
  SendIpv4(ToMac, To, 17, Udp);
}

// Sends one segment from the connection's current state, then moves OwnSeq_ past it. OnTcp must
// have recorded the ports and addresses from a SYN before this is called.
void LinkPeer::SendTcp(uint8_t Flags, const std::string &Payload) {
  std::vector<uint8_t> Tcp;
  Put16(Tcp, OwnPort_);
  Put16(Tcp, StackPort_);
  Put32(Tcp, OwnSeq_);
  Put32(Tcp, (Flags & kTcpAck) != 0 ? StackNext_ : 0);
  // The header length in 32-bit words, in the upper four bits: 5 means 20 bytes, with no options.
  Tcp.push_back(5 << 4);
  Tcp.push_back(Flags);
  Put16(Tcp, 65535);
  Put16(Tcp, 0);
  Put16(Tcp, 0);
  PutBytes(Tcp, reinterpret_cast<const uint8_t *>(Payload.data()), Payload.size());
  if (Tcp6_) {
    // 16 is the checksum's offset in the TCP header; SendIpv6 fills it in. The IPv4 branch has to
    // do that itself.
    SendIpv6(StackMac_, StackIp6_, 6, Tcp, 16);
  } else {
    uint8_t Pseudo[12];
    std::memcpy(Pseudo, kAddress, 4);
    std::memcpy(Pseudo + 4, StackIp_, 4);
    Pseudo[8] = 0;
    Pseudo[9] = 6;
    Pseudo[10] = static_cast<uint8_t>(Tcp.size() >> 8);
    Pseudo[11] = static_cast<uint8_t>(Tcp.size());
    // The pseudo-header's sum seeds the segment's, so both are covered by one checksum.
    const uint16_t Check = Fold(Sum(Tcp.data(), Tcp.size(), Sum(Pseudo, 12)));
    Tcp[16] = static_cast<uint8_t>(Check >> 8);
    Tcp[17] = static_cast<uint8_t>(Check);
    SendIpv4(StackMac_, StackIp_, 6, Tcp);
  }
  // SYN and FIN each take a sequence number although they carry no data. From 1000, a SYN-ACK
  // leaves 1001 and a 5-byte segment then leaves 1006. A bare ACK or a reset moves nothing.
  OwnSeq_ += static_cast<uint32_t>(Payload.size()) + ((Flags & (kTcpSyn | kTcpFin)) ? 1 : 0);
}

// Ports are read from the SYN alone; later segments are taken as part of that connection without
// comparing them. A test should therefore run one connection at a time.
void LinkPeer::OnTcp(const uint8_t *Tcp, size_t Length) {
  if (Length < 20) return;
  const uint8_t Flags = Tcp[13];
  const size_t Offset = (Tcp[12] >> 4) * 4;
  // A reset is dropped without an answer and leaves the connection's state as it was.
  if ((Flags & kTcpRst) != 0) return;
  if ((Flags & kTcpSyn) != 0) {
    StackPort_ = Get16(Tcp);
    OwnPort_ = Get16(Tcp + 2);
    // The SYN itself takes one number, so after an initial 5000 the first data byte is expected at
    // 5001.
    StackNext_ = Get32(Tcp + 4) + 1;
    Replied_ = false;
    // Nothing is queued, so to the stack the SYN looks lost.
    if (OnSyn == Syn::Ignore) return;
    if (OnSyn == Syn::Refuse) {
      // The reset goes out with sequence number 0 and acknowledges the SYN. OwnSeq_ stays 0
      // afterwards, so a connection accepted later starts from there and not from 1000.
      OwnSeq_ = 0;
      SendTcp(kTcpRst | kTcpAck);
      return;
    }
    SendTcp(kTcpSyn | kTcpAck);
    return;
  }
  const uint32_t Seq = Get32(Tcp + 4);
  const size_t DataLength = Length - Offset;
  // Segments past a gap are not buffered. The stack has to send them again once the missing bytes
  // have arrived.
  if (Seq != StackNext_) {  // out of order or again: say where we are
    SendTcp(kTcpAck);
    return;
  }
  if (DataLength != 0) {
    Received.append(reinterpret_cast<const char *>(Tcp + Offset), DataLength);
    StackNext_ += static_cast<uint32_t>(DataLength);
  }
  if ((Flags & kTcpFin) != 0) {
    // FIN counts as one byte after the data: 10 bytes with FIN move StackNext_ by 11.
    StackNext_ += 1;
    SawFin = true;
  }
  // Answering a bare ACK with another could keep both ends acknowledging each other without end.
  if (DataLength == 0 && (Flags & kTcpFin) == 0) return;  // a bare ACK
  SendTcp(kTcpAck);
  // The script runs once per connection, at the first data; later data is only acknowledged. A FIN
  // without data does not start it.
  if (DataLength != 0 && !Replied_) {
    Replied_ = true;
    if (OversizedBeforeReply != 0) {
      // A nonzero size must be at least 14, because the link header is written over the filler.
      Frame Large(OversizedBeforeReply, 0x5a);
      std::memcpy(Large.data(), StackMac_, 6);
      std::memcpy(Large.data() + 6, kMac, 6);
      Large[12] = 0x88;  // a type nobody here speaks
      Large[13] = 0xb5;
      Outbox.push_back(Large);
    }
    // Each segment becomes a frame of its own and advances OwnSeq_, so the FIN or reset below
    // lands right after the last byte.
    for (const std::string &Segment : Reply) SendTcp(kTcpAck | kTcpPsh, Segment);
    if (AfterReply == End::Fin) SendTcp(kTcpFin | kTcpAck);
    if (AfterReply == End::Reset) SendTcp(kTcpRst | kTcpAck);
  }
}

// The next-header byte is compared directly, so a packet with extension headers matches none of
// the cases.
void LinkPeer::OnIpv6(const uint8_t *Frame, size_t Length) {
  const uint8_t *Ip = Frame + 14;
  if (Length < 14 + 40 || (Ip[0] >> 4) != 6) return;
  const size_t PayloadLength = Get16(Ip + 4);
  if (14 + 40 + PayloadLength > Length) return;
  const uint8_t *Body = Ip + 40;
  // 24 bytes are the 8 of the ICMPv6 header and its reserved field plus the 16 of the target
  // address.
  if (Ip[6] == 58 && PayloadLength >= 24 && Body[0] == 135 &&
      std::memcmp(Body + 8, kAddress6, 16) == 0) {
    // A neighbour solicitation for our address: the advertisement, solicited and overriding.
    std::vector<uint8_t> Advert = {136, 0, 0, 0, 0x60, 0, 0, 0};
    PutBytes(Advert, kAddress6, 16);
    Advert.push_back(2);  // the target's link-layer address
    Advert.push_back(1);
    PutBytes(Advert, kMac, 6);
    SendIpv6(Frame + 6, Ip + 8, 58, Advert, 2);
    return;
  }
  // The answer goes to all nodes, so nothing from the solicitation is needed to build it.
  if (Ip[6] == 58 && PayloadLength >= 8 && Body[0] == 133 && AnswerRouterSolicitations) {
    SendRouterAdvertisement();
    return;
  }
  // Unlike OnIpv4, this takes TCP only when it is sent to the peer's own address. The sender is
  // stored before OnTcp, which may reply at once.
  if (Ip[6] == 6 && std::memcmp(Ip + 24, kAddress6, 16) == 0) {
    std::memcpy(StackMac_, Frame + 6, 6);
    std::memcpy(StackIp6_, Ip + 8, 16);
    Tcp6_ = true;
    OnTcp(Body, PayloadLength);
  }
}

void LinkPeer::SendRouterAdvertisement() {
  // Hosts accept router advertisements only from a link-local source, so kAddress6 would not do
  // here.
  static constexpr uint8_t kLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // An IPv6 multicast MAC is 33:33 followed by the last four bytes of the group address.
  static constexpr uint8_t kAllNodesMac[6] = {0x33, 0x33, 0, 0, 0, 1};
  // Hop limit 64, no flags, a router for 1800 s.
  std::vector<uint8_t> Advert = {134, 0, 0, 0, 64, 0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0};
  // The prefix, on-link and autonomous, valid and preferred for an hour.
  std::vector<uint8_t> Prefix = {3, 4, 64, 0xc0, 0, 0, 0x0e, 0x10, 0, 0, 0x0e, 0x10, 0, 0, 0, 0};
  // Only the first 8 bytes belong to a /64 prefix. The resize fills the rest with zeros up to 32
  // bytes, matching the option's length of 4 units of 8.
  PutBytes(Prefix, kAddress6, 8);
  Prefix.resize(32, 0);
  Advert.insert(Advert.end(), Prefix.begin(), Prefix.end());
  // The DNS server option: 3 units of 8 bytes, which are these 8 and one address, with a lifetime
  // of 0x0e10 = 3600 s.
  std::vector<uint8_t> Servers = {25, 3, 0, 0, 0, 0, 0x0e, 0x10};
  PutBytes(Servers, kAddress6, 16);
  Advert.insert(Advert.end(), Servers.begin(), Servers.end());
  SendIpv6(kAllNodesMac, kAllNodes, 58, Advert, 2, kLinkLocal);
}

// Payload is taken by value because the checksum is written into it. ChecksumAt is the field's
// offset in it, 2 for ICMPv6 and 16 for TCP, and both bytes must exist.
void LinkPeer::SendIpv6(const uint8_t *ToMac, const uint8_t *To, uint8_t Next,
                        std::vector<uint8_t> Payload, size_t ChecksumAt, const uint8_t *From) {
  // The checksum over the pseudo-header: both addresses, the length and the next header.
  uint8_t Pseudo[40] = {};
  std::memcpy(Pseudo, From, 16);
  std::memcpy(Pseudo + 16, To, 16);
  Pseudo[34] = static_cast<uint8_t>(Payload.size() >> 8);
  Pseudo[35] = static_cast<uint8_t>(Payload.size());
  Pseudo[39] = Next;
  // The sum covers this field too, so it has to be zero first.
  Payload[ChecksumAt] = Payload[ChecksumAt + 1] = 0;
  const uint16_t Check = Fold(Sum(Payload.data(), Payload.size(), Sum(Pseudo, 40)));
  Payload[ChecksumAt] = static_cast<uint8_t>(Check >> 8);
  Payload[ChecksumAt + 1] = static_cast<uint8_t>(Check);
  Frame F;
  PutBytes(F, ToMac, 6);
  PutBytes(F, kMac, 6);
  Put16(F, 0x86DD);
  Put32(F, 0x60000000);
  Put16(F, static_cast<uint16_t>(Payload.size()));
  F.push_back(Next);
  // Neighbour discovery messages are discarded by the receiver unless the hop limit is 255; TCP
  // simply shares the value.
  F.push_back(255);
  PutBytes(F, From, 16);
  PutBytes(F, To, 16);
  PutBytes(F, Payload.data(), Payload.size());
  Outbox.push_back(F);
}

// Answers a discover with an offer and a request with an acknowledgement, whatever address the
// client asked for. Options start at 240, after 236 fixed bytes and the 4-byte cookie.
void LinkPeer::OnDhcp(const uint8_t *Bootp, size_t Length) {
  if (Length < 240 || Bootp[0] != 1) return;
  int Type = 0;
  // Options are type, length and value, ended by 255, and a zero is a single pad byte without a
  // length. The bytes 53, 1, 3 at 240 set Type to 3 and move At to 243.
  for (size_t At = 240; At + 1 < Length && Bootp[At] != 255;) {
    if (Bootp[At] == 0) {
      At++;
      continue;
    }
    if (Bootp[At] == 53 && Bootp[At + 1] == 1 && At + 2 < Length) Type = Bootp[At + 2];
    At += 2 + Bootp[At + 1];
  }
  if (Type != 1 && Type != 3) return;
  if (Type == 3) DhcpRequests++;
  std::vector<uint8_t> Reply(240, 0);
  Reply[0] = 2;
  Reply[1] = 1;
  Reply[2] = 6;
  std::memcpy(&Reply[4], Bootp + 4, 4);  // the transaction
  std::memcpy(&Reply[16], kOffer, 4);
  std::memcpy(&Reply[20], kAddress, 4);
  std::memcpy(&Reply[28], Bootp + 28, 16);
  const uint8_t Cookie[4] = {99, 130, 83, 99};
  std::memcpy(&Reply[236], Cookie, 4);
  // The message type is 2 for an offer and 5 for an acknowledgement. The lease is 14 * 256 + 16 =
  // 3600 s. Router and DNS server are both this peer, which brings the client's queries to OnDns.
  const uint8_t Options[] = {53,          1,           static_cast<uint8_t>(Type == 1 ? 2 : 5),
                             54,          4,           kAddress[0],
                             kAddress[1], kAddress[2], kAddress[3],
                             51,          4,           0,
                             0,           14,          16,
                             1,           4,           255,
                             255,         255,         0,
                             3,           4,           kAddress[0],
                             kAddress[1], kAddress[2], kAddress[3],
                             6,           4,           kAddress[0],
                             kAddress[1], kAddress[2], kAddress[3],
                             255};
  Reply.insert(Reply.end(), Options, Options + sizeof(Options));
  const uint8_t Everyone[4] = {255, 255, 255, 255};
  // Broadcast, since the client does not have its address configured yet.
  SendUdp(kBroadcast, Everyone, 67, 68, Reply);
}

void LinkPeer::OnDns(const uint8_t *Ip, const uint8_t *Udp, size_t Length) {
  const uint8_t *Query = Udp + 8;
  const size_t QueryLength = Length - 8;
  // The shortest query: a 12-byte header, the root label, and 4 bytes of type and class.
  if (QueryLength < 17) return;
  // Counted before the lookup, so queries for unknown names count as well.
  DnsQueries++;
  std::string Name;
  size_t At = 12;
  while (At < QueryLength && Query[At] != 0) {
    if (!Name.empty()) Name += '.';
    Name.append(reinterpret_cast<const char *>(Query + At + 1), Query[At]);
    At += 1 + Query[At];
  }
  const size_t QuestionEnd = At + 5;  // the root label, type and class
  if (QuestionEnd > QueryLength) return;
  const bool Aaaa = Get16(Query + At + 1) == 28;
  // A name found only in the other table is answered as unknown too.
  const auto &Table = Aaaa ? Names6 : Names;
  auto Known = Table.find(Name);
  // Copying the header and question keeps the transaction number and echoes the question. Records
  // after the question are cut off, which is why their counts are zeroed below.
  std::vector<uint8_t> Answer(Query, Query + QuestionEnd);
  Answer[2] = 0x81;
  Answer[3] = Known == Table.end() ? 0x83 : 0x80;  // NXDOMAIN when unknown
  Answer[6] = 0;
  Answer[7] = Known == Table.end() ? 0 : 1;
  Answer[8] = Answer[9] = Answer[10] = Answer[11] = 0;
  if (Known != Table.end()) {
    // 0xc00c points back to the name at offset 12, so it is not repeated. The record lives 60 s
    // and its length is that of the table entry.
    const uint8_t Record[] = {0xc0, 0x0c, 0, static_cast<uint8_t>(Aaaa ? 28 : 1),       0, 1, 0, 0,
                              0,    60,   0, static_cast<uint8_t>(Known->second.size())};
    Answer.insert(Answer.end(), Record, Record + sizeof(Record));
    Answer.insert(Answer.end(), Known->second.begin(), Known->second.end());
  }
  uint8_t From[4];
  std::memcpy(From, Ip + 12, 4);
  SendUdp(StackMac_, From, 53, Get16(Udp), Answer);
  if (HoldDnsAnswers) {
    // Relies on SendUdp having just queued exactly one frame at the back of Outbox.
    Held.push_back(Outbox.back());
    Outbox.pop_back();
  }
}

// Peer is kept by reference and must outlive this object. Protocol members not assigned here stay
// null, so the stack must do without them.
FakeSnp::FakeSnp(LinkPeer &Peer) : Peer_(Peer) {
  Mode.State = EfiSimpleNetworkStopped;
  Mode.HwAddressSize = 6;
  Mode.MediaHeaderSize = 14;
  Mode.MaxPacketSize = 1522;  // as U-Boot says
  Mode.IfType = 1;
  const uint8_t Mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  std::memcpy(Mode.CurrentAddress.Addr, Mac, 6);
  std::memcpy(Mode.PermanentAddress.Addr, Mac, 6);
  Snp_.Self = this;
  Snp_.Protocol.Revision = EFI_SIMPLE_NETWORK_PROTOCOL_REVISION;
  Snp_.Protocol.Start = Start;
  Snp_.Protocol.Stop = Stop;
  Snp_.Protocol.Initialize = Initialize;
  Snp_.Protocol.Shutdown = Shutdown;
  Snp_.Protocol.ReceiveFilters = ReceiveFilters;
  Snp_.Protocol.GetStatus = GetStatus;
  Snp_.Protocol.Transmit = Transmit;
  Snp_.Protocol.Receive = Receive;
  Snp_.Protocol.Mode = &Mode;
}

// The protocol is the first member of Wrapped, so both share one address and the cast finds Self.
// Protocol must stay first.
FakeSnp *FakeSnp::Of(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return reinterpret_cast<Wrapped *>(This)->Self;
}

EFI_STATUS EFIAPI FakeSnp::Start(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  FakeSnp *S = Of(This);
  if (S->Mode.State != EfiSimpleNetworkStopped) return EFI_ALREADY_STARTED;
  S->Mode.State = EfiSimpleNetworkStarted;
  return EFI_SUCCESS;
}

// An initialized interface is refused too: Shutdown has to come before Stop.
EFI_STATUS EFIAPI FakeSnp::Stop(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  FakeSnp *S = Of(This);
  if (S->Mode.State != EfiSimpleNetworkStarted) return EFI_NOT_STARTED;
  S->Mode.State = EfiSimpleNetworkStopped;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSnp::Initialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN, UINTN) {
  FakeSnp *S = Of(This);
  if (S->Mode.State != EfiSimpleNetworkStarted) return EFI_NOT_STARTED;
  S->Mode.State = EfiSimpleNetworkInitialized;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSnp::Shutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  FakeSnp *S = Of(This);
  if (S->Mode.State != EfiSimpleNetworkInitialized) return EFI_NOT_STARTED;
  S->Mode.State = EfiSimpleNetworkStarted;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSnp::ReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *, UINT32, UINT32, BOOLEAN,
                                          UINTN, EFI_MAC_ADDRESS *) {
  return EFI_UNSUPPORTED;
}

// Hands the sent buffer back once, which lets Transmit take the next one. With a null TxBuf the
// buffer stays in flight.
EFI_STATUS EFIAPI FakeSnp::GetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *, VOID **TxBuf) {
  FakeSnp *S = Of(This);
  if (TxBuf != nullptr) {
    *TxBuf = S->LastSent_;
    S->LastSent_ = nullptr;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSnp::Transmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize,
                                    UINTN BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *,
                                    EFI_MAC_ADDRESS *, UINT16 *) {
  FakeSnp *S = Of(This);
  if (S->Mode.State != EfiSimpleNetworkInitialized) return EFI_NOT_STARTED;
  if (HeaderSize != 0) return EFI_INVALID_PARAMETER;  // the stack builds its own headers
  if (S->LastSent_ != nullptr) return EFI_NOT_READY;  // one buffer in flight, until recycled
  S->FramesSent++;
  S->LastSent_ = Buffer;
  // The peer answers within this call, so its replies are already in Outbox when Transmit returns.
  S->Peer_.FromStack(static_cast<const uint8_t *>(Buffer), BufferSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSnp::Receive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize,
                                   UINTN *BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *,
                                   EFI_MAC_ADDRESS *, UINT16 *) {
  FakeSnp *S = Of(This);
  if (S->Mode.State != EfiSimpleNetworkInitialized) return EFI_NOT_STARTED;
  if (S->Peer_.Outbox.empty()) return EFI_NOT_READY;
  // A copy, so that a frame too large for the caller's buffer stays queued and can be fetched
  // again with the size reported back.
  Frame F = S->Peer_.Outbox.front();
  // Short frames are padded to the Ethernet minimum, and the check sequence counted.
  if (F.size() < 60) F.resize(60, 0);
  // Added after the padding: a 42-byte ARP reply grows to 60 bytes and is then received as 64.
  if (S->AppendFcs) F.insert(F.end(), {0xde, 0xad, 0xbe, 0xef});
  if (*BufferSize < F.size()) {
    *BufferSize = F.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  S->Peer_.Outbox.pop_front();
  std::memcpy(Buffer, F.data(), F.size());
  *BufferSize = F.size();
  if (HeaderSize != nullptr) *HeaderSize = 14;
  return EFI_SUCCESS;
}

}  // namespace quilvane::test
