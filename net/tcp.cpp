// A TCP child (of either family) is a raw TCP control block of the stack plus the caller's
// pending tokens. The stack's callbacks only record what happened (data in, connected, ended);
// SettleTcp, run as the stack is left, hands data to receive tokens, writes transmit tokens
// into the stack and completes tokens, so that no caller's notify function runs inside the
// stack. The two families share all but Configure and GetModeData, whose records differ.
#include "net/tcp.h"

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "net/stack.h"

namespace net {

namespace {

constexpr UINT32 kTcp4Signature = 0x34504354;  // "TCP4"
constexpr UINT32 kTcp6Signature = 0x36504354;  // "TCP6"
constexpr UINTN kQueueCapacity = 64;

// A ring of token pointers in the order they were queued; zeroed memory is an empty ring. The
// tokens remain the caller's memory, so each must stay valid until it is completed or taken out.
struct TokenQueue {
  EFI_TCP4_IO_TOKEN *Tokens[kQueueCapacity];
  UINTN Head;
  UINTN Count;

  BOOLEAN Push(EFI_TCP4_IO_TOKEN *Token) {
    if (Count == kQueueCapacity) return FALSE;
    // The slot wraps: with Head at 62 and three tokens held, the next one goes to (62 + 3) % 64 =
    // 1.
    Tokens[(Head + Count++) % kQueueCapacity] = Token;
    return TRUE;
  }
  EFI_TCP4_IO_TOKEN *Front() const { return Count == 0 ? nullptr : Tokens[Head]; }
  // Needs a token in the queue, since Count is unsigned and would wrap below zero. The callers
  // test Front first.
  VOID Pop() {
    Head = (Head + 1) % kQueueCapacity;
    Count--;
  }
  BOOLEAN Holds(const VOID *Token) const {
    for (UINTN I = 0; I < Count; I++) {
      if (Tokens[(Head + I) % kQueueCapacity] == Token) return TRUE;
    }
    return FALSE;
  }
  // Takes one token out wherever it is.
  VOID Remove(const VOID *Token) {
    // The tokens to keep are gathered in order and written back from slot 0, which closes the gap
    // wherever it was and undoes any wrap.
    UINTN Kept = 0;
    EFI_TCP4_IO_TOKEN *Copy[kQueueCapacity];
    for (UINTN I = 0; I < Count; I++) {
      EFI_TCP4_IO_TOKEN *T = Tokens[(Head + I) % kQueueCapacity];
      if (T != Token) Copy[Kept++] = T;
    }
    Head = 0;
    Count = Kept;
    CopyBytes(Tokens, Copy, Kept * sizeof(Copy[0]));
  }
};

// One child from CreateOne to DestroyOne. Configure fills in the remote end, Connect gives it a
// control block, and the callbacks and the settling functions then communicate through the fields
// below. Configuring with null returns it to the unconfigured state without freeing it.
struct TcpChild {
  UINT32 Signature;
  // Both protocols start at the same address, so one offset leads back from either interface
  // pointer and one pointer serves to install and uninstall both. Ipv6 tells which member is in
  // use, here and in the configuration union.
  union {
    EFI_TCP4_PROTOCOL Protocol4;
    EFI_TCP6_PROTOCOL Protocol6;
  };
  EFI_HANDLE Handle;
  Controller *Owner;
  TcpChild *Next;
  BOOLEAN Ipv6;
  BOOLEAN Configured;
  union {
    EFI_TCP4_CONFIG_DATA Config4;
    EFI_TCP6_CONFIG_DATA Config6;
  };
  ip_addr_t Remote;
  u16_t RemotePort;
  // Zero leaves the choice of a local port to tcp_connect.
  u16_t StationPort;
  // Null before Connect and again once the connection is gone; EverConnected tells the two cases
  // apart.
  struct tcp_pcb *Pcb;
  BOOLEAN EverConnected;
  EFI_TCP4_CONNECTION_TOKEN *ConnectToken;
  // Set by the callbacks when the attempt is decided either way; ConnectResult means something
  // only from then on.
  BOOLEAN ConnectDone;
  EFI_STATUS ConnectResult;
  TokenQueue Transmits;
  UINTN TransmitWritten;  // bytes of the first transmit token already in the stack
  TokenQueue Receives;
  EFI_TCP4_CLOSE_TOKEN *CloseToken;
  struct pbuf *Inbox;  // received, not yet handed to a token
  UINT16 InboxTaken;   // bytes of the first buffer of Inbox already handed out
  BOOLEAN PeerFinished;
  EFI_STATUS Broken;  // why the connection ended other than by FIN; success while it has not
};

// Children of both families and of all controllers share this list, so whoever looks for
// particular ones must compare Owner and Ipv6.
TcpChild *gChildren = nullptr;

// The child a protocol of either family belongs to (the two share an offset).
TcpChild *OfProtocol(VOID *This, UINT32 Signature) {
  if (This == nullptr) return nullptr;
  // Steps back from the interface pointer to the record around it. The signature then tells the
  // families apart, so a child of the other family yields nullptr, which the callers turn into
  // EFI_INVALID_PARAMETER.
  auto *Child =
      reinterpret_cast<TcpChild *>(reinterpret_cast<UINT8 *>(This) - offsetof(TcpChild, Protocol4));
  return Child->Signature == Signature ? Child : nullptr;
}
TcpChild *Of(EFI_TCP4_PROTOCOL *This) { return OfProtocol(This, kTcp4Signature); }
TcpChild *Of(EFI_TCP6_PROTOCOL *This) { return OfProtocol(This, kTcp6Signature); }

VOID Complete(EFI_TCP4_COMPLETION_TOKEN *Token, EFI_STATUS Status) {
  // The status goes in before the signal, because a notify function may run within SignalEvent and
  // read it there.
  Token->Status = Status;
  gBS->SignalEvent(Token->Event);
}

UINT32 Word(const EFI_IPv4_ADDRESS &Address) {
  UINT32 W;
  CopyBytes(&W, Address.Addr, 4);
  return W;
}

// Callbacks of the stack: they record, SettleTcp4 acts.
err_t OnReceive(void *Argument, struct tcp_pcb *Pcb, struct pbuf *Data, err_t Error) {
  auto *Child = static_cast<TcpChild *>(Argument);
  // The stack reports the peer's FIN as a null buffer. Data already in Inbox stays there and is
  // still handed out before the end is reported.
  if (Data == nullptr) {
    Child->PeerFinished = TRUE;
    return ERR_OK;
  }
  // Returning ERR_OK makes the buffer ours. It is chained without a copy, and the receive window
  // stays reduced by its length until DeliverOne hands the bytes on, so a caller that posts no
  // receive tokens slows the peer down.
  if (Child->Inbox == nullptr) {
    Child->Inbox = Data;
  } else {
    pbuf_cat(Child->Inbox, Data);
  }
  return ERR_OK;
}

// The connect token is not completed here: SettleChild does that from ConnectDone and
// ConnectResult once the stack is being left.
err_t OnConnected(void *Argument, struct tcp_pcb *Pcb, err_t Error) {
  auto *Child = static_cast<TcpChild *>(Argument);
  Child->ConnectDone = TRUE;
  Child->ConnectResult = EFI_SUCCESS;
  Child->EverConnected = TRUE;
  return ERR_OK;
}

// The control block is gone when this is called.
void OnError(void *Argument, err_t Error) {
  auto *Child = static_cast<TcpChild *>(Argument);
  // Cleared first of all, so that nothing later writes to, closes or aborts a block the stack has
  // already freed.
  Child->Pcb = nullptr;
  if (!Child->EverConnected) {
    Child->ConnectDone = TRUE;
    // A reset answering the SYN is a refusal; retries that ran out abort the block.
    Child->ConnectResult = Error == ERR_RST ? EFI_CONNECTION_REFUSED : EFI_TIMEOUT;
  }
  // Set for a failed attempt too. A reset that answers the SYN thus gives EFI_CONNECTION_REFUSED
  // to the connect token and EFI_CONNECTION_RESET to the other tokens waiting on the child.
  Child->Broken = Error == ERR_ABRT ? EFI_TIMEOUT : EFI_CONNECTION_RESET;
}

// Detaches and frees the control block; the stack calls nothing of the child afterwards.
VOID DropPcb(TcpChild *Child, BOOLEAN Abort) {
  if (Child->Pcb == nullptr) return;
  struct tcp_pcb *Pcb = Child->Pcb;
  Child->Pcb = nullptr;
  // The callbacks are detached before the block is closed. tcp_abort reports through the error
  // callback, which would record our own abort as a broken connection, and a closed block can live
  // on in the stack after the child has been freed.
  tcp_arg(Pcb, nullptr);
  tcp_recv(Pcb, nullptr);
  tcp_err(Pcb, nullptr);
  tcp_sent(Pcb, nullptr);
  // A close the stack cannot carry out becomes an abort; the child has already let go of the
  // pointer, and the block would otherwise be lost.
  if (Abort || tcp_close(Pcb) != ERR_OK) tcp_abort(Pcb);
}

VOID FreeInbox(TcpChild *Child) {
  if (Child->Inbox != nullptr) pbuf_free(Child->Inbox);
  Child->Inbox = nullptr;
  Child->InboxTaken = 0;
}

// Every pending token completed with Status, the connection's too.
VOID AbortTokens(TcpChild *Child, EFI_STATUS Status) {
  if (Child->ConnectToken != nullptr) {
    Complete(&Child->ConnectToken->CompletionToken, Status);
    Child->ConnectToken = nullptr;
  }
  TokenQueue *Queues[] = {&Child->Transmits, &Child->Receives};
  for (TokenQueue *Queue : Queues) {
    while (EFI_TCP4_IO_TOKEN *Token = Queue->Front()) {
      Queue->Pop();
      Complete(&Token->CompletionToken, Status);
    }
  }
  // The count belongs to the first transmit token, which is gone now; left over, it would make the
  // next token skip its opening bytes.
  Child->TransmitWritten = 0;
  if (Child->CloseToken != nullptr) {
    Complete(&Child->CloseToken->CompletionToken, Status);
    Child->CloseToken = nullptr;
  }
}

// Back to the state before Configure: connection aborted, pending tokens completed with
// EFI_ABORTED, unread data dropped. Used for configuring with null and before a child is
// destroyed.
VOID ResetChild(TcpChild *Child) {
  DropPcb(Child, TRUE);
  AbortTokens(Child, EFI_ABORTED);
  FreeInbox(Child);
  Child->Configured = FALSE;
  Child->EverConnected = FALSE;
  Child->ConnectDone = FALSE;
  Child->PeerFinished = FALSE;
  Child->Broken = EFI_SUCCESS;
}

// Fills the first receive token from the inbox: as much as its fragments hold.
VOID DeliverOne(TcpChild *Child, EFI_TCP4_IO_TOKEN *Token) {
  EFI_TCP4_RECEIVE_DATA *Rx = Token->Packet.RxData;
  UINT32 Delivered = 0;
  // DataLength carries the caller's limit in and the delivered count out. Say one buffer of 1460
  // bytes waits for two fragments of 1000 and a limit of 2000: the first takes 1000, the second
  // 460, and DataLength becomes 1460.
  UINT32 Wanted = Rx->DataLength;
  for (UINT32 F = 0; F < Rx->FragmentCount && Child->Inbox != nullptr && Delivered < Wanted; F++) {
    EFI_TCP4_FRAGMENT_DATA &Fragment = Rx->FragmentTable[F];
    UINT32 Room = Fragment.FragmentLength;
    if (Room > Wanted - Delivered) Room = Wanted - Delivered;
    UINT32 Filled = 0;
    while (Filled < Room && Child->Inbox != nullptr) {
      struct pbuf *First = Child->Inbox;
      UINT32 Left = First->len - Child->InboxTaken;
      // The smaller of what this buffer still has and what the fragment still lacks, so a fragment
      // may draw on several buffers and a buffer may span several fragments.
      UINT32 Take = Left < Room - Filled ? Left : Room - Filled;
      CopyBytes(static_cast<UINT8 *>(Fragment.FragmentBuffer) + Filled,
                static_cast<UINT8 *>(First->payload) + Child->InboxTaken, Take);
      Filled += Take;
      Child->InboxTaken = static_cast<UINT16>(Child->InboxTaken + Take);
      if (Child->InboxTaken == First->len) {
        Child->Inbox = First->next;
        // Freeing the first buffer also drops its reference on the rest of the chain. The extra
        // reference taken beforehand keeps the next buffer alive as the new head of Inbox.
        if (Child->Inbox != nullptr) pbuf_ref(Child->Inbox);
        pbuf_free(First);
        Child->InboxTaken = 0;
      }
    }
    Fragment.FragmentLength = Filled;
    Delivered += Filled;
  }
  Rx->DataLength = Delivered;
  Rx->UrgentFlag = FALSE;
  // The window reopens by what was handed out; the stack takes it 16 bits at a time.
  for (UINT32 Left = Delivered; Child->Pcb != nullptr && Left != 0;) {
    const u16_t Part = Left > 0xffff ? 0xffff : static_cast<u16_t>(Left);
    tcp_recved(Child->Pcb, Part);
    Left -= Part;
  }
}

// The most a token can take: the sum of its fragments or DataLength, whichever is smaller. Two
// fragments of 512 with a DataLength of 600 give 600.
UINT32 ReceiveRoom(EFI_TCP4_IO_TOKEN *Token) {
  EFI_TCP4_RECEIVE_DATA *Rx = Token->Packet.RxData;
  UINT32 Room = 0;
  for (UINT32 F = 0; F < Rx->FragmentCount; F++) Room += Rx->FragmentTable[F].FragmentLength;
  return Room < Rx->DataLength ? Room : Rx->DataLength;
}

// Completes receive tokens in the order they were queued. Buffered data comes first, then the
// peer's FIN, then a broken connection, so bytes that arrived before the end still reach the
// caller.
VOID SettleReceives(TcpChild *Child) {
  while (EFI_TCP4_IO_TOKEN *Token = Child->Receives.Front()) {
    if (Child->Inbox != nullptr) {
      if (ReceiveRoom(Token) == 0) {
        Child->Receives.Pop();
        Token->Packet.RxData->DataLength = 0;
        Complete(&Token->CompletionToken, EFI_SUCCESS);
        continue;
      }
      // Popped before completion, so the notify function may queue the same token again; the loop
      // then meets it at the back. A token completes with whatever has arrived and does not wait
      // to be filled.
      Child->Receives.Pop();
      DeliverOne(Child, Token);
      Complete(&Token->CompletionToken, EFI_SUCCESS);
      continue;
    }
    if (Child->PeerFinished) {
      Child->Receives.Pop();
      Complete(&Token->CompletionToken, EFI_CONNECTION_FIN);
      continue;
    }
    if (Child->Broken != EFI_SUCCESS || (Child->Pcb == nullptr && Child->EverConnected)) {
      Child->Receives.Pop();
      Complete(&Token->CompletionToken,
               Child->Broken != EFI_SUCCESS ? Child->Broken : EFI_CONNECTION_FIN);
      continue;
    }
    // Nothing has arrived and the connection has not ended: the tokens wait for a later settling.
    return;
  }
}

// Writes transmit tokens into the stack's send buffer; a token completes once all its bytes
// are there (the stack keeps its own copy).
VOID SettleTransmits(TcpChild *Child) {
  BOOLEAN Wrote = FALSE;
  while (EFI_TCP4_IO_TOKEN *Token = Child->Transmits.Front()) {
    // Without a control block nothing more can be sent, so the tokens end with the recorded
    // reason, or as a finished connection where none was recorded.
    if (Child->Pcb == nullptr) {
      Child->Transmits.Pop();
      Child->TransmitWritten = 0;
      Complete(&Token->CompletionToken,
               Child->Broken != EFI_SUCCESS ? Child->Broken : EFI_CONNECTION_FIN);
      continue;
    }
    EFI_TCP4_TRANSMIT_DATA *Tx = Token->Packet.TxData;
    // Finds the place where the last round stopped. With 150 bytes written and fragments of 100
    // and 300, the first is skipped whole, Skip drops to 50, and writing resumes 50 bytes into the
    // second with 250 left. Empty fragments are passed over the same way.
    UINTN Skip = Child->TransmitWritten;
    BOOLEAN Full = FALSE;
    for (UINT32 F = 0; F < Tx->FragmentCount && !Full; F++) {
      const EFI_TCP4_FRAGMENT_DATA &Fragment = Tx->FragmentTable[F];
      if (Skip >= Fragment.FragmentLength) {
        Skip -= Fragment.FragmentLength;
        continue;
      }
      UINTN Left = Fragment.FragmentLength - Skip;
      const UINTN Room = tcp_sndbuf(Child->Pcb);
      // Two limits apply: bytes free in the send buffer and buffers queued. The second stops at
      // 127 of the 128 in TCP_SND_QUEUELEN.
      if (Room == 0 || tcp_sndqueuelen(Child->Pcb) >= TCP_SND_QUEUELEN - 1) {
        Full = TRUE;
        break;
      }
      UINTN Take = Left < Room ? Left : Room;
      if (Take > 0xffff) Take = 0xffff;  // one write is 16 bits long at most
      // Tells the stack that more of this token follows, so that the push flag is held back until
      // its last piece.
      const BOOLEAN More = Take < Left || F + 1 < Tx->FragmentCount;
      if (tcp_write(Child->Pcb, static_cast<UINT8 *>(Fragment.FragmentBuffer) + Skip,
                    static_cast<u16_t>(Take),
                    TCP_WRITE_FLAG_COPY | (More ? TCP_WRITE_FLAG_MORE : 0)) != ERR_OK) {
        // A refused write leaves TransmitWritten as it was, and the same bytes are offered again
        // at the next settling.
        Full = TRUE;
        break;
      }
      Wrote = TRUE;
      Child->TransmitWritten += Take;
      Skip = 0;
      // Part of the fragment did not fit. Going on to the next fragment would send its bytes ahead
      // of the rest of this one.
      if (Take < Left) Full = TRUE;
    }
    // The unfinished token stays in front with its count, and the ones behind it wait, which keeps
    // the byte stream in order.
    if (Full) break;
    Child->Transmits.Pop();
    Child->TransmitWritten = 0;
    Complete(&Token->CompletionToken, EFI_SUCCESS);
  }
  // One call after all the writes, so that small pieces can share segments instead of going out
  // one by one.
  if (Wrote && Child->Pcb != nullptr) tcp_output(Child->Pcb);
}

// The connect token is completed first, so its event is signalled before that of any data token
// settled in the same round. On a broken connection, tokens still left after the two queues have
// been settled are completed with the same reason.
VOID SettleChild(TcpChild *Child) {
  if (Child->ConnectToken != nullptr && Child->ConnectDone) {
    EFI_TCP4_CONNECTION_TOKEN *Token = Child->ConnectToken;
    Child->ConnectToken = nullptr;
    Complete(&Token->CompletionToken, Child->ConnectResult);
  }
  SettleTransmits(Child);
  SettleReceives(Child);
  if (Child->Broken != EFI_SUCCESS) AbortTokens(Child, Child->Broken);
}

// Without a control block the state is closed, whether the child has not connected yet or its
// connection has ended.
EFI_TCP4_CONNECTION_STATE StateOf(const TcpChild *Child) {
  if (Child->Pcb == nullptr) return Tcp4StateClosed;
  switch (Child->Pcb->state) {
    case LISTEN:
      return Tcp4StateListen;
    case SYN_SENT:
      return Tcp4StateSynSent;
    case SYN_RCVD:
      return Tcp4StateSynReceived;
    case ESTABLISHED:
      return Tcp4StateEstablished;
    case FIN_WAIT_1:
      return Tcp4StateFinWait1;
    case FIN_WAIT_2:
      return Tcp4StateFinWait2;
    case CLOSING:
      return Tcp4StateClosing;
    case TIME_WAIT:
      return Tcp4StateTimeWait;
    case CLOSE_WAIT:
      return Tcp4StateCloseWait;
    case LAST_ACK:
      return Tcp4StateLastAck;
    default:
      return Tcp4StateClosed;
  }
}

// What Connect needs of a configuration, whichever the family.
VOID TakeConfiguration(TcpChild *Child, const ip_addr_t &Remote, UINT16 RemotePort,
                       UINT16 StationPort) {
  Child->Remote = Remote;
  Child->RemotePort = RemotePort;
  Child->StationPort = StationPort;
  // The flags of an earlier connection are cleared together with this, since Connect and Receive
  // decide by them.
  Child->Configured = TRUE;
  Child->EverConnected = FALSE;
  Child->ConnectDone = FALSE;
  Child->PeerFinished = FALSE;
  Child->Broken = EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetModeData4(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CONNECTION_STATE *State,
                               EFI_TCP4_CONFIG_DATA *ConfigData, EFI_IP4_MODE_DATA *Ip4ModeData,
                               EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                               EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  TcpChild *Child = Of(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  StackEntry Entry;
  // Frames are taken in first, so a caller that does nothing but ask for the state still sees the
  // connection move. Where the stack is busy, the state is reported as it stands.
  if (Entry.Entered()) RunStack();
  if (State != nullptr) *State = StateOf(Child);
  if (ConfigData != nullptr) {
    // State has already been filled in by now, so a caller that gets this error can still use it.
    if (!Child->Configured) return EFI_NOT_STARTED;
    *ConfigData = Child->Config4;
    // The address the connection uses, once it has one.
    if (Child->Config4.AccessPoint.UseDefaultAddress) {
      // Read from the interface at each call, not from the time of Configure, so it follows a
      // change of address. Both values are in network order and are copied as they are.
      const UINT32 Address = ip4_addr_get_u32(netif_ip4_addr(&Child->Owner->Link->Netif));
      CopyBytes(ConfigData->AccessPoint.StationAddress.Addr, &Address, 4);
      const UINT32 Mask = ip4_addr_get_u32(netif_ip4_netmask(&Child->Owner->Link->Netif));
      CopyBytes(ConfigData->AccessPoint.SubnetMask.Addr, &Mask, 4);
    }
    // Shows the port really in use, including one the stack chose because StationPort was zero.
    if (Child->Pcb != nullptr) ConfigData->AccessPoint.StationPort = Child->Pcb->local_port;
  }
  if (SnpModeData != nullptr) *SnpModeData = *Child->Owner->Snp->Mode;
  // The IP and MNP records are not kept by this stack.
  if (Ip4ModeData != nullptr || MnpConfigData != nullptr) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Configure4(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CONFIG_DATA *ConfigData) {
  TcpChild *Child = Of(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  StackEntry Entry;
  // Refused while the stack is busy, because a reset frees the control block the stack may be
  // working on.
  if (!Entry.Entered()) return EFI_NOT_READY;
  if (ConfigData == nullptr) {
    ResetChild(Child);
    return EFI_SUCCESS;
  }
  // A configured child must first be reset with null; a new configuration does not replace a live
  // one.
  if (Child->Configured) return EFI_ACCESS_DENIED;
  const EFI_TCP4_ACCESS_POINT &Point = ConfigData->AccessPoint;
  if (!Point.ActiveFlag) return EFI_UNSUPPORTED;  // no listening: nothing here accepts
  if (Point.RemotePort == 0 || Word(Point.RemoteAddress) == 0) return EFI_INVALID_PARAMETER;
  struct netif *Netif = &Child->Owner->Link->Netif;
  if (Point.UseDefaultAddress) {
    // EFI_NO_MAPPING means no address yet, as while DHCP is still running; the caller may try
    // again later.
    if (ip4_addr_isany_val(*netif_ip4_addr(Netif))) return EFI_NO_MAPPING;
  } else if (Word(Point.StationAddress) != ip4_addr_get_u32(netif_ip4_addr(Netif))) {
    return EFI_INVALID_PARAMETER;  // this interface has one address, its own
  }
  Child->Config4 = *ConfigData;
  // GetModeData4 hands this copy out, and a pointer kept in it could refer to memory the caller
  // has since released.
  Child->Config4.ControlOption = nullptr;  // the caller's record, not ours to keep
  ip_addr_t Remote = IPADDR4_INIT(Word(Point.RemoteAddress));
  TakeConfiguration(Child, Remote, Point.RemotePort, Point.StationPort);
  return EFI_SUCCESS;
}

BOOLEAN IsZero(const EFI_IPv6_ADDRESS &A) {
  for (UINT8 B : A.Addr) {
    if (B != 0) return FALSE;
  }
  return TRUE;
}

// The bytes are copied in network order, as lwIP keeps them. A link-local address also gets the
// interface's zone, since the same address can exist on several links; other unicast addresses get
// none.
ip_addr_t Ip6Of(const EFI_IPv6_ADDRESS &A, struct netif *Netif) {
  ip_addr_t Out;
  ip_addr_set_zero_ip6(&Out);
  CopyBytes(ip_2_ip6(&Out)->addr, A.Addr, 16);
  ip6_addr_assign_zone(ip_2_ip6(&Out), IP6_UNKNOWN, Netif);
  return Out;
}

// An address of the interface that may be used now.
BOOLEAN HasUsableIp6(struct netif *Netif, const EFI_IPv6_ADDRESS *Wanted) {
  for (s8_t I = 0; I < LWIP_IPV6_NUM_ADDRESSES; I++) {
    // An address still being checked for duplicates, or one that is deprecated, does not count.
    // With no address wanted, the first preferred one is enough, the link-local address included.
    if (!ip6_addr_ispreferred(netif_ip6_addr_state(Netif, I))) continue;
    if (Wanted == nullptr || SameBytes(netif_ip6_addr(Netif, I)->addr, Wanted->Addr, 16)) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS EFIAPI Configure6(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONFIG_DATA *ConfigData) {
  TcpChild *Child = Of(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  StackEntry Entry;
  if (!Entry.Entered()) return EFI_NOT_READY;
  if (ConfigData == nullptr) {
    ResetChild(Child);
    return EFI_SUCCESS;
  }
  if (Child->Configured) return EFI_ACCESS_DENIED;
  const EFI_TCP6_ACCESS_POINT &Point = ConfigData->AccessPoint;
  if (!Point.ActiveFlag) return EFI_UNSUPPORTED;  // no listening: nothing here accepts
  if (Point.RemotePort == 0 || IsZero(Point.RemoteAddress)) return EFI_INVALID_PARAMETER;
  struct netif *Netif = &Child->Owner->Link->Netif;
  // The zero address asks for the interface's; another must be one of them.
  const BOOLEAN Default = IsZero(Point.StationAddress);
  if (!HasUsableIp6(Netif, Default ? nullptr : &Point.StationAddress)) {
    // With the zero address the caller can wait until the interface has one; a named address that
    // no slot holds in a preferred state is rejected as a wrong parameter.
    return Default ? EFI_NO_MAPPING : EFI_INVALID_PARAMETER;
  }
  Child->Config6 = *ConfigData;
  Child->Config6.ControlOption = nullptr;
  TakeConfiguration(Child, Ip6Of(Point.RemoteAddress, Netif), Point.RemotePort, Point.StationPort);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetModeData6(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONNECTION_STATE *State,
                               EFI_TCP6_CONFIG_DATA *ConfigData, EFI_IP6_MODE_DATA *Ip6ModeData,
                               EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                               EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  TcpChild *Child = Of(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  StackEntry Entry;
  if (Entry.Entered()) RunStack();
  // The two families number their states alike.
  if (State != nullptr) *State = static_cast<EFI_TCP6_CONNECTION_STATE>(StateOf(Child));
  if (ConfigData != nullptr) {
    if (!Child->Configured) return EFI_NOT_STARTED;
    *ConfigData = Child->Config6;
    // Before Connect the caller gets back the station address it configured, possibly zero; from
    // then on it gets the one the control block uses.
    if (Child->Pcb != nullptr) {
      CopyBytes(ConfigData->AccessPoint.StationAddress.Addr, ip_2_ip6(&Child->Pcb->local_ip)->addr,
                16);
      ConfigData->AccessPoint.StationPort = Child->Pcb->local_port;
    }
  }
  if (SnpModeData != nullptr) *SnpModeData = *Child->Owner->Snp->Mode;
  if (Ip6ModeData != nullptr || MnpConfigData != nullptr) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Routes(EFI_TCP4_PROTOCOL *, BOOLEAN, EFI_IPv4_ADDRESS *, EFI_IPv4_ADDRESS *,
                         EFI_IPv4_ADDRESS *) {
  return EFI_UNSUPPORTED;
}

// Starts the handshake and returns without waiting for it. The token completes later, after
// OnConnected or OnError has recorded the result. Both families come through here and differ only
// in the address type.
EFI_STATUS ConnectChild(TcpChild *Child, EFI_TCP4_CONNECTION_TOKEN *Token) {
  if (Child == nullptr || Token == nullptr || Token->CompletionToken.Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  StackEntry Entry;
  if (!Entry.Entered()) return EFI_NOT_READY;
  if (!Child->Configured) return EFI_NOT_STARTED;
  // One connection per configuration: after one that was established has ended, EverConnected
  // keeps this shut until the child is reset and configured again.
  if (Child->Pcb != nullptr || Child->ConnectToken != nullptr || Child->EverConnected) {
    return EFI_ACCESS_DENIED;
  }
  struct tcp_pcb *Pcb = tcp_new_ip_type(Child->Ipv6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (Pcb == nullptr) return EFI_OUT_OF_RESOURCES;
  // The callbacks receive the child through this argument and use it without a test, so it is set
  // before any packet can reach the block.
  tcp_arg(Pcb, Child);
  tcp_recv(Pcb, OnReceive);
  tcp_err(Pcb, OnError);
  // Small writes go out at once instead of waiting for earlier data to be acknowledged.
  tcp_nagle_disable(Pcb);
  if (Child->StationPort != 0 &&
      tcp_bind(Pcb, Child->Ipv6 ? IP6_ADDR_ANY : IP4_ADDR_ANY, Child->StationPort) != ERR_OK) {
    tcp_abort(Pcb);
    return EFI_ACCESS_DENIED;  // the port is in use
  }
  Child->Pcb = Pcb;
  Child->ConnectToken = Token;
  Child->ConnectDone = FALSE;
  Token->CompletionToken.Status = EFI_NOT_READY;
  const err_t Error = tcp_connect(Pcb, &Child->Remote, Child->RemotePort, OnConnected);
  if (Error != ERR_OK) {
    // The attempt did not start, so the return value is the whole answer: the token is let go
    // without a signal, and its event must not be expected.
    Child->ConnectToken = nullptr;
    DropPcb(Child, TRUE);
    return Error == ERR_RTE ? EFI_NO_MAPPING : EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Connect4(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CONNECTION_TOKEN *Token) {
  return ConnectChild(Of(This), Token);
}
EFI_STATUS EFIAPI Connect6(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CONNECTION_TOKEN *Token) {
  return ConnectChild(Of(This), Token);
}

EFI_STATUS EFIAPI Accept4(EFI_TCP4_PROTOCOL *, EFI_TCP4_LISTEN_TOKEN *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Accept6(EFI_TCP6_PROTOCOL *, EFI_TCP6_LISTEN_TOKEN *) { return EFI_UNSUPPORTED; }

// Queues the token; the writing happens in SettleTransmits when the outermost entry is left. That
// may be this function's own, so the token can already be completed when the caller gets
// EFI_SUCCESS.
EFI_STATUS TransmitChild(TcpChild *Child, EFI_TCP4_IO_TOKEN *Token) {
  if (Child == nullptr || Token == nullptr || Token->CompletionToken.Event == nullptr ||
      Token->Packet.TxData == nullptr || Token->Packet.TxData->FragmentCount == 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TCP4_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  // Summed in 64 bits: two fragments of 0x80000000 bytes would come to zero in 32 and match a
  // DataLength of zero.
  UINT64 Total = 0;
  for (UINT32 F = 0; F < Tx->FragmentCount; F++) {
    if (Tx->FragmentTable[F].FragmentBuffer == nullptr && Tx->FragmentTable[F].FragmentLength) {
      return EFI_INVALID_PARAMETER;
    }
    Total += Tx->FragmentTable[F].FragmentLength;
  }
  if (Total != Tx->DataLength) return EFI_INVALID_PARAMETER;
  // Queued even where the stack is busy (a notify function of a token completed inside it).
  StackEntry Entry;
  if (!Child->Configured) return EFI_NOT_STARTED;
  // A control block exists from Connect on, so data may be queued before the handshake is
  // finished. It also remains after the peer's FIN, when this side may still send.
  if (Child->Pcb == nullptr) return Child->EverConnected ? EFI_CONNECTION_FIN : EFI_NOT_STARTED;
  // A token sits in one queue at a time: queued twice, it would be completed twice, the second
  // time perhaps after the caller had reused it.
  if (Child->Transmits.Holds(Token) || Child->Receives.Holds(Token)) return EFI_ACCESS_DENIED;
  if (!Child->Transmits.Push(Token)) return EFI_OUT_OF_RESOURCES;
  // Set before the entry's destructor runs, which may complete the token and must have the last
  // word on its status.
  Token->CompletionToken.Status = EFI_NOT_READY;
  return EFI_SUCCESS;
}

// The counterpart of TransmitChild: with data already in Inbox, the token is usually filled and
// completed as this function returns.
EFI_STATUS ReceiveChild(TcpChild *Child, EFI_TCP4_IO_TOKEN *Token) {
  if (Child == nullptr || Token == nullptr || Token->CompletionToken.Event == nullptr ||
      Token->Packet.RxData == nullptr || Token->Packet.RxData->FragmentCount == 0) {
    return EFI_INVALID_PARAMETER;
  }
  StackEntry Entry;
  if (!Child->Configured) return EFI_NOT_STARTED;
  if (Child->Transmits.Holds(Token) || Child->Receives.Holds(Token)) return EFI_ACCESS_DENIED;
  // Nothing more will come: said at once, as the connection's end.
  if (Child->Inbox == nullptr && Child->Receives.Count == 0) {
    if (Child->PeerFinished) return EFI_CONNECTION_FIN;
    if (Child->Broken != EFI_SUCCESS) return Child->Broken;
    if (Child->Pcb == nullptr) return Child->EverConnected ? EFI_CONNECTION_FIN : EFI_NOT_STARTED;
  }
  if (!Child->Receives.Push(Token)) return EFI_OUT_OF_RESOURCES;
  Token->CompletionToken.Status = EFI_NOT_READY;
  return EFI_SUCCESS;
}

// Ends the connection and completes the token before returning, without waiting for the peer to
// acknowledge the FIN. The child stays configured, so later calls report the end of the connection
// until it is reset.
EFI_STATUS CloseChild(TcpChild *Child, EFI_TCP4_CLOSE_TOKEN *Token) {
  if (Child == nullptr || Token == nullptr || Token->CompletionToken.Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  StackEntry Entry;
  if (!Entry.Entered()) return EFI_NOT_READY;
  if (!Child->Configured) return EFI_NOT_STARTED;
  if (Child->CloseToken != nullptr) return EFI_ACCESS_DENIED;
  // Pending work ends with the connection.
  if (Token->AbortOnClose) {
    DropPcb(Child, TRUE);
  } else {
    // Gets bytes already written to the stack on their way before the close. Transmit tokens not
    // yet fully written are aborted below.
    if (Child->Pcb != nullptr) tcp_output(Child->Pcb);
    DropPcb(Child, FALSE);
  }
  AbortTokens(Child, EFI_ABORTED);
  FreeInbox(Child);
  Complete(&Token->CompletionToken, EFI_SUCCESS);
  return EFI_SUCCESS;
}

// With a null token everything pending is cancelled, otherwise the one named. Emptying the queues
// needs no access to the stack, so that part works while the stack is busy as well.
EFI_STATUS CancelChild(TcpChild *Child, EFI_TCP4_COMPLETION_TOKEN *Token) {
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  StackEntry Entry;
  if (!Child->Configured) return EFI_NOT_STARTED;
  if (Token == nullptr) {
    // Determined before the queues are emptied, since the return value tells whether there was
    // anything to cancel.
    BOOLEAN Any =
        Child->Transmits.Count != 0 || Child->Receives.Count != 0 || Child->ConnectToken != nullptr;
    TokenQueue *Queues[] = {&Child->Transmits, &Child->Receives};
    for (TokenQueue *Queue : Queues) {
      while (EFI_TCP4_IO_TOKEN *Pending = Queue->Front()) {
        Queue->Pop();
        Complete(&Pending->CompletionToken, EFI_ABORTED);
      }
    }
    Child->TransmitWritten = 0;
    if (Child->ConnectToken != nullptr) {
      Complete(&Child->ConnectToken->CompletionToken, EFI_ABORTED);
      Child->ConnectToken = nullptr;
      if (Entry.Entered()) DropPcb(Child, TRUE);
    }
    return Any ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  TokenQueue *Queues[] = {&Child->Transmits, &Child->Receives};
  for (TokenQueue *Queue : Queues) {
    // Queues hold whole I/O tokens while the caller passes the completion token inside one. The
    // addresses compare equal because it is the first member.
    if (Queue->Holds(Token)) {
      // Bytes of a transmit already in the stack go out all the same.
      if (Queue == &Child->Transmits &&
          Queue->Front() == reinterpret_cast<EFI_TCP4_IO_TOKEN *>(Token)) {
        // Only the front token can be partly written. If 1000 of its 4000 bytes were, the next
        // token must still start at its own byte 0.
        Child->TransmitWritten = 0;
      }
      Queue->Remove(Token);
      Complete(Token, EFI_ABORTED);
      return EFI_SUCCESS;
    }
  }
  if (Child->ConnectToken != nullptr && &Child->ConnectToken->CompletionToken == Token) {
    Child->ConnectToken = nullptr;
    Complete(Token, EFI_ABORTED);
    if (Entry.Entered()) DropPcb(Child, TRUE);
    return EFI_SUCCESS;
  }
  // Also the answer for a token that has already completed, so a caller that loses that race
  // should look at the token's status.
  return EFI_NOT_FOUND;
}

EFI_STATUS PollChild(TcpChild *Child) {
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  StackEntry Entry;
  // Takes in frames and runs due timers; leaving the entry then completes the tokens this made
  // ready. A busy stack is not an error, as it is being run already.
  if (Entry.Entered()) RunStack();
  return EFI_SUCCESS;
}

// The members of both families over the shared ones (their token records are the same).
EFI_STATUS EFIAPI Transmit4(EFI_TCP4_PROTOCOL *This, EFI_TCP4_IO_TOKEN *Token) {
  return TransmitChild(Of(This), Token);
}
EFI_STATUS EFIAPI Transmit6(EFI_TCP6_PROTOCOL *This, EFI_TCP6_IO_TOKEN *Token) {
  return TransmitChild(Of(This), Token);
}
EFI_STATUS EFIAPI Receive4(EFI_TCP4_PROTOCOL *This, EFI_TCP4_IO_TOKEN *Token) {
  return ReceiveChild(Of(This), Token);
}
EFI_STATUS EFIAPI Receive6(EFI_TCP6_PROTOCOL *This, EFI_TCP6_IO_TOKEN *Token) {
  return ReceiveChild(Of(This), Token);
}
EFI_STATUS EFIAPI Close4(EFI_TCP4_PROTOCOL *This, EFI_TCP4_CLOSE_TOKEN *Token) {
  return CloseChild(Of(This), Token);
}
EFI_STATUS EFIAPI Close6(EFI_TCP6_PROTOCOL *This, EFI_TCP6_CLOSE_TOKEN *Token) {
  return CloseChild(Of(This), Token);
}
EFI_STATUS EFIAPI Cancel4(EFI_TCP4_PROTOCOL *This, EFI_TCP4_COMPLETION_TOKEN *Token) {
  return CancelChild(Of(This), Token);
}
EFI_STATUS EFIAPI Cancel6(EFI_TCP6_PROTOCOL *This, EFI_TCP6_COMPLETION_TOKEN *Token) {
  return CancelChild(Of(This), Token);
}
EFI_STATUS EFIAPI Poll4(EFI_TCP4_PROTOCOL *This) { return PollChild(Of(This)); }
EFI_STATUS EFIAPI Poll6(EFI_TCP6_PROTOCOL *This) { return PollChild(Of(This)); }

// The entries are positional and must follow the member order of the protocol structures; only the
// TCP4 one has a place for Routes.
const EFI_TCP4_PROTOCOL kProtocol4 = {GetModeData4, Configure4, Routes, Connect4, Accept4,
                                      Transmit4,    Receive4,   Close4, Cancel4,  Poll4};
const EFI_TCP6_PROTOCOL kProtocol6 = {GetModeData6, Configure6, Connect6, Accept6, Transmit6,
                                      Receive6,     Close6,     Cancel6,  Poll6};

EFI_STATUS CreateOne(Controller *Owner, BOOLEAN Ipv6, EFI_HANDLE *ChildHandle) {
  auto *Child = static_cast<TcpChild *>(Allocate(sizeof(TcpChild)));
  if (Child == nullptr) return EFI_OUT_OF_RESOURCES;
  // Allocate returns zeroed memory, which already means unconfigured, unconnected and with empty
  // queues. The fields set here are complete before the protocol is installed and others can call
  // it.
  Child->Ipv6 = Ipv6;
  Child->Signature = Ipv6 ? kTcp6Signature : kTcp4Signature;
  if (Ipv6) {
    Child->Protocol6 = kProtocol6;
  } else {
    Child->Protocol4 = kProtocol4;
  }
  Child->Owner = Owner;
  Child->Broken = EFI_SUCCESS;
  // A null handle makes the firmware create a new one; otherwise the protocol is added to the
  // handle given. The caller's variable changes only on success.
  EFI_HANDLE Handle = *ChildHandle;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, Ipv6 ? &gEfiTcp6ProtocolGuid : &gEfiTcp4ProtocolGuid,
                                    EFI_NATIVE_INTERFACE, &Child->Protocol4);
  if (EFI_ERROR(Status)) {
    Free(Child);
    return Status;
  }
  Child->Handle = Handle;
  Child->Next = gChildren;
  gChildren = Child;
  Owner->Children++;
  *ChildHandle = Handle;
  return EFI_SUCCESS;
}

VOID Unlink(TcpChild *Child) {
  // Walks the links rather than the children, so removing the head needs no case of its own.
  for (TcpChild **At = &gChildren; *At != nullptr; At = &(*At)->Next) {
    if (*At == Child) {
      *At = Child->Next;
      return;
    }
  }
}

EFI_STATUS DestroyOne(TcpChild *Child) {
  // Comes first because it can be refused: the child is then still whole, linked and usable.
  EFI_STATUS Status = gBS->UninstallProtocolInterface(
      Child->Handle, Child->Ipv6 ? &gEfiTcp6ProtocolGuid : &gEfiTcp4ProtocolGuid,
      &Child->Protocol4);
  if (EFI_ERROR(Status)) return Status;  // still open by someone
  {
    // The inner scope ends the entry, and with it the settling that walks the list, while the
    // child is still allocated.
    StackEntry Entry;
    ResetChild(Child);
  }
  Unlink(Child);
  Child->Owner->Children--;
  Child->Signature = 0;
  Free(Child);
  return EFI_SUCCESS;
}

EFI_STATUS DestroyOf(Controller *Owner, BOOLEAN Ipv6, EFI_HANDLE ChildHandle) {
  for (TcpChild *Child = gChildren; Child != nullptr; Child = Child->Next) {
    // All three must match, since one handle can carry a TCP4 and a TCP6 child at once. The loop
    // does not go on after DestroyOne, which may have freed the child.
    if (Child->Handle == ChildHandle && Child->Owner == Owner && Child->Ipv6 == Ipv6) {
      return DestroyOne(Child);
    }
  }
  return EFI_UNSUPPORTED;  // not a child of this service
}

EFI_STATUS EFIAPI CreateChild4(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  // The member named here must be the binding the call came through, as the controller is found
  // from its address.
  return CreateOne(ControllerOf(This, &Controller::Tcp4Binding), FALSE, ChildHandle);
}
EFI_STATUS EFIAPI CreateChild6(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  return CreateOne(ControllerOf(This, &Controller::Tcp6Binding), TRUE, ChildHandle);
}
EFI_STATUS EFIAPI DestroyChild4(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  return DestroyOf(ControllerOf(This, &Controller::Tcp4Binding), FALSE, ChildHandle);
}
EFI_STATUS EFIAPI DestroyChild6(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  return DestroyOf(ControllerOf(This, &Controller::Tcp6Binding), TRUE, ChildHandle);
}

}  // namespace

VOID InitTcpBindings(Controller *Owner) {
  Owner->Tcp4Binding = {CreateChild4, DestroyChild4};
  Owner->Tcp6Binding = {CreateChild6, DestroyChild6};
}

VOID DestroyTcpChildren(Controller *Owner) {
  for (TcpChild *Child = gChildren, *Next; Child != nullptr; Child = Next) {
    // Read before DestroyOne, which frees the child and its link.
    Next = Child->Next;
    if (Child->Owner == Owner) DestroyOne(Child);
  }
}

// Runs while the stack is still marked busy, so entries made by notify functions are not Entered
// and do not settle again from within. A token they queue on a child already passed waits for the
// next settling.
VOID SettleTcp() {
  for (TcpChild *Child = gChildren; Child != nullptr; Child = Child->Next) SettleChild(Child);
}

}  // namespace net
