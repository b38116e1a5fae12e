// The DNS4 and DNS6 protocols and their service bindings.
#pragma once

#include "platform/base.h"
#include "platform/service_binding.h"

// The service binding GUID finds the object that creates children, and the protocol GUID below
// finds the DNS instance on such a child. The two interfaces differ, so swapping the GUIDs would
// call through the wrong structure.
#define EFI_DNS4_SERVICE_BINDING_PROTOCOL_GUID \
  EFI_GUID_VALUE(0xb625b186, 0xe063, 0x44f7, 0x89, 0x05, 0x6a, 0x74, 0xdc, 0x6f, 0x52, 0xb4)
#define EFI_DNS4_PROTOCOL_GUID \
  EFI_GUID_VALUE(0xae3d28cc, 0xe05b, 0x4fa1, 0xa0, 0x11, 0x7e, 0xb5, 0x5a, 0x3f, 0x14, 0x01)
#define EFI_DNS6_SERVICE_BINDING_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x7f1647c8, 0xb76e, 0x44b2, 0xa5, 0x65, 0xf7, 0x0f, 0xf1, 0x9c, 0xd1, 0x9e)
#define EFI_DNS6_PROTOCOL_GUID \
  EFI_GUID_VALUE(0xca37bc1f, 0xa327, 0x4ae9, 0x82, 0x8a, 0x8c, 0x40, 0xd8, 0x50, 0x6a, 0x17)

// Six bytes of padding follow DataLength, which puts RData at 24.
typedef struct {
  CHAR8 *QName;
  UINT16 QType;
  UINT16 QClass;
  UINT32 TTL;
  UINT16 DataLength;
  CHAR8 *RData;
} DNS_RESOURCE_RECORD;
static_assert(offsetof(DNS_RESOURCE_RECORD, TTL) == 12);
static_assert(offsetof(DNS_RESOURCE_RECORD, RData) == 24);
static_assert(sizeof(DNS_RESOURCE_RECORD) == 32);

typedef struct {
  UINTN RRCount;
  DNS_RESOURCE_RECORD *RRList;
} DNS_GENERAL_LOOKUP_DATA;
static_assert(sizeof(DNS_GENERAL_LOOKUP_DATA) == 16);

// DNS4.
typedef struct {
  // The count is a UINTN here but a UINT32 in EFI_DNS4_MODE_DATA and in the DNS6 structures, and
  // it precedes its list.
  UINTN DnsServerListCount;
  EFI_IPv4_ADDRESS *DnsServerList;
  BOOLEAN UseDefaultSetting;
  BOOLEAN EnableDnsCache;
  // An IP protocol number, such as 17 for UDP.
  UINT8 Protocol;
  // Follows three single bytes directly at offset 19, since the address type is byte-aligned.
  // SubnetMask then ends at 27, and one byte of padding brings LocalPort to 28.
  EFI_IPv4_ADDRESS StationIp;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 LocalPort;
  UINT32 RetryCount;
  UINT32 RetryInterval;
} EFI_DNS4_CONFIG_DATA;
static_assert(offsetof(EFI_DNS4_CONFIG_DATA, UseDefaultSetting) == 16);
static_assert(offsetof(EFI_DNS4_CONFIG_DATA, StationIp) == 19);
static_assert(offsetof(EFI_DNS4_CONFIG_DATA, LocalPort) == 28);
static_assert(offsetof(EFI_DNS4_CONFIG_DATA, RetryCount) == 32);
static_assert(sizeof(EFI_DNS4_CONFIG_DATA) == 40);

typedef struct {
  CHAR16 *HostName;
  EFI_IPv4_ADDRESS *IpAddress;
  UINT32 Timeout;
} EFI_DNS4_CACHE_ENTRY;
static_assert(offsetof(EFI_DNS4_CACHE_ENTRY, Timeout) == 16);
static_assert(sizeof(EFI_DNS4_CACHE_ENTRY) == 24);

