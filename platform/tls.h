// The TLS protocol, the TLS configuration protocol, their service binding, and the variables
// that carry trusted certificates and the cipher list.
#pragma once

#include "platform/base.h"
#include "platform/service_binding.h"

#define EFI_TLS_SERVICE_BINDING_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x952cb795, 0xff36, 0x48cf, 0xa2, 0x49, 0x4d, 0xf4, 0x86, 0xd6, 0xab, 0x8d)
// This is only an alias, so the compiler cannot tell it from other service bindings; the GUID
// passed at lookup is what selects the TLS one.
typedef EFI_SERVICE_BINDING_PROTOCOL EFI_TLS_SERVICE_BINDING_PROTOCOL;

#define EFI_TLS_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x00ca959f, 0x6cfa, 0x4db1, 0x95, 0xbc, 0xe4, 0x6c, 0x47, 0x51, 0x43, 0x90)
#define EFI_TLS_CONFIGURATION_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x1682fe44, 0xbd7a, 0x4407, 0xb7, 0xc7, 0xdc, 0xa3, 0x7c, 0xa3, 0x92, 0x2d)
#define EFI_TLS_CA_CERTIFICATE_GUID \
  EFI_GUID_VALUE(0xfd2340d0, 0x3dab, 0x4349, 0xa6, 0xc7, 0x3b, 0x4f, 0x12, 0xb4, 0x8e, 0xae)
#define HTTP_TLS_CIPHER_LIST_GUID \
  EFI_GUID_VALUE(0x46ddb415, 0x5244, 0x49c7, 0x93, 0x74, 0xf0, 0xe2, 0x98, 0xe7, 0xd3, 0x86)
// A signature list carries this value in SignatureType when its entries are X.509 certificates, so
// compare it before reading the data as one.
#define EFI_CERT_X509_GUID \
  EFI_GUID_VALUE(0xa5c059a1, 0x94e4, 0x4aa7, 0x87, 0xb5, 0xab, 0x15, 0x5c, 0x2b, 0xf0, 0x72)

// A fixed underlying type: any 32-bit value a caller passes is a valid value to check.
typedef enum : UINT32 {
  EfiTlsVersion,
  EfiTlsConnectionEnd,
  EfiTlsCipherList,
  EfiTlsCompressionMethod,
  EfiTlsExtensionData,
  EfiTlsVerifyMethod,
  EfiTlsSessionID,
  EfiTlsSessionState,
  EfiTlsClientRandom,
  EfiTlsServerRandom,
  EfiTlsKeyMaterial,
  EfiTlsVerifyHost,
  // One past the last type: values 0 to 11 name session data, and a range check rejects anything
  // from 12 up.
  EfiTlsSessionDataTypeMaximum
} EFI_TLS_SESSION_DATA_TYPE;
// The enumerators number themselves from zero, so a value inserted or dropped above shifts those
// below it. This pins the last one to the number both sides of the interface use.
static_assert(EfiTlsVerifyHost == 11);

// Two single bytes, so there is no byte order to convert and no padding. TLS 1.2 is Major 3, Minor
// 3.
typedef struct {
  UINT8 Major;
  UINT8 Minor;
} EFI_TLS_VERSION;
static_assert(sizeof(EFI_TLS_VERSION) == 2);

typedef enum : UINT32 { EfiTlsClient, EfiTlsServer } EFI_TLS_CONNECTION_END;
static_assert(sizeof(EFI_TLS_CONNECTION_END) == 4);
static_assert(sizeof(EFI_TLS_SESSION_DATA_TYPE) == 4);

// A cipher suite by its two IANA bytes, most significant first.
typedef struct {
  UINT8 Data1;
  UINT8 Data2;
} EFI_TLS_CIPHER;
static_assert(sizeof(EFI_TLS_CIPHER) == 2);

typedef UINT8 EFI_TLS_COMPRESSION;

// Data[1] marks where a variable number of bytes starts. The sizeof is 6 (2 + 2 + 1, padded to the
// UINT16 alignment), so find the payload with offsetof(Data), which is 4, and not with sizeof.
typedef struct {
  UINT16 ExtensionType;
  UINT16 Length;
  UINT8 Data[1];
} EFI_TLS_EXTENSION;

