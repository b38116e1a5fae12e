// The TCP4 and TCP6 protocols and their service bindings.
#pragma once

#include "platform/base.h"
#include "platform/service_binding.h"

// Declares the firmware's TCP interfaces for IPv4 and IPv6. A service binding creates a child that
// carries the protocol; the child is configured with addresses and options, connected, used to
// transmit and receive, and closed. The slow operations take a token and return early, and the
// result arrives later through the token's event and status. Tokens, fragments and options are one
// set of types for both families, while access points, configurations and protocol tables differ.
// The assertions hold each layout to what the firmware expects.
#define EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x00720665, 0x67eb, 0x4a99, 0xba, 0xf7, 0xd3, 0xc3, 0x3a, 0x1c, 0x7c, 0xc9)
#define EFI_TCP4_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x65530bc7, 0xa359, 0x410f, 0xb0, 0x10, 0x5a, 0xad, 0xc7, 0xec, 0x2b, 0x62)
#define EFI_TCP6_SERVICE_BINDING_PROTOCOL_GUID \
  EFI_GUID_VALUE(0xec20eb79, 0x6c1a, 0x4664, 0x9a, 0x0d, 0xd2, 0xe4, 0xcc, 0x16, 0xd6, 0x64)
#define EFI_TCP6_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x46e44855, 0xbd60, 0x4ab7, 0xab, 0x0d, 0xa6, 0x79, 0xb9, 0x44, 0x7d, 0x77)

// Mode records of the layers below TCP; the driver never asks for them.
struct EFI_IP4_MODE_DATA;
struct EFI_IP6_MODE_DATA;
struct EFI_MANAGED_NETWORK_CONFIG_DATA;
struct EFI_SIMPLE_NETWORK_MODE;

// Shared by both families.
typedef struct {
  // Signalled when the operation finishes. The token and the buffers it refers to must stay in
  // place until then.
  EFI_EVENT Event;
  // Holds the operation's result only once Event has been signalled; the member's own return value
  // tells just whether the request was accepted.
  EFI_STATUS Status;
} EFI_TCP4_COMPLETION_TOKEN;
// An alias, not a copy, so one routine can handle the tokens of both families without a cast.
typedef EFI_TCP4_COMPLETION_TOKEN EFI_TCP6_COMPLETION_TOKEN;
static_assert(sizeof(EFI_TCP4_COMPLETION_TOKEN) == 16);

typedef struct {
  // Followed by 4 bytes of padding, as the pointer after it starts at 8.
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
} EFI_TCP4_FRAGMENT_DATA;
typedef EFI_TCP4_FRAGMENT_DATA EFI_TCP6_FRAGMENT_DATA;
static_assert(sizeof(EFI_TCP4_FRAGMENT_DATA) == 16);

typedef struct {
  BOOLEAN UrgentFlag;
  // On entry the total room in the fragments, on completion the number of bytes received, which
  // may be less.
  UINT32 DataLength;
  UINT32 FragmentCount;
  // Declared with one element but used as the start of a longer array. FragmentCount elements need
  // 16 + 16 * FragmentCount bytes: 32 for one, 64 for three.
  EFI_TCP4_FRAGMENT_DATA FragmentTable[1];
} EFI_TCP4_RECEIVE_DATA;
typedef EFI_TCP4_RECEIVE_DATA EFI_TCP6_RECEIVE_DATA;
static_assert(offsetof(EFI_TCP4_RECEIVE_DATA, DataLength) == 4);
static_assert(offsetof(EFI_TCP4_RECEIVE_DATA, FragmentTable) == 16);
static_assert(sizeof(EFI_TCP4_RECEIVE_DATA) == 32);

typedef struct {
  // Asks for the data to be sent without waiting for more to fill a segment.
  BOOLEAN Push;
  BOOLEAN Urgent;
  // Must equal the sum of the fragment lengths.
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_TCP4_FRAGMENT_DATA FragmentTable[1];
} EFI_TCP4_TRANSMIT_DATA;
typedef EFI_TCP4_TRANSMIT_DATA EFI_TCP6_TRANSMIT_DATA;
// The two flags take bytes 0 and 1, so DataLength is at 4 here just as in the receive record,
// which has only one flag.
static_assert(offsetof(EFI_TCP4_TRANSMIT_DATA, DataLength) == 4);
static_assert(offsetof(EFI_TCP4_TRANSMIT_DATA, FragmentTable) == 16);
static_assert(sizeof(EFI_TCP4_TRANSMIT_DATA) == 32);

