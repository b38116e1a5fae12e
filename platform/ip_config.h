// The IPv4 and IPv6 configuration protocols: DNS server lists, and for IPv4 the interface, its
// policy and its manual settings.
#pragma once

#include "platform/base.h"

// Declares two tables of function pointers, one for IPv4 and one for IPv6, and the records that
// pass through them. Both work alike: the caller gives a data type number with an untyped buffer
// and its size, and the number alone decides which record the buffer holds. SetData takes the size
// by value, while GetData takes it by pointer so that it can report a length back. Notifications
// tie an event to one data type. The static_asserts hold every pinned offset and size to the
// 64-bit layout that separately built firmware uses.
#define EFI_IP4_CONFIG2_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x5b446ed1, 0xe30b, 0x4faa, 0x87, 0x1a, 0x36, 0x54, 0xec, 0xa3, 0x60, 0x80)
#define EFI_IP6_CONFIG_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x937fe521, 0x95ae, 0x4d1a, 0x89, 0x29, 0x48, 0xbc, 0xd9, 0x0a, 0xd3, 0x1a)

// The number picks the record in the buffer: interface info, policy and manual address have types
// below, while gateway and DNS server are lists of plain IPv4 addresses. Values count up from 0
// and are part of the binary interface, so a new entry in the middle would renumber those after
// it.
typedef enum {
  Ip4Config2DataTypeInterfaceInfo,
  Ip4Config2DataTypePolicy,
  Ip4Config2DataTypeManualAddress,
  Ip4Config2DataTypeGateway,
  Ip4Config2DataTypeDnsServer,
  Ip4Config2DataTypeMaximum
} EFI_IP4_CONFIG2_DATA_TYPE;
static_assert(Ip4Config2DataTypeDnsServer == 4);

// The fixed underlying type makes the policy exactly four bytes, because it is passed as the whole
// payload of a policy read or write.
typedef enum : UINT32 {
  Ip4Config2PolicyStatic,
  Ip4Config2PolicyDhcp,
  Ip4Config2PolicyMax
} EFI_IP4_CONFIG2_POLICY;
static_assert(sizeof(EFI_IP4_CONFIG2_POLICY) == 4);

// Three 4-byte addresses without padding, so entry N of a table starts at byte 12 * N.
typedef struct {
  EFI_IPv4_ADDRESS SubnetAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS GatewayAddress;
} EFI_IP4_ROUTE_TABLE;
static_assert(sizeof(EFI_IP4_ROUTE_TABLE) == 12);

// Counted in CHAR16 units, not bytes: 32 units fill 64 bytes, which is why IfType lies at offset
// 64.
#define EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE 32

// Followed in the caller's buffer by the route table it points to.
typedef struct {
  CHAR16 Name[EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE];
  UINT8 IfType;
  // Aligned to offset 68 after three bytes of padding. It tells how many leading bytes of
  // HwAddress count, since that field takes 32 bytes whatever the hardware.
  UINT32 HwAddressSize;
  EFI_MAC_ADDRESS HwAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 RouteTableSize;
  // Points into the same buffer, so copying only the struct leaves the pointer aimed at the old
  // buffer, which must then stay allocated. Four bytes of padding after RouteTableSize (offset
  // 112) bring it to 120.
  EFI_IP4_ROUTE_TABLE *RouteTable;
} EFI_IP4_CONFIG2_INTERFACE_INFO;
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, IfType) == 64);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddress) == 72);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, StationAddress) == 104);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTable) == 120);
static_assert(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) == 128);

typedef struct {
  EFI_IPv4_ADDRESS Address;
  EFI_IPv4_ADDRESS SubnetMask;
} EFI_IP4_CONFIG2_MANUAL_ADDRESS;
static_assert(sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) == 8);

struct EFI_IP4_CONFIG2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_SET_DATA)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                     EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                     UINTN DataSize, VOID *Data);
// DataSize goes both ways: the buffer's size in, the data's size out. With too small a buffer the
// call fails with EFI_BUFFER_TOO_SMALL and the size needed, so callers usually ask twice.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_GET_DATA)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                     EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                     UINTN *DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_REGISTER_NOTIFY)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                            EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                            EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_UNREGISTER_NOTIFY)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                              EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                              EFI_EVENT Event);

// Callers reach the functions by offset, so the order is fixed. The two notify members have the
// same signature: swapping them would still compile and pass the size check.
struct EFI_IP4_CONFIG2_PROTOCOL {
  EFI_IP4_CONFIG2_SET_DATA SetData;
  EFI_IP4_CONFIG2_GET_DATA GetData;
  EFI_IP4_CONFIG2_REGISTER_NOTIFY RegisterDataNotify;
  EFI_IP4_CONFIG2_UNREGISTER_NOTIFY UnregisterDataNotify;
};
static_assert(sizeof(EFI_IP4_CONFIG2_PROTOCOL) == 32);