typedef UINT32 EFI_TLS_VERIFY;
// Zero means no bit is set, so test for it by equality; masking with it always gives 0.
#define EFI_TLS_VERIFY_NONE 0x0u
#define EFI_TLS_VERIFY_PEER 0x1u
#define EFI_TLS_VERIFY_FAIL_IF_NO_PEER_CERT 0x2u
#define EFI_TLS_VERIFY_CLIENT_ONCE 0x4u

// Each nonzero flag is its own bit, so they combine with OR: NO_WILDCARDS and NO_PARTIAL_WILDCARDS
// together give 0x06.
typedef UINT32 EFI_TLS_VERIFY_HOST_FLAG;
#define EFI_TLS_VERIFY_FLAG_NONE 0x00u
#define EFI_TLS_VERIFY_FLAG_ALWAYS_CHECK_SUBJECT 0x01u
#define EFI_TLS_VERIFY_FLAG_NO_WILDCARDS 0x02u
#define EFI_TLS_VERIFY_FLAG_NO_PARTIAL_WILDCARDS 0x04u
#define EFI_TLS_VERIFY_FLAG_MULTI_LABEL_WILDCARDS 0x08u
#define EFI_TLS_VERIFY_FLAG_SINGLE_LABEL_SUBDOMAINS 0x10u
#define EFI_TLS_VERIFY_FLAG_NEVER_CHECK_SUBJECT 0x20u

#pragma pack(push, 1)
// Packing puts the pointer directly after the flags, at offset 4. Natural alignment would insert
// four bytes and make the structure 16 long, and both sides would then read different addresses.
// HostName may thus be misaligned, so access it through the structure and not through a pointer to
// the member.
typedef struct {
  EFI_TLS_VERIFY_HOST_FLAG Flags;
  CHAR8 *HostName;
} EFI_TLS_VERIFY_HOST;
#pragma pack(pop)
static_assert(sizeof(EFI_TLS_VERIFY_HOST) == 12);
static_assert(offsetof(EFI_TLS_VERIFY_HOST, HostName) == 4);

#define MAX_TLS_SESSION_ID_LENGTH 32
// Length counts the bytes of Data in use and has to stay within 0 to 32. The UINT16 alignment adds
// no padding, hence 34 bytes.
typedef struct {
  UINT16 Length;
  UINT8 Data[MAX_TLS_SESSION_ID_LENGTH];
} EFI_TLS_SESSION_ID;
static_assert(sizeof(EFI_TLS_SESSION_ID) == 34);

typedef struct {
  UINT8 Data[32];
} EFI_TLS_RANDOM;
static_assert(sizeof(EFI_TLS_RANDOM) == 32);

typedef struct {
  UINT8 Data[48];
} EFI_TLS_MASTER_SECRET;
static_assert(sizeof(EFI_TLS_MASTER_SECRET) == 48);

typedef enum : UINT32 {
  EfiTlsSessionNotStarted,
  EfiTlsSessionHandShaking,
  EfiTlsSessionDataTransferring,
  EfiTlsSessionClosing,
  EfiTlsSessionError,
  EfiTlsSessionStateMaximum
} EFI_TLS_SESSION_STATE;
static_assert(sizeof(EFI_TLS_SESSION_STATE) == 4);

// Unlike EFI_TLS_VERIFY_HOST this one is not packed: four bytes of padding follow FragmentLength
// so that the pointer lies at offset 8, 16 bytes in all.
typedef struct {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
} EFI_TLS_FRAGMENT_DATA;
static_assert(sizeof(EFI_TLS_FRAGMENT_DATA) == 16);

typedef enum : UINT32 { EfiTlsEncrypt, EfiTlsDecrypt } EFI_TLS_CRYPT_MODE;
static_assert(sizeof(EFI_TLS_CRYPT_MODE) == 4);

// Declared ahead because the function types below take a pointer to the structure that in turn
// holds them.
struct EFI_TLS_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_TLS_SET_SESSION_DATA)(EFI_TLS_PROTOCOL *This,
                                                     EFI_TLS_SESSION_DATA_TYPE DataType, VOID *Data,
                                                     UINTN DataSize);
// DataSize is a pointer here, unlike in the setter: it brings in the capacity of Data and takes
// back the size of the value, so set it again before each call.
typedef EFI_STATUS(EFIAPI *EFI_TLS_GET_SESSION_DATA)(EFI_TLS_PROTOCOL *This,
                                                     EFI_TLS_SESSION_DATA_TYPE DataType, VOID *Data,
                                                     UINTN *DataSize);