typedef struct {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
} EFI_TCP4_CONNECTION_TOKEN;
typedef EFI_TCP4_CONNECTION_TOKEN EFI_TCP6_CONNECTION_TOKEN;
static_assert(sizeof(EFI_TCP4_CONNECTION_TOKEN) == 16);

typedef struct {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
  // Filled in when a connection is accepted: the handle of a new child, separate from the
  // listening one, which the caller must later destroy.
  EFI_HANDLE NewChildHandle;
} EFI_TCP4_LISTEN_TOKEN;
typedef EFI_TCP4_LISTEN_TOKEN EFI_TCP6_LISTEN_TOKEN;
static_assert(sizeof(EFI_TCP4_LISTEN_TOKEN) == 24);

typedef struct {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
  // Receive reads RxData and Transmit reads TxData. Nothing in the token says which is set, so it
  // has to suit the member it is passed to.
  union {
    EFI_TCP4_RECEIVE_DATA *RxData;
    EFI_TCP4_TRANSMIT_DATA *TxData;
  } Packet;
} EFI_TCP4_IO_TOKEN;
typedef EFI_TCP4_IO_TOKEN EFI_TCP6_IO_TOKEN;
static_assert(sizeof(EFI_TCP4_IO_TOKEN) == 24);

typedef struct {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
  // True resets the connection at once; false closes it in the orderly way.
  BOOLEAN AbortOnClose;
} EFI_TCP4_CLOSE_TOKEN;
typedef EFI_TCP4_CLOSE_TOKEN EFI_TCP6_CLOSE_TOKEN;
static_assert(sizeof(EFI_TCP4_CLOSE_TOKEN) == 24);

// Ten 4-byte numbers fill bytes 0 to 39 and five flags 40 to 44; the size is then rounded up to
// 48.
typedef struct {
  UINT32 ReceiveBufferSize;
  UINT32 SendBufferSize;
  UINT32 MaxSynBackLog;
  UINT32 ConnectionTimeout;
  UINT32 DataRetries;
  UINT32 FinTimeout;
  UINT32 TimeWaitTimeout;
  UINT32 KeepAliveProbes;
  UINT32 KeepAliveTime;
  UINT32 KeepAliveInterval;
  BOOLEAN EnableNagle;
  BOOLEAN EnableTimeStamp;
  BOOLEAN EnableWindowScaling;
  BOOLEAN EnableSelectiveAck;
  BOOLEAN EnablePathMtuDiscovery;
} EFI_TCP4_OPTION;
typedef EFI_TCP4_OPTION EFI_TCP6_OPTION;
static_assert(offsetof(EFI_TCP4_OPTION, EnableNagle) == 40);
static_assert(sizeof(EFI_TCP4_OPTION) == 48);

// TCP4.
typedef struct {
  // When true, the address and mask come from the interface's default configuration and the next
  // two fields are ignored.
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  // 0 lets the driver choose a free local port.
  UINT16 StationPort;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  // True for an instance that will call Connect, false for one that listens and calls Accept.
  BOOLEAN ActiveFlag;
} EFI_TCP4_ACCESS_POINT;
// The addresses are aligned to single bytes: flag at 0, address at 1, mask at 5, ending at 9, so
// the port lands at 10. With 4-byte alignment it would be at 12 and this check would fail.
static_assert(offsetof(EFI_TCP4_ACCESS_POINT, StationPort) == 10);
static_assert(offsetof(EFI_TCP4_ACCESS_POINT, RemoteAddress) == 12);
static_assert(offsetof(EFI_TCP4_ACCESS_POINT, RemotePort) == 16);
static_assert(sizeof(EFI_TCP4_ACCESS_POINT) == 20);

typedef struct {
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  EFI_TCP4_ACCESS_POINT AccessPoint;
  // May be null, which selects the driver's default options.
  EFI_TCP4_OPTION *ControlOption;
} EFI_TCP4_CONFIG_DATA;
// The access point follows the two leading bytes directly and ends at 2 + 20 = 22; the pointer is
// then aligned to 24.
static_assert(offsetof(EFI_TCP4_CONFIG_DATA, AccessPoint) == 2);
static_assert(offsetof(EFI_TCP4_CONFIG_DATA, ControlOption) == 24);
static_assert(sizeof(EFI_TCP4_CONFIG_DATA) == 32);

