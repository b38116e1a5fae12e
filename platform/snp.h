// The simple network protocol: raw frames on a network interface, the only network service
// some firmware gives (QuilvaneNet builds the rest on it).
#pragma once

#include "platform/base.h"

// Describes one network interface as a table of calls and a Mode record that shows its current
// state. Start and then Initialize must succeed before frames can move; Shutdown and Stop undo
// them in reverse order. A frame handed to Transmit stays in use until GetStatus gives its buffer
// back, and arriving frames are fetched one at a time with Receive. The asserts pin both
// structures to the 64-bit layout shared with the firmware.
#define EFI_SIMPLE_NETWORK_PROTOCOL_GUID \
  EFI_GUID_VALUE(0xa19832b9, 0xac25, 0x11d3, 0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
// Being inline, this is one object across all sources that include the header, with an address to
// pass where a call wants a pointer to a GUID.
inline EFI_GUID gEfiSimpleNetworkProtocolGuid = EFI_SIMPLE_NETWORK_PROTOCOL_GUID;

#define EFI_SIMPLE_NETWORK_PROTOCOL_REVISION 0x00010000u

// Mode.State holds one of these values but is declared as a plain UINT32. Frames can be sent and
// received only in the Initialized state.
typedef enum : UINT32 {
  EfiSimpleNetworkStopped,
  EfiSimpleNetworkStarted,
  EfiSimpleNetworkInitialized,
  EfiSimpleNetworkMaxState
} EFI_SIMPLE_NETWORK_STATE;

// Single bits, to be combined with OR: unicast and broadcast together are 0x01 | 0x04 = 0x05.
#define EFI_SIMPLE_NETWORK_RECEIVE_UNICAST 0x01u
#define EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST 0x02u
#define EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST 0x04u
#define EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS 0x08u
#define EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST 0x10u

// Sets the length of the MCastFilter array and so the place of all that follows it: 16 addresses
// of 32 bytes are 512 bytes, from offset 40 to 552.
#define MAX_MCAST_FILTER_CNT 16

// Ten UINT32 fields fill the first 40 bytes, and 19 addresses of 32 bytes (16 filters and three
// more) reach 648. Five single bytes end at 653, padded to 656.
struct EFI_SIMPLE_NETWORK_MODE {
  UINT32 State;
  UINT32 HwAddressSize;
  UINT32 MediaHeaderSize;
  UINT32 MaxPacketSize;
  UINT32 NvRamSize;
  UINT32 NvRamAccessSize;
  // The filter bits the interface supports; ReceiveFilterSetting holds those now switched on.
  UINT32 ReceiveFilterMask;
  UINT32 ReceiveFilterSetting;
  UINT32 MaxMCastFilterCount;
  UINT32 MCastFilterCount;
  EFI_MAC_ADDRESS MCastFilter[MAX_MCAST_FILTER_CNT];
  EFI_MAC_ADDRESS CurrentAddress;
  EFI_MAC_ADDRESS BroadcastAddress;
  EFI_MAC_ADDRESS PermanentAddress;
  UINT8 IfType;
  BOOLEAN MacAddressChangeable;
  BOOLEAN MultipleTxSupported;
  BOOLEAN MediaPresentSupported;
  // Tells something only when MediaPresentSupported is TRUE; otherwise the link state is unknown.
  BOOLEAN MediaPresent;
};
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, MCastFilter) == 40);
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, CurrentAddress) == 552);
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, IfType) == 648);
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, MediaPresent) == 652);
static_assert(sizeof(EFI_SIMPLE_NETWORK_MODE) == 656);

struct EFI_SIMPLE_NETWORK_PROTOCOL;
typedef EFI_SIMPLE_NETWORK_PROTOCOL EFI_SNP;

typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_START)(EFI_SNP *This);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_STOP)(EFI_SNP *This);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_INITIALIZE)(EFI_SNP *This, UINTN ExtraRxBufferSize,
                                                          UINTN ExtraTxBufferSize);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_RESET)(EFI_SNP *This, BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_SHUTDOWN)(EFI_SNP *This);
