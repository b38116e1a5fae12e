#include "net/snp_interface.h"

#include "lwip/dhcp.h"
#include "lwip/etharp.h"
#include "lwip/ethip6.h"
#include "lwip/mld6.h"
#include "lwip/pbuf.h"
#include "net/stack.h"
#include "netif/ethernet.h"

namespace net {

namespace {

constexpr UINTN kEthernetHeader = 14;
constexpr UINTN kFramesPerDrain = 256;
constexpr UINTN kTransmitTries = 64;

UINT16 ReadBig16(const UINT8 *At) { return static_cast<UINT16>((At[0] << 8) | At[1]); }

// Takes back the buffers whose transmission the network has finished.
VOID Recycle(Interface *Member) {
  for (UINTN Round = 0; Round < kTransmitSlots; Round++) {
    VOID *Done = nullptr;
    if (EFI_ERROR(Member->Snp->GetStatus(Member->Snp, nullptr, &Done)) || Done == nullptr) return;
    for (UINTN I = 0; I < kTransmitSlots; I++) {
      if (Done == Member->TransmitBuffers[I]) Member->TransmitBusy[I] = FALSE;
    }
  }
}

err_t LinkOutput(struct netif *Netif, struct pbuf *Packet) {
  Interface *Member = static_cast<Interface *>(Netif->state);
  if (Packet->tot_len > kFrameBytes) return ERR_BUF;
  UINTN Slot = Member->NextTransmit;
  for (UINTN Try = 0; Member->TransmitBusy[Slot]; Try++) {
    if (Try == kTransmitTries) return ERR_MEM;  // the network holds every buffer
    Recycle(Member);
  }
  UINT8 *Buffer = Member->TransmitBuffers[Slot];
  const UINTN Length = pbuf_copy_partial(Packet, Buffer, Packet->tot_len, 0);
  EFI_STATUS Status = EFI_NOT_READY;
  for (UINTN Try = 0; Status == EFI_NOT_READY && Try < kTransmitTries; Try++) {
    Status = Member->Snp->Transmit(Member->Snp, 0, Length, Buffer, nullptr, nullptr, nullptr);
    if (Status == EFI_NOT_READY) Recycle(Member);
  }
  if (EFI_ERROR(Status)) return ERR_IF;
  Member->TransmitBusy[Slot] = TRUE;
  Member->NextTransmit = (Slot + 1) % kTransmitSlots;
  Recycle(Member);
  return ERR_OK;
}

// Multicast groups for IPv6 neighbour discovery, where the network can filter by them; a
// network that cannot is left as it is (it may or may not pass them).
err_t MldFilter(struct netif *Netif, const ip6_addr_t *Group, enum netif_mac_filter_action) {
  Interface *Member = static_cast<Interface *>(Netif->state);
  EFI_SIMPLE_NETWORK_MODE *Mode = Member->Snp->Mode;
  if ((Mode->ReceiveFilterMask & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) != 0) {
    Member->Snp->ReceiveFilters(Member->Snp, EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST, 0,
                                FALSE, 0, nullptr);
  }
  return ERR_OK;
}

err_t InitNetif(struct netif *Netif) {
  Interface *Member = static_cast<Interface *>(Netif->state);
  EFI_SIMPLE_NETWORK_MODE *Mode = Member->Snp->Mode;
  Netif->name[0] = 'e';
  Netif->name[1] = 'n';
  Netif->hwaddr_len = ETH_HWADDR_LEN;
  CopyBytes(Netif->hwaddr, Mode->CurrentAddress.Addr, ETH_HWADDR_LEN);
  // The largest payload, whatever the mode counts in MaxPacketSize.
  Netif->mtu = Mode->MaxPacketSize != 0 && Mode->MaxPacketSize < 1500
                   ? static_cast<u16_t>(Mode->MaxPacketSize)
                   : 1500;
  Netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_MLD6;
  Netif->output = etharp_output;
  Netif->output_ip6 = ethip6_output;
  Netif->linkoutput = LinkOutput;
  netif_set_mld_mac_filter(Netif, MldFilter);
  return ERR_OK;
}

EFI_STATUS BringUp(Interface *Member) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Member->Snp;
  EFI_STATUS Status;
  if (Snp->Mode->State == EfiSimpleNetworkStopped) {
    if (EFI_ERROR(Status = Snp->Start(Snp))) return Status;
    Member->WeStarted = TRUE;
  }
  if (Snp->Mode->State == EfiSimpleNetworkStarted) {
    if (EFI_ERROR(Status = Snp->Initialize(Snp, 0, 0))) return Status;
    Member->WeInitialized = TRUE;
  }
  // Unicast and broadcast at least; some networks refuse the call and pass both anyway.
  UINT32 Wanted = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST |
                  EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
  Wanted &= Snp->Mode->ReceiveFilterMask;
  if (Wanted != 0) Snp->ReceiveFilters(Snp, Wanted, 0, FALSE, 0, nullptr);
  return EFI_SUCCESS;
}

VOID BringDown(Interface *Member) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Member->Snp;
  if (Member->WeInitialized) Snp->Shutdown(Snp);
  if (Member->WeStarted) Snp->Stop(Snp);
}