// The configuration is embedded by value and takes the first 40 bytes. Each UINT32 count is
// followed by 4 bytes of padding before its list pointer, hence lists at 48 and 64.
typedef struct {
  EFI_DNS4_CONFIG_DATA DnsConfigData;
  UINT32 DnsServerCount;
  EFI_IPv4_ADDRESS *DnsServerList;
  UINT32 DnsCacheCount;
  EFI_DNS4_CACHE_ENTRY *DnsCacheList;
} EFI_DNS4_MODE_DATA;
static_assert(offsetof(EFI_DNS4_MODE_DATA, DnsServerList) == 48);
static_assert(sizeof(EFI_DNS4_MODE_DATA) == 72);

// A name-to-address answer holds the addresses only: the caller knows the name it asked for.
typedef struct {
  UINT32 IpCount;
  EFI_IPv4_ADDRESS *IpList;
} DNS_HOST_TO_ADDR_DATA;
static_assert(offsetof(DNS_HOST_TO_ADDR_DATA, IpList) == 8);
static_assert(sizeof(DNS_HOST_TO_ADDR_DATA) == 16);

typedef struct {
  CHAR16 *HostName;
} DNS_ADDR_TO_HOST_DATA;
static_assert(sizeof(DNS_ADDR_TO_HOST_DATA) == 8);

// A request finishes after the call that started it has returned, and its outcome is written here.
// The token must therefore stay in place until Event is signalled or the request is cancelled,
// which rules out a local variable of a function that returns earlier.
typedef struct {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINT32 RetryCount;
  UINT32 RetryInterval;
  // No tag says which member is valid; it follows from the call that used the token: H2AData for
  // HostNameToIp, A2HData for IpToHostName, GLookupData for GeneralLookUp. Read it only after
  // Status shows success.
  union {
    DNS_HOST_TO_ADDR_DATA *H2AData;
    DNS_ADDR_TO_HOST_DATA *A2HData;
    DNS_GENERAL_LOOKUP_DATA *GLookupData;
  } RspData;
} EFI_DNS4_COMPLETION_TOKEN;
static_assert(offsetof(EFI_DNS4_COMPLETION_TOKEN, RspData) == 24);
static_assert(sizeof(EFI_DNS4_COMPLETION_TOKEN) == 32);

// The function types below take a pointer to the structure, while the structure is built from
// those types, so its name has to be declared first.
struct EFI_DNS4_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_DNS4_GET_MODE_DATA)(EFI_DNS4_PROTOCOL *This,
                                                   EFI_DNS4_MODE_DATA *DnsModeData);
typedef EFI_STATUS(EFIAPI *EFI_DNS4_CONFIGURE)(EFI_DNS4_PROTOCOL *This,
                                               EFI_DNS4_CONFIG_DATA *DnsConfigData);
// The name is 16-bit text, whereas GetHostFromUrl yields 8-bit characters, so a host taken from a
// URL must be widened before this call.
typedef EFI_STATUS(EFIAPI *EFI_DNS4_HOST_NAME_TO_IP)(EFI_DNS4_PROTOCOL *This, CHAR16 *HostName,
                                                     EFI_DNS4_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_DNS4_IP_TO_HOST_NAME)(EFI_DNS4_PROTOCOL *This,
                                                     EFI_IPv4_ADDRESS IpAddress,
                                                     EFI_DNS4_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_DNS4_GENERAL_LOOKUP)(EFI_DNS4_PROTOCOL *This, CHAR8 *QName,
                                                    UINT16 QType, UINT16 QClass,
                                                    EFI_DNS4_COMPLETION_TOKEN *Token);
// The entry is passed by value, but the copy is shallow: HostName and IpAddress still point to the
// caller's memory.
typedef EFI_STATUS(EFIAPI *EFI_DNS4_UPDATE_DNS_CACHE)(EFI_DNS4_PROTOCOL *This, BOOLEAN DeleteFlag,
                                                      BOOLEAN Override,
                                                      EFI_DNS4_CACHE_ENTRY DnsCacheEntry);
