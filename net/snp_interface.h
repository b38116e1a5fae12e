// An lwIP network interface over EFI_SIMPLE_NETWORK_PROTOCOL: frames out through Transmit,
// frames in by polling Receive (the firmware may not interrupt), DHCP and IPv6 autoconfiguration
// started on it.
#pragma once

#include "lwip/netif.h"
#include "net/net.h"
#include "platform/snp.h"

namespace net {

constexpr UINTN kFrameBytes = 1536;
constexpr UINTN kTransmitSlots = 8;

struct Interface {
  Interface *Next;  // in the stack's list
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp;
  struct netif Netif;
  BOOLEAN WeStarted;      // the network was stopped before and is stopped again at the end
  BOOLEAN WeInitialized;  // likewise for its initialization
  UINT64 FramesIn;
  UINT64 FramesDropped;
  UINT8 ReceiveBuffer[kFrameBytes];
  // Transmit buffers are the firmware's until GetStatus hands them back.
  UINT8 TransmitBuffers[kTransmitSlots][kFrameBytes];
  BOOLEAN TransmitBusy[kTransmitSlots];
  UINTN NextTransmit;
};

// Brings the network up and adds it to the stack (inside a StackEntry); *Out is the caller's to
// close with CloseInterface.
EFI_STATUS OpenInterface(EFI_SIMPLE_NETWORK_PROTOCOL *Snp, Interface **Out);
VOID CloseInterface(Interface *Member);

// Hands every frame the network has to the stack.
VOID ReceiveFrames(Interface *Member);

// The length of the packet inside a received frame: the IP header's own length where it has
// one, since some networks count the frame check sequence in the frame's length.
UINTN PacketLength(const UINT8 *Frame, UINTN Length);

}  // namespace net