// The underlying type is fixed so that the firmware, which writes the state through a pointer,
// stores exactly 4 bytes.
typedef enum : UINT32 {
  Tcp4StateClosed = 0,
  Tcp4StateListen = 1,
  Tcp4StateSynSent = 2,
  Tcp4StateSynReceived = 3,
  Tcp4StateEstablished = 4,
  Tcp4StateFinWait1 = 5,
  Tcp4StateFinWait2 = 6,
  Tcp4StateClosing = 7,
  Tcp4StateTimeWait = 8,
  Tcp4StateCloseWait = 9,
  Tcp4StateLastAck = 10
} EFI_TCP4_CONNECTION_STATE;
static_assert(sizeof(EFI_TCP4_CONNECTION_STATE) == 4);

struct EFI_TCP4_PROTOCOL;

// Each output pointer may be null when that part is not wanted.
typedef EFI_STATUS(EFIAPI *EFI_TCP4_GET_MODE_DATA)(EFI_TCP4_PROTOCOL *This,
                                                   EFI_TCP4_CONNECTION_STATE *Tcp4State,
                                                   EFI_TCP4_CONFIG_DATA *Tcp4ConfigData,
                                                   EFI_IP4_MODE_DATA *Ip4ModeData,
                                                   EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                                   EFI_SIMPLE_NETWORK_MODE *SnpModeData);
// A null TcpConfigData resets the instance, dropping its connection and settings.
typedef EFI_STATUS(EFIAPI *EFI_TCP4_CONFIGURE)(EFI_TCP4_PROTOCOL *This,
                                               EFI_TCP4_CONFIG_DATA *TcpConfigData);
typedef EFI_STATUS(EFIAPI *EFI_TCP4_ROUTES)(EFI_TCP4_PROTOCOL *This, BOOLEAN DeleteRoute,
                                            EFI_IPv4_ADDRESS *SubnetAddress,
                                            EFI_IPv4_ADDRESS *SubnetMask,
                                            EFI_IPv4_ADDRESS *GatewayAddress);
typedef EFI_STATUS(EFIAPI *EFI_TCP4_CONNECT)(EFI_TCP4_PROTOCOL *This,
                                             EFI_TCP4_CONNECTION_TOKEN *ConnectionToken);
typedef EFI_STATUS(EFIAPI *EFI_TCP4_ACCEPT)(EFI_TCP4_PROTOCOL *This,
                                            EFI_TCP4_LISTEN_TOKEN *ListenToken);
typedef EFI_STATUS(EFIAPI *EFI_TCP4_TRANSMIT)(EFI_TCP4_PROTOCOL *This, EFI_TCP4_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_TCP4_RECEIVE)(EFI_TCP4_PROTOCOL *This, EFI_TCP4_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_TCP4_CLOSE)(EFI_TCP4_PROTOCOL *This,
                                           EFI_TCP4_CLOSE_TOKEN *CloseToken);
// A null token cancels all pending requests. A cancelled one still completes, with EFI_ABORTED and
// its event signalled.
typedef EFI_STATUS(EFIAPI *EFI_TCP4_CANCEL)(EFI_TCP4_PROTOCOL *This,
                                            EFI_TCP4_COMPLETION_TOKEN *Token);
// Lets the driver process packets now, which helps a caller that waits in a loop.
typedef EFI_STATUS(EFIAPI *EFI_TCP4_POLL)(EFI_TCP4_PROTOCOL *This);

struct EFI_TCP4_PROTOCOL {
  EFI_TCP4_GET_MODE_DATA GetModeData;
  EFI_TCP4_CONFIGURE Configure;
  EFI_TCP4_ROUTES Routes;
  EFI_TCP4_CONNECT Connect;
  EFI_TCP4_ACCEPT Accept;
  EFI_TCP4_TRANSMIT Transmit;
  EFI_TCP4_RECEIVE Receive;
  EFI_TCP4_CLOSE Close;
  EFI_TCP4_CANCEL Cancel;
  EFI_TCP4_POLL Poll;
};
static_assert(sizeof(EFI_TCP4_PROTOCOL) == 80);