// The numbers differ from the IPv4 ones: the policy is 2 here and 1 there, the DNS list 6 here and
// 4 there. The two enums must not be mixed.
typedef enum {
  Ip6ConfigDataTypeInterfaceInfo,
  Ip6ConfigDataTypeAltInterfaceId,
  Ip6ConfigDataTypePolicy,
  Ip6ConfigDataTypeDupAddrDetectTransmits,
  Ip6ConfigDataTypeManualAddress,
  Ip6ConfigDataTypeGateway,
  Ip6ConfigDataTypeDnsServer,
  Ip6ConfigDataTypeMaximum
} EFI_IP6_CONFIG_DATA_TYPE;
static_assert(Ip6ConfigDataTypeDnsServer == 6);

typedef enum : UINT32 { Ip6ConfigPolicyManual, Ip6ConfigPolicyAutomatic } EFI_IP6_CONFIG_POLICY;
static_assert(sizeof(EFI_IP6_CONFIG_POLICY) == 4);

// The 16 address bytes need no alignment, so nothing pads the end: the size is 17, and the second
// entry of a list starts at byte 17.
typedef struct {
  EFI_IPv6_ADDRESS Address;
  UINT8 PrefixLength;
} EFI_IP6_ADDRESS_INFO;
static_assert(sizeof(EFI_IP6_ADDRESS_INFO) == 17);

typedef struct {
  EFI_IPv6_ADDRESS Gateway;
  EFI_IPv6_ADDRESS Destination;
  UINT8 PrefixLength;
} EFI_IP6_ROUTE_TABLE;
static_assert(sizeof(EFI_IP6_ROUTE_TABLE) == 33);

// Followed in the caller's buffer by the address and route lists it points to.
typedef struct {
  CHAR16 Name[32];
  UINT8 IfType;
  UINT32 HwAddressSize;
  EFI_MAC_ADDRESS HwAddress;
  // Each count is followed by four bytes of padding before its pointer: 104 then 112 for
  // addresses, 120 then 128 for routes.
  UINT32 AddressInfoCount;
  EFI_IP6_ADDRESS_INFO *AddressInfo;
  UINT32 RouteCount;
  EFI_IP6_ROUTE_TABLE *RouteTable;
} EFI_IP6_CONFIG_INTERFACE_INFO;
static_assert(offsetof(EFI_IP6_CONFIG_INTERFACE_INFO, HwAddress) == 72);
static_assert(offsetof(EFI_IP6_CONFIG_INTERFACE_INFO, AddressInfoCount) == 104);
static_assert(offsetof(EFI_IP6_CONFIG_INTERFACE_INFO, AddressInfo) == 112);
static_assert(offsetof(EFI_IP6_CONFIG_INTERFACE_INFO, RouteTable) == 128);
static_assert(sizeof(EFI_IP6_CONFIG_INTERFACE_INFO) == 136);

// Not interchangeable with EFI_IP6_ADDRESS_INFO: the anycast flag sits at byte 16 and moves the
// prefix length to byte 17.
typedef struct {
  EFI_IPv6_ADDRESS Address;
  BOOLEAN IsAnycast;
  UINT8 PrefixLength;
} EFI_IP6_CONFIG_MANUAL_ADDRESS;
static_assert(sizeof(EFI_IP6_CONFIG_MANUAL_ADDRESS) == 18);

struct EFI_IP6_CONFIG_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_IP6_CONFIG_SET_DATA)(EFI_IP6_CONFIG_PROTOCOL *This,
                                                    EFI_IP6_CONFIG_DATA_TYPE DataType,
                                                    UINTN DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_IP6_CONFIG_GET_DATA)(EFI_IP6_CONFIG_PROTOCOL *This,
                                                    EFI_IP6_CONFIG_DATA_TYPE DataType,
                                                    UINTN *DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_IP6_CONFIG_REGISTER_NOTIFY)(EFI_IP6_CONFIG_PROTOCOL *This,
                                                           EFI_IP6_CONFIG_DATA_TYPE DataType,
                                                           EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_IP6_CONFIG_UNREGISTER_NOTIFY)(EFI_IP6_CONFIG_PROTOCOL *This,
                                                             EFI_IP6_CONFIG_DATA_TYPE DataType,
                                                             EFI_EVENT Event);

struct EFI_IP6_CONFIG_PROTOCOL {
  EFI_IP6_CONFIG_SET_DATA SetData;
  EFI_IP6_CONFIG_GET_DATA GetData;
  EFI_IP6_CONFIG_REGISTER_NOTIFY RegisterDataNotify;
  EFI_IP6_CONFIG_UNREGISTER_NOTIFY UnregisterDataNotify;
};
static_assert(sizeof(EFI_IP6_CONFIG_PROTOCOL) == 32);
