// The HTTP protocol, its service binding and the HTTP utilities protocol.
#pragma once

#include "platform/base.h"
#include "platform/service_binding.h"

#define EFI_HTTP_SERVICE_BINDING_PROTOCOL_GUID \
  EFI_GUID_VALUE(0xbdc8e6af, 0xd9bc, 0x4379, 0xa7, 0x2a, 0xe0, 0xc4, 0xe7, 0x5d, 0xae, 0x1c)
#define EFI_HTTP_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x7a59b29b, 0x910b, 0x4171, 0x82, 0x42, 0xa8, 0x5a, 0x0d, 0xf2, 0x5b, 0x5b)
#define EFI_HTTP_UTILITIES_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x3e35c163, 0x4074, 0x45dd, 0x43, 0x1e, 0x23, 0x98, 0x9d, 0xd8, 0x6b, 0x32)

typedef enum : UINT32 { HttpVersion10, HttpVersion11, HttpVersionUnsupported } EFI_HTTP_VERSION;
static_assert(sizeof(EFI_HTTP_VERSION) == 4);

typedef struct {
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS LocalAddress;
  EFI_IPv4_ADDRESS LocalSubnet;
  UINT16 LocalPort;
} EFI_HTTPv4_ACCESS_POINT;
static_assert(sizeof(EFI_HTTPv4_ACCESS_POINT) == 12);
static_assert(offsetof(EFI_HTTPv4_ACCESS_POINT, LocalPort) == 10);

typedef struct {
  EFI_IPv6_ADDRESS LocalAddress;
  UINT16 LocalPort;
} EFI_HTTPv6_ACCESS_POINT;
static_assert(sizeof(EFI_HTTPv6_ACCESS_POINT) == 18);

typedef struct {
  EFI_HTTP_VERSION HttpVersion;
  UINT32 TimeOutMillisec;
  BOOLEAN LocalAddressIsIPv6;
  union {
    EFI_HTTPv4_ACCESS_POINT *IPv4Node;
    EFI_HTTPv6_ACCESS_POINT *IPv6Node;
  } AccessPoint;
} EFI_HTTP_CONFIG_DATA;
static_assert(offsetof(EFI_HTTP_CONFIG_DATA, LocalAddressIsIPv6) == 8);
static_assert(offsetof(EFI_HTTP_CONFIG_DATA, AccessPoint) == 16);
static_assert(sizeof(EFI_HTTP_CONFIG_DATA) == 24);

typedef enum : UINT32 {
  HttpMethodGet,
  HttpMethodPost,
  HttpMethodPatch,
  HttpMethodOptions,
  HttpMethodConnect,
  HttpMethodHead,
  HttpMethodPut,
  HttpMethodDelete,
  HttpMethodTrace,
  HttpMethodMax
} EFI_HTTP_METHOD;
static_assert(sizeof(EFI_HTTP_METHOD) == 4 && HttpMethodMax == 9);

typedef struct {
  EFI_HTTP_METHOD Method;
  CHAR16 *Url;
} EFI_HTTP_REQUEST_DATA;
static_assert(sizeof(EFI_HTTP_REQUEST_DATA) == 16);

typedef enum : UINT32 {
  HTTP_STATUS_UNSUPPORTED_STATUS = 0,
  HTTP_STATUS_100_CONTINUE,
  HTTP_STATUS_101_SWITCHING_PROTOCOLS,
  HTTP_STATUS_200_OK,
  HTTP_STATUS_201_CREATED,
  HTTP_STATUS_202_ACCEPTED,
  HTTP_STATUS_203_NON_AUTHORITATIVE_INFORMATION,
  HTTP_STATUS_204_NO_CONTENT,
  HTTP_STATUS_205_RESET_CONTENT,
  HTTP_STATUS_206_PARTIAL_CONTENT,
  HTTP_STATUS_300_MULTIPLE_CHOICES,
  HTTP_STATUS_301_MOVED_PERMANENTLY,
  HTTP_STATUS_302_FOUND,
  HTTP_STATUS_303_SEE_OTHER,
  HTTP_STATUS_304_NOT_MODIFIED,
  HTTP_STATUS_305_USE_PROXY,
  HTTP_STATUS_307_TEMPORARY_REDIRECT,
  HTTP_STATUS_400_BAD_REQUEST,
  HTTP_STATUS_401_UNAUTHORIZED,
  HTTP_STATUS_402_PAYMENT_REQUIRED,
  HTTP_STATUS_403_FORBIDDEN,
  HTTP_STATUS_404_NOT_FOUND,
  HTTP_STATUS_405_METHOD_NOT_ALLOWED,
  HTTP_STATUS_406_NOT_ACCEPTABLE,
  HTTP_STATUS_407_PROXY_AUTHENTICATION_REQUIRED,
  HTTP_STATUS_408_REQUEST_TIME_OUT,
  HTTP_STATUS_409_CONFLICT,
  HTTP_STATUS_410_GONE,
  HTTP_STATUS_411_LENGTH_REQUIRED,
  HTTP_STATUS_412_PRECONDITION_FAILED,
  HTTP_STATUS_413_REQUEST_ENTITY_TOO_LARGE,
  HTTP_STATUS_414_REQUEST_URI_TOO_LARGE,
  HTTP_STATUS_415_UNSUPPORTED_MEDIA_TYPE,
  HTTP_STATUS_416_REQUESTED_RANGE_NOT_SATISFIED,
  HTTP_STATUS_417_EXPECTATION_FAILED,
  HTTP_STATUS_500_INTERNAL_SERVER_ERROR,
  HTTP_STATUS_501_NOT_IMPLEMENTED,
  HTTP_STATUS_502_BAD_GATEWAY,
  HTTP_STATUS_503_SERVICE_UNAVAILABLE,
  HTTP_STATUS_504_GATEWAY_TIME_OUT,
  HTTP_STATUS_505_HTTP_VERSION_NOT_SUPPORTED,
  HTTP_STATUS_308_PERMANENT_REDIRECT
} EFI_HTTP_STATUS_CODE;
static_assert(HTTP_STATUS_505_HTTP_VERSION_NOT_SUPPORTED == 40);
static_assert(HTTP_STATUS_308_PERMANENT_REDIRECT == 41);
static_assert(sizeof(EFI_HTTP_STATUS_CODE) == 4);