VOID DropLargeFrame(EFI_SIMPLE_NETWORK_PROTOCOL *Snp, UINTN Length) {
  VOID *Buffer = Allocate(Length);
  if (Buffer == nullptr) return;
  Snp->Receive(Snp, nullptr, &Length, Buffer, nullptr, nullptr, nullptr);
  Free(Buffer);
}

}  // namespace

UINTN PacketLength(const UINT8 *Frame, UINTN Length) {
  if (Length < kEthernetHeader + 20) return Length;
  const UINT16 Type = ReadBig16(Frame + 12);
  UINTN Packet = Length;
  if (Type == 0x0800 && (Frame[kEthernetHeader] >> 4) == 4) {
    Packet = kEthernetHeader + ReadBig16(Frame + kEthernetHeader + 2);
  } else if (Type == 0x86DD && Length >= kEthernetHeader + 40 &&
             (Frame[kEthernetHeader] >> 4) == 6) {
    Packet = kEthernetHeader + 40 + ReadBig16(Frame + kEthernetHeader + 4);
  }
  // A header that claims more than arrived is the stack's to refuse, with what arrived.
  return Packet < Length ? Packet : Length;
}

VOID ReceiveFrames(Interface *Member) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Member->Snp;
  for (UINTN Count = 0; Count < kFramesPerDrain; Count++) {
    UINTN Length = sizeof(Member->ReceiveBuffer);
    EFI_STATUS Status =
        Snp->Receive(Snp, nullptr, &Length, Member->ReceiveBuffer, nullptr, nullptr, nullptr);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // The network keeps a frame it could not hand over and offers it again: taken into a
      // buffer of its size and dropped (no frame of ours is this large), or none behind it
      // would ever be received.
      DropLargeFrame(Snp, Length);
      Member->FramesDropped++;
      continue;
    }
    if (EFI_ERROR(Status)) return;
    Member->FramesIn++;
    Length = PacketLength(Member->ReceiveBuffer, Length);
    struct pbuf *Packet = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(Length), PBUF_POOL);
    if (Packet == nullptr) {
      Member->FramesDropped++;
      continue;
    }
    pbuf_take(Packet, Member->ReceiveBuffer, static_cast<u16_t>(Length));
    if (Member->Netif.input(Packet, &Member->Netif) != ERR_OK) pbuf_free(Packet);
  }
}

EFI_STATUS OpenInterface(EFI_SIMPLE_NETWORK_PROTOCOL *Snp, Interface **Out) {
  Interface *Member = static_cast<Interface *>(Allocate(sizeof(Interface)));
  if (Member == nullptr) return EFI_OUT_OF_RESOURCES;
  Member->Snp = Snp;
  EFI_STATUS Status = BringUp(Member);
  if (EFI_ERROR(Status)) {
    BringDown(Member);
    Free(Member);
    return Status;
  }
  if (netif_add(&Member->Netif, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4, Member, InitNetif,
                ethernet_input) == nullptr) {
    BringDown(Member);
    Free(Member);
    return EFI_DEVICE_ERROR;
  }
  if (netif_default == nullptr) netif_set_default(&Member->Netif);
  // The medium is taken as present: some networks report it absent while they pass frames.
  netif_set_up(&Member->Netif);
  netif_set_link_up(&Member->Netif);
  netif_create_ip6_linklocal_address(&Member->Netif, 1);
  netif_set_ip6_autoconfig_enabled(&Member->Netif, 1);
  AddInterface(Member);
  *Out = Member;
  return EFI_SUCCESS;
}

VOID CloseInterface(Interface *Member) {
  RemoveInterface(Member);
  dhcp_release_and_stop(&Member->Netif);
  netif_remove(&Member->Netif);
  BringDown(Member);
  Free(Member);
}

}  // namespace net