// TCP6.
typedef struct {
  EFI_IPv6_ADDRESS StationAddress;
  UINT16 StationPort;
  EFI_IPv6_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  BOOLEAN ActiveFlag;
} EFI_TCP6_ACCESS_POINT;
// With no padding the fields fall at 0, 16, 18, 34 and 36, and the 37 bytes are rounded up to 38.
static_assert(offsetof(EFI_TCP6_ACCESS_POINT, RemoteAddress) == 18);
static_assert(offsetof(EFI_TCP6_ACCESS_POINT, RemotePort) == 34);
static_assert(sizeof(EFI_TCP6_ACCESS_POINT) == 38);

typedef struct {
  UINT8 TrafficClass;
  UINT8 HopLimit;
  EFI_TCP6_ACCESS_POINT AccessPoint;
  EFI_TCP6_OPTION *ControlOption;
} EFI_TCP6_CONFIG_DATA;
// 2 + 38 = 40 is already a multiple of 8, so the pointer follows without padding.
static_assert(offsetof(EFI_TCP6_CONFIG_DATA, ControlOption) == 40);
static_assert(sizeof(EFI_TCP6_CONFIG_DATA) == 48);

// The numbers match the TCP4 states, but the type is separate, so comparing across families needs
// care.
typedef enum : UINT32 {
  Tcp6StateClosed = 0,
  Tcp6StateListen = 1,
  Tcp6StateSynSent = 2,
  Tcp6StateSynReceived = 3,
  Tcp6StateEstablished = 4,
  Tcp6StateFinWait1 = 5,
  Tcp6StateFinWait2 = 6,
  Tcp6StateClosing = 7,
  Tcp6StateTimeWait = 8,
  Tcp6StateCloseWait = 9,
  Tcp6StateLastAck = 10
} EFI_TCP6_CONNECTION_STATE;
static_assert(sizeof(EFI_TCP6_CONNECTION_STATE) == 4);

struct EFI_TCP6_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_TCP6_GET_MODE_DATA)(EFI_TCP6_PROTOCOL *This,
                                                   EFI_TCP6_CONNECTION_STATE *Tcp6State,
                                                   EFI_TCP6_CONFIG_DATA *Tcp6ConfigData,
                                                   EFI_IP6_MODE_DATA *Ip6ModeData,
                                                   EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                                   EFI_SIMPLE_NETWORK_MODE *SnpModeData);
typedef EFI_STATUS(EFIAPI *EFI_TCP6_CONFIGURE)(EFI_TCP6_PROTOCOL *This,
                                               EFI_TCP6_CONFIG_DATA *Tcp6ConfigData);
typedef EFI_STATUS(EFIAPI *EFI_TCP6_CONNECT)(EFI_TCP6_PROTOCOL *This,
                                             EFI_TCP6_CONNECTION_TOKEN *ConnectionToken);
typedef EFI_STATUS(EFIAPI *EFI_TCP6_ACCEPT)(EFI_TCP6_PROTOCOL *This,
                                            EFI_TCP6_LISTEN_TOKEN *ListenToken);
typedef EFI_STATUS(EFIAPI *EFI_TCP6_TRANSMIT)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_TCP6_RECEIVE)(EFI_TCP6_PROTOCOL *This, EFI_TCP6_IO_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_TCP6_CLOSE)(EFI_TCP6_PROTOCOL *This,
                                           EFI_TCP6_CLOSE_TOKEN *CloseToken);
typedef EFI_STATUS(EFIAPI *EFI_TCP6_CANCEL)(EFI_TCP6_PROTOCOL *This,
                                            EFI_TCP6_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_TCP6_POLL)(EFI_TCP6_PROTOCOL *This);

// There is no Routes member, so everything from Connect on is one slot earlier than in TCP4.
// Calling through the TCP4 type would turn Connect, slot 3 there, into Accept.
struct EFI_TCP6_PROTOCOL {
  EFI_TCP6_GET_MODE_DATA GetModeData;
  EFI_TCP6_CONFIGURE Configure;
  EFI_TCP6_CONNECT Connect;
  EFI_TCP6_ACCEPT Accept;
  EFI_TCP6_TRANSMIT Transmit;
  EFI_TCP6_RECEIVE Receive;
  EFI_TCP6_CLOSE Close;
  EFI_TCP6_CANCEL Cancel;
  EFI_TCP6_POLL Poll;
};
// 9 pointers of 8 bytes, one fewer than the 80 bytes of TCP4.
static_assert(sizeof(EFI_TCP6_PROTOCOL) == 72);