// Lets a waiting caller drive the network forward instead of depending on the driver's own timer
// alone.
typedef EFI_STATUS(EFIAPI *EFI_DNS4_POLL)(EFI_DNS4_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_DNS4_CANCEL)(EFI_DNS4_PROTOCOL *This,
                                            EFI_DNS4_COMPLETION_TOKEN *Token);

// The eight slots are found by position, so their order must match the firmware's and nothing may
// be inserted.
struct EFI_DNS4_PROTOCOL {
  EFI_DNS4_GET_MODE_DATA GetModeData;
  EFI_DNS4_CONFIGURE Configure;
  EFI_DNS4_HOST_NAME_TO_IP HostNameToIp;
  EFI_DNS4_IP_TO_HOST_NAME IpToHostName;
  EFI_DNS4_GENERAL_LOOKUP GeneralLookUp;
  EFI_DNS4_UPDATE_DNS_CACHE UpdateDnsCache;
  EFI_DNS4_POLL Poll;
  EFI_DNS4_CANCEL Cancel;
};
static_assert(sizeof(EFI_DNS4_PROTOCOL) == 64);

// DNS6.
typedef struct {
  // Not the DNS4 layout with wider addresses: there are no default-setting flag and subnet mask,
  // and the server count is a UINT32 placed after the port. The two structures are 40 bytes each,
  // so a size check would not notice one used for the other.
  BOOLEAN EnableDnsCache;
  UINT8 Protocol;
  // Byte-aligned, so it takes offsets 2 to 17 and LocalPort follows at 18 without padding.
  EFI_IPv6_ADDRESS StationIp;
  UINT16 LocalPort;
  UINT32 DnsServerCount;
  EFI_IPv6_ADDRESS *DnsServerList;
  UINT32 RetryCount;
  UINT32 RetryInterval;
} EFI_DNS6_CONFIG_DATA;
static_assert(offsetof(EFI_DNS6_CONFIG_DATA, StationIp) == 2);
static_assert(offsetof(EFI_DNS6_CONFIG_DATA, LocalPort) == 18);
static_assert(offsetof(EFI_DNS6_CONFIG_DATA, DnsServerCount) == 20);
static_assert(offsetof(EFI_DNS6_CONFIG_DATA, DnsServerList) == 24);
static_assert(sizeof(EFI_DNS6_CONFIG_DATA) == 40);

typedef struct {
  CHAR16 *HostName;
  EFI_IPv6_ADDRESS *IpAddress;
  UINT32 Timeout;
} EFI_DNS6_CACHE_ENTRY;
static_assert(offsetof(EFI_DNS6_CACHE_ENTRY, Timeout) == 16);
static_assert(sizeof(EFI_DNS6_CACHE_ENTRY) == 24);

typedef struct {
  EFI_DNS6_CONFIG_DATA DnsConfigData;
  UINT32 DnsServerCount;
  EFI_IPv6_ADDRESS *DnsServerList;
  UINT32 DnsCacheCount;
  EFI_DNS6_CACHE_ENTRY *DnsCacheList;
} EFI_DNS6_MODE_DATA;
static_assert(offsetof(EFI_DNS6_MODE_DATA, DnsServerList) == 48);
static_assert(sizeof(EFI_DNS6_MODE_DATA) == 72);

// Has the same size and offsets as DNS_HOST_TO_ADDR_DATA, but the list advances 16 bytes per
// address instead of 4. Reading one through the other's type would give the wrong second address.
typedef struct {
  UINT32 IpCount;
  EFI_IPv6_ADDRESS *IpList;
} DNS6_HOST_TO_ADDR_DATA;
static_assert(offsetof(DNS6_HOST_TO_ADDR_DATA, IpList) == 8);
static_assert(sizeof(DNS6_HOST_TO_ADDR_DATA) == 16);