typedef struct {
  EFI_HTTP_STATUS_CODE StatusCode;
} EFI_HTTP_RESPONSE_DATA;
static_assert(sizeof(EFI_HTTP_RESPONSE_DATA) == 4);

typedef struct {
  CHAR8 *FieldName;
  CHAR8 *FieldValue;
} EFI_HTTP_HEADER;
static_assert(sizeof(EFI_HTTP_HEADER) == 16);

typedef struct {
  union {
    EFI_HTTP_REQUEST_DATA *Request;
    EFI_HTTP_RESPONSE_DATA *Response;
  } Data;
  UINTN HeaderCount;
  EFI_HTTP_HEADER *Headers;
  UINTN BodyLength;
  VOID *Body;
} EFI_HTTP_MESSAGE;
static_assert(offsetof(EFI_HTTP_MESSAGE, HeaderCount) == 8);
static_assert(offsetof(EFI_HTTP_MESSAGE, BodyLength) == 24);
static_assert(sizeof(EFI_HTTP_MESSAGE) == 40);

typedef struct {
  EFI_EVENT Event;
  EFI_STATUS Status;
  EFI_HTTP_MESSAGE *Message;
} EFI_HTTP_TOKEN;
static_assert(sizeof(EFI_HTTP_TOKEN) == 24);

struct EFI_HTTP_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_HTTP_GET_MODE_DATA)(EFI_HTTP_PROTOCOL *This,
                                                   EFI_HTTP_CONFIG_DATA *HttpConfigData);
typedef EFI_STATUS(EFIAPI *EFI_HTTP_CONFIGURE)(EFI_HTTP_PROTOCOL *This,
                                               EFI_HTTP_CONFIG_DATA *HttpConfigData);
typedef EFI_STATUS(EFIAPI *EFI_HTTP_REQUEST)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_HTTP_CANCEL)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_HTTP_RESPONSE)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_HTTP_POLL)(EFI_HTTP_PROTOCOL *This);

struct EFI_HTTP_PROTOCOL {
  EFI_HTTP_GET_MODE_DATA GetModeData;
  EFI_HTTP_CONFIGURE Configure;
  EFI_HTTP_REQUEST Request;
  EFI_HTTP_CANCEL Cancel;
  EFI_HTTP_RESPONSE Response;
  EFI_HTTP_POLL Poll;
};
static_assert(sizeof(EFI_HTTP_PROTOCOL) == 48);

struct EFI_HTTP_UTILITIES_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_HTTP_UTILS_BUILD)(EFI_HTTP_UTILITIES_PROTOCOL *This,
                                                 UINTN SeedMessageSize, VOID *SeedMessage,
                                                 UINTN DeleteCount, CHAR8 *DeleteList[],
                                                 UINTN AppendCount, EFI_HTTP_HEADER *AppendList[],
                                                 UINTN *NewMessageSize, VOID **NewMessage);
typedef EFI_STATUS(EFIAPI *EFI_HTTP_UTILS_PARSE)(EFI_HTTP_UTILITIES_PROTOCOL *This,
                                                 CHAR8 *HttpMessage, UINTN HttpMessageSize,
                                                 EFI_HTTP_HEADER **HeaderFields, UINTN *FieldCount);

struct EFI_HTTP_UTILITIES_PROTOCOL {
  EFI_HTTP_UTILS_BUILD Build;
  EFI_HTTP_UTILS_PARSE Parse;
};
static_assert(sizeof(EFI_HTTP_UTILITIES_PROTOCOL) == 16);