typedef EFI_STATUS(EFIAPI *EFI_TLS_BUILD_RESPONSE_PACKET)(EFI_TLS_PROTOCOL *This,
                                                          UINT8 *RequestBuffer, UINTN RequestSize,
                                                          UINT8 *Buffer, UINTN *BufferSize);
// The table and its count are both passed by address, so the callee can hand back a different
// fragment table; read both again after the call.
typedef EFI_STATUS(EFIAPI *EFI_TLS_PROCESS_PACKET)(EFI_TLS_PROTOCOL *This,
                                                   EFI_TLS_FRAGMENT_DATA **FragmentTable,
                                                   UINT32 *FragmentCount,
                                                   EFI_TLS_CRYPT_MODE CryptMode);

// Callers reach each function by its position, so the order of members is part of the binary
// interface. Four 8-byte pointers give the asserted 32 bytes.
struct EFI_TLS_PROTOCOL {
  EFI_TLS_SET_SESSION_DATA SetSessionData;
  EFI_TLS_GET_SESSION_DATA GetSessionData;
  EFI_TLS_BUILD_RESPONSE_PACKET BuildResponsePacket;
  EFI_TLS_PROCESS_PACKET ProcessPacket;
};
static_assert(sizeof(EFI_TLS_PROTOCOL) == 32);

typedef enum : UINT32 {
  EfiTlsConfigDataTypeHostPublicCert,
  EfiTlsConfigDataTypeHostPrivateKey,
  EfiTlsConfigDataTypeCACertificate,
  EfiTlsConfigDataTypeCertRevocationList,
  EfiTlsConfigDataTypeMaximum
} EFI_TLS_CONFIG_DATA_TYPE;
static_assert(EfiTlsConfigDataTypeCACertificate == 2);
static_assert(sizeof(EFI_TLS_CONFIG_DATA_TYPE) == 4);

struct EFI_TLS_CONFIGURATION_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_TLS_CONFIGURATION_SET_DATA)(EFI_TLS_CONFIGURATION_PROTOCOL *This,
                                                           EFI_TLS_CONFIG_DATA_TYPE DataType,
                                                           VOID *Data, UINTN DataSize);
typedef EFI_STATUS(EFIAPI *EFI_TLS_CONFIGURATION_GET_DATA)(EFI_TLS_CONFIGURATION_PROTOCOL *This,
                                                           EFI_TLS_CONFIG_DATA_TYPE DataType,
                                                           VOID *Data, UINTN *DataSize);

struct EFI_TLS_CONFIGURATION_PROTOCOL {
  EFI_TLS_CONFIGURATION_SET_DATA SetData;
  EFI_TLS_CONFIGURATION_GET_DATA GetData;
};
static_assert(sizeof(EFI_TLS_CONFIGURATION_PROTOCOL) == 16);

// Records on the wire.
#define TLS_CONTENT_TYPE_CHANGE_CIPHER_SPEC 20
#define TLS_CONTENT_TYPE_ALERT 21
#define TLS_CONTENT_TYPE_HANDSHAKE 22
#define TLS_CONTENT_TYPE_APPLICATION_DATA 23

#pragma pack(push, 1)
// Packed so that it can be laid over received bytes: Length starts at offset 3. It is in network
// byte order: the bytes 01 00 mean 256, but a little-endian load yields 1 until they are swapped.
typedef struct {
  UINT8 ContentType;
  EFI_TLS_VERSION Version;
  UINT16 Length;
} TLS_RECORD_HEADER;
#pragma pack(pop)
static_assert(sizeof(TLS_RECORD_HEADER) == 5);

// The signature lists of the "TlsCaCertificate" variable.
#pragma pack(push, 1)
typedef struct {
  EFI_GUID SignatureOwner;
  UINT8 SignatureData[1];
} EFI_SIGNATURE_DATA;

// SignatureListSize covers this header, the optional signature header and all entries, and
// SignatureSize includes the 16 owner bytes. One 1000-byte certificate with no signature header
// gives SignatureSize 1016 and SignatureListSize 28 + 0 + 1016 = 1044. Check that the sizes fit,
// and that SignatureSize is not zero, before dividing by it or stepping through the entries.
typedef struct {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;
  UINT32 SignatureHeaderSize;
  UINT32 SignatureSize;
} EFI_SIGNATURE_LIST;
#pragma pack(pop)
static_assert(sizeof(EFI_SIGNATURE_LIST) == 28);
static_assert(offsetof(EFI_SIGNATURE_DATA, SignatureData) == 16);