typedef struct {
  CHAR16 *HostName;
} DNS6_ADDR_TO_HOST_DATA;
static_assert(sizeof(DNS6_ADDR_TO_HOST_DATA) == 8);

// Laid out like the DNS4 token and bound by the same lifetime rule; only the address-related
// result types differ.
typedef struct {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINT32 RetryCount;
  UINT32 RetryInterval;
  union {
    DNS6_HOST_TO_ADDR_DATA *H2AData;
    DNS6_ADDR_TO_HOST_DATA *A2HData;
    // The one result type shared with DNS4, because a general lookup returns raw records whose
    // format does not depend on the address family used to reach the server.
    DNS_GENERAL_LOOKUP_DATA *GLookupData;
  } RspData;
} EFI_DNS6_COMPLETION_TOKEN;
static_assert(offsetof(EFI_DNS6_COMPLETION_TOKEN, RspData) == 24);
static_assert(sizeof(EFI_DNS6_COMPLETION_TOKEN) == 32);

struct EFI_DNS6_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_DNS6_GET_MODE_DATA)(EFI_DNS6_PROTOCOL *This,
                                                   EFI_DNS6_MODE_DATA *DnsModeData);
typedef EFI_STATUS(EFIAPI *EFI_DNS6_CONFIGURE)(EFI_DNS6_PROTOCOL *This,
                                               EFI_DNS6_CONFIG_DATA *DnsConfigData);
typedef EFI_STATUS(EFIAPI *EFI_DNS6_HOST_NAME_TO_IP)(EFI_DNS6_PROTOCOL *This, CHAR16 *HostName,
                                                     EFI_DNS6_COMPLETION_TOKEN *Token);
// IpAddress is 16 bytes passed by value. The Microsoft x64 convention hands over a pointer to a
// copy for that size, while the 4-byte DNS4 address travels in a register, so a missing EFIAPI
// would break this call on another ABI.
typedef EFI_STATUS(EFIAPI *EFI_DNS6_IP_TO_HOST_NAME)(EFI_DNS6_PROTOCOL *This,
                                                     EFI_IPv6_ADDRESS IpAddress,
                                                     EFI_DNS6_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_DNS6_GENERAL_LOOKUP)(EFI_DNS6_PROTOCOL *This, CHAR8 *QName,
                                                    UINT16 QType, UINT16 QClass,
                                                    EFI_DNS6_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_DNS6_UPDATE_DNS_CACHE)(EFI_DNS6_PROTOCOL *This, BOOLEAN DeleteFlag,
                                                      BOOLEAN Override,
                                                      EFI_DNS6_CACHE_ENTRY DnsCacheEntry);
typedef EFI_STATUS(EFIAPI *EFI_DNS6_POLL)(EFI_DNS6_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_DNS6_CANCEL)(EFI_DNS6_PROTOCOL *This,
                                            EFI_DNS6_COMPLETION_TOKEN *Token);

// The slots have the names and order of EFI_DNS4_PROTOCOL, but their parameter types differ, so an
// instance of one must not be cast to the other.
struct EFI_DNS6_PROTOCOL {
  EFI_DNS6_GET_MODE_DATA GetModeData;
  EFI_DNS6_CONFIGURE Configure;
  EFI_DNS6_HOST_NAME_TO_IP HostNameToIp;
  EFI_DNS6_IP_TO_HOST_NAME IpToHostName;
  EFI_DNS6_GENERAL_LOOKUP GeneralLookUp;
  EFI_DNS6_UPDATE_DNS_CACHE UpdateDnsCache;
  EFI_DNS6_POLL Poll;
  EFI_DNS6_CANCEL Cancel;
};
static_assert(sizeof(EFI_DNS6_PROTOCOL) == 64);