// Enable and Disable are both bit masks, and Disable wins for a bit in both: enabling 0x05 while
// disabling 0x04 leaves 0x01 on.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_RECEIVE_FILTERS)(EFI_SNP *This, UINT32 Enable,
                                                               UINT32 Disable,
                                                               BOOLEAN ResetMCastFilter,
                                                               UINTN MCastFilterCnt,
                                                               EFI_MAC_ADDRESS *MCastFilter);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_STATION_ADDRESS)(EFI_SNP *This, BOOLEAN Reset,
                                                               EFI_MAC_ADDRESS *New);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_STATISTICS)(EFI_SNP *This, BOOLEAN Reset,
                                                          UINTN *StatisticsSize,
                                                          VOID *StatisticsTable);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_MCAST_IP_TO_MAC)(EFI_SNP *This, BOOLEAN IPv6,
                                                               EFI_IP_ADDRESS *IP,
                                                               EFI_MAC_ADDRESS *MAC);
// ReadWrite is TRUE for a read and FALSE for a write.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_NVDATA)(EFI_SNP *This, BOOLEAN ReadWrite,
                                                      UINTN Offset, UINTN BufferSize, VOID *Buffer);
// TxBuf returns one transmitted buffer that the caller may use again, or null when there is none,
// so several buffers take several calls.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_GET_STATUS)(EFI_SNP *This, UINT32 *InterruptStatus,
                                                          VOID **TxBuf);
// Only queues the frame: Buffer must stay unchanged until GetStatus returns it. A HeaderSize of 0
// means the caller has already built the media header; otherwise it must equal Mode's
// MediaHeaderSize, and DestAddr and Protocol are needed to fill the header in.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_TRANSMIT)(EFI_SNP *This, UINTN HeaderSize,
                                                        UINTN BufferSize, VOID *Buffer,
                                                        EFI_MAC_ADDRESS *SrcAddr,
                                                        EFI_MAC_ADDRESS *DestAddr,
                                                        UINT16 *Protocol);
// BufferSize is the room on entry and the frame's length on return. With no frame waiting the call
// returns EFI_NOT_READY at once, which is normal when polling.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_RECEIVE)(EFI_SNP *This, UINTN *HeaderSize,
                                                       UINTN *BufferSize, VOID *Buffer,
                                                       EFI_MAC_ADDRESS *SrcAddr,
                                                       EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol);

// After the 8-byte revision come 13 function pointers, so WaitForPacket lies at 8 + 13 * 8 = 112
// and Mode at 120.
struct EFI_SIMPLE_NETWORK_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_NETWORK_START Start;
  EFI_SIMPLE_NETWORK_STOP Stop;
  EFI_SIMPLE_NETWORK_INITIALIZE Initialize;
  EFI_SIMPLE_NETWORK_RESET Reset;
  EFI_SIMPLE_NETWORK_SHUTDOWN Shutdown;
  EFI_SIMPLE_NETWORK_RECEIVE_FILTERS ReceiveFilters;
  EFI_SIMPLE_NETWORK_STATION_ADDRESS StationAddress;
  EFI_SIMPLE_NETWORK_STATISTICS Statistics;
  EFI_SIMPLE_NETWORK_MCAST_IP_TO_MAC MCastIpToMac;
  EFI_SIMPLE_NETWORK_NVDATA NvData;
  EFI_SIMPLE_NETWORK_GET_STATUS GetStatus;
  EFI_SIMPLE_NETWORK_TRANSMIT Transmit;
  EFI_SIMPLE_NETWORK_RECEIVE Receive;
  EFI_EVENT WaitForPacket;
  // Belongs to the driver, which updates it as calls change the state; callers only read it.
  EFI_SIMPLE_NETWORK_MODE *Mode;
};
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Start) == 8);
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, ReceiveFilters) == 48);
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, GetStatus) == 88);
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Transmit) == 96);
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Receive) == 104);
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, WaitForPacket) == 112);
static_assert(sizeof(EFI_SIMPLE_NETWORK_PROTOCOL) == 128);
