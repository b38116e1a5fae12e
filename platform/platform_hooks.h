// The three protocols of our platform contract: deferred calls, numbered settings and
// progress observers.
#pragma once

#include "platform/base.h"

#define DEFERRED_CALL_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x480f8ae9, 0x0c46, 0x4aa9, 0xbc, 0x89, 0xdb, 0x9f, 0xba, 0x61, 0x98, 0x06)
#define PLATFORM_SETTINGS_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x11b34006, 0xd85b, 0x4d0a, 0xa2, 0x90, 0xd5, 0xa5, 0x71, 0x31, 0x0e, 0xf7)
#define HTTP_EVENT_NOTIFY_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x611114f1, 0xa37b, 0x4468, 0xa4, 0x36, 0x5b, 0xdd, 0xa1, 0x6a, 0xa2, 0x40)

// Deferred calls: work queued at event-notify time, run by a later dispatch.
struct DEFERRED_CALL_PROTOCOL;
typedef VOID(EFIAPI *DEFERRED_CALL_FUNCTION)(VOID *Context);
typedef EFI_STATUS(EFIAPI *DEFERRED_CALL_QUEUE)(DEFERRED_CALL_PROTOCOL *This, EFI_TPL Tpl,
                                                DEFERRED_CALL_FUNCTION Function, VOID *Context);
typedef EFI_STATUS(EFIAPI *DEFERRED_CALL_DISPATCH)(DEFERRED_CALL_PROTOCOL *This);

struct DEFERRED_CALL_PROTOCOL {
  DEFERRED_CALL_QUEUE Queue;
  DEFERRED_CALL_DISPATCH Dispatch;
};
static_assert(sizeof(DEFERRED_CALL_PROTOCOL) == 16);

// Numbered platform settings. The driver calls only the fourth member, Get.
typedef UINT32(EFIAPI *PLATFORM_SETTINGS_GET)(UINTN Number);
typedef EFI_STATUS(EFIAPI *PLATFORM_SETTINGS_SET)(UINTN Number, UINT32 Value);
typedef EFI_STATUS(EFIAPI *PLATFORM_SETTINGS_RESET)(UINTN Number);

typedef struct {
  UINT64 Revision;
  PLATFORM_SETTINGS_SET Set;
  PLATFORM_SETTINGS_RESET Reset;
  PLATFORM_SETTINGS_GET Get;
} PLATFORM_SETTINGS_PROTOCOL;
static_assert(offsetof(PLATFORM_SETTINGS_PROTOCOL, Get) == 24, "Get is the fourth member");
static_assert(sizeof(PLATFORM_SETTINGS_PROTOCOL) == 32);

// The numbered settings the driver reads.
enum : UINTN {
  DnsRetryCountSetting = 973,
  DnsRetryIntervalSetting = 974,
  IoTimeoutSetting = 975,
  TcpBufferSizeSetting = 976
};

// What each setting is when nobody chose otherwise: the driver without a settings protocol, the
// host's settings and the callers all go by these.
constexpr UINT32 kDefaultDnsRetryCount = 3;
constexpr UINT32 kDefaultDnsRetryInterval = 2;      // seconds
constexpr UINT32 kDefaultIoTimeoutMillisec = 5000;  // each header block, record or body wait
constexpr UINT32 kDefaultTcpBufferSize = 2097152;   // bytes, each direction
constexpr UINT32 DefaultSettingValue(UINTN Number) {
  return Number == DnsRetryCountSetting      ? kDefaultDnsRetryCount
         : Number == DnsRetryIntervalSetting ? kDefaultDnsRetryInterval
         : Number == IoTimeoutSetting        ? kDefaultIoTimeoutMillisec
         : Number == TcpBufferSizeSetting    ? kDefaultTcpBufferSize
                                             : 0;
}

// Progress milestones reported to observers.
typedef enum {
  HttpNotifyHostLookup = 0,
  HttpNotifyTcpConnect = 1,
  HttpNotifyTlsHandshake = 2,
  HttpNotifyConnectionSetup = 3
} HTTP_NOTIFY_EVENT;
static_assert(sizeof(HTTP_NOTIFY_EVENT) == 4);

struct HTTP_EVENT_NOTIFY_PROTOCOL;
typedef EFI_STATUS(EFIAPI *HTTP_EVENT_NOTIFY)(HTTP_EVENT_NOTIFY_PROTOCOL *This,
                                              HTTP_NOTIFY_EVENT Event, EFI_STATUS EventStatus);

struct HTTP_EVENT_NOTIFY_PROTOCOL {
  HTTP_EVENT_NOTIFY NotifyEvent;
};
static_assert(sizeof(HTTP_EVENT_NOTIFY_PROTOCOL) == 8);
