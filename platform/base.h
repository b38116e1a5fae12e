// Basic UEFI types, status codes, GUIDs and task priorities.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The UEFI calling convention: Microsoft's on x86-64 (spelled out, so that a hosted build on
// another ABI still calls firmware correctly), the standard procedure-call convention elsewhere.
// Variadic EFIAPI functions read their arguments with the matching list.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
// An ms_abi function receives its variadic arguments in Microsoft's layout, so reading them with
// the plain __builtin_va_list of a System V build would fetch the wrong slots. The list type,
// start and end therefore change together with EFIAPI.
typedef __builtin_ms_va_list EFI_VA_LIST;
#define EFI_VA_START(List, Last) __builtin_ms_va_start(List, Last)
#define EFI_VA_END(List) __builtin_ms_va_end(List)
#else
#define EFIAPI
// EFIAPI is empty here, so a variadic function uses the compiler's default convention and its
// ordinary list fits.
typedef __builtin_va_list EFI_VA_LIST;
#define EFI_VA_START(List, Last) __builtin_va_start(List, Last)
#define EFI_VA_END(List) __builtin_va_end(List)
#endif
// Both branches share this macro because the compiler takes the layout from the type of List. Type
// must be the promoted type: a BOOLEAN or CHAR16 argument arrives as an int.
#define EFI_VA_ARG(List, Type) __builtin_va_arg(List, Type)

// A byte rather than bool, so a conversion truncates instead of testing for non-zero: 0x100
// becomes 0. Masked values need an explicit != 0, as in UrlHasField.
typedef uint8_t BOOLEAN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int64_t INTN;
typedef uint64_t UINTN;
typedef char CHAR8;
// char16_t is two bytes on hosted builds too, where wchar_t may be four, and it is the element
// type of u"" literals.
typedef char16_t CHAR16;
typedef void VOID;

// INTN and UINTN are fixed at 64 bits above, so a 32-bit target stops here instead of building
// structures with wrong offsets.
static_assert(sizeof(UINTN) == sizeof(void *), "UINTN is a machine word");

// A BOOLEAN can hold any byte value; one that is 2 counts as true in a condition but is not equal
// to TRUE, so test it for non-zero rather than against TRUE.
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#ifndef NULL
#define NULL nullptr
#endif

#define IN
#define OUT
#define OPTIONAL
#define CONST const

typedef UINTN EFI_STATUS;
// Handles and events are both plain VOID pointers, so the compiler accepts one in place of the
// other, and accepts any object pointer for either.
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// The first three parts are integers in machine byte order and the last eight are bytes in written
// order. On a little-endian machine a Data1 of 0x387477c2 lies in memory as c2 77 74 38.
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16);

typedef struct {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Fills byte 7, so that Nanosecond starts at offset 8 without hidden padding; Pad2 likewise
  // completes the 16 bytes.
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
} EFI_TIME;
static_assert(sizeof(EFI_TIME) == 16);

// Made of bytes, so its alignment is 1 and it can lie at an odd offset, as StationIp does at 19 in
// EFI_DNS4_CONFIG_DATA. A UINT32 here would move such fields.
typedef struct {
  UINT8 Addr[4];
} EFI_IPv4_ADDRESS;
typedef struct {
  UINT8 Addr[16];
} EFI_IPv6_ADDRESS;
typedef struct {
  UINT8 Addr[32];
} EFI_MAC_ADDRESS;
// Nothing in the union tells which family it holds, so its user must know. Writing v4 sets only
// the first 4 of the 16 bytes. The UINT32 member raises the alignment to 4, which neither address
// type has alone.
typedef union {
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
} EFI_IP_ADDRESS;
static_assert(sizeof(EFI_IPv4_ADDRESS) == 4 && sizeof(EFI_IPv6_ADDRESS) == 16);
static_assert(sizeof(EFI_IP_ADDRESS) == 16);

// Status codes: errors have the top bit set, warnings do not.
#define EFI_ERROR_BIT ((UINTN)1 << 63)
// Sets bit 63 beside the code: EFIERR(14) is 0x800000000000000E.
#define EFIERR(a) (EFI_ERROR_BIT | (UINTN)(a))
// Bit 63 is the sign bit after the cast, so errors become negative. Warnings such as 4 stay
// positive and count as no error; code that needs full success must compare with EFI_SUCCESS.
#define EFI_ERROR(s) (((INTN)(EFI_STATUS)(s)) < 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR EFIERR(1)
#define EFI_INVALID_PARAMETER EFIERR(2)
#define EFI_UNSUPPORTED EFIERR(3)
#define EFI_BAD_BUFFER_SIZE EFIERR(4)
#define EFI_BUFFER_TOO_SMALL EFIERR(5)
#define EFI_NOT_READY EFIERR(6)
#define EFI_DEVICE_ERROR EFIERR(7)
#define EFI_WRITE_PROTECTED EFIERR(8)
#define EFI_OUT_OF_RESOURCES EFIERR(9)
#define EFI_VOLUME_CORRUPTED EFIERR(10)
#define EFI_VOLUME_FULL EFIERR(11)
#define EFI_NO_MEDIA EFIERR(12)
#define EFI_MEDIA_CHANGED EFIERR(13)
#define EFI_NOT_FOUND EFIERR(14)
#define EFI_ACCESS_DENIED EFIERR(15)
#define EFI_NO_RESPONSE EFIERR(16)
#define EFI_NO_MAPPING EFIERR(17)
#define EFI_TIMEOUT EFIERR(18)
#define EFI_NOT_STARTED EFIERR(19)
#define EFI_ALREADY_STARTED EFIERR(20)
#define EFI_ABORTED EFIERR(21)
#define EFI_ICMP_ERROR EFIERR(22)
#define EFI_TFTP_ERROR EFIERR(23)
#define EFI_PROTOCOL_ERROR EFIERR(24)
#define EFI_INCOMPATIBLE_VERSION EFIERR(25)
#define EFI_SECURITY_VIOLATION EFIERR(26)
#define EFI_CRC_ERROR EFIERR(27)
#define EFI_END_OF_MEDIA EFIERR(28)
#define EFI_END_OF_FILE EFIERR(31)
#define EFI_INVALID_LANGUAGE EFIERR(32)
#define EFI_COMPROMISED_DATA EFIERR(33)
#define EFI_IP_ADDRESS_CONFLICT EFIERR(34)
#define EFI_HTTP_ERROR EFIERR(35)
// Network statuses of the TCP protocols.
#define EFI_NETWORK_UNREACHABLE EFIERR(100)
#define EFI_HOST_UNREACHABLE EFIERR(101)
#define EFI_PROTOCOL_UNREACHABLE EFIERR(102)
#define EFI_PORT_UNREACHABLE EFIERR(103)
#define EFI_CONNECTION_FIN EFIERR(104)
#define EFI_CONNECTION_RESET EFIERR(105)
#define EFI_CONNECTION_REFUSED EFIERR(106)

// Warnings reuse the low numbers of errors: 1 is this warning, while 1 with bit 63 set is
// EFI_LOAD_ERROR. Compare whole statuses and never strip the top bit first.
#define EFI_WARN_UNKNOWN_GLYPH ((EFI_STATUS)1)
#define EFI_WARN_DELETE_FAILURE ((EFI_STATUS)2)
#define EFI_WARN_WRITE_FAILURE ((EFI_STATUS)3)
#define EFI_WARN_BUFFER_TOO_SMALL ((EFI_STATUS)4)
#define EFI_WARN_STALE_DATA ((EFI_STATUS)5)

// Task priority levels.
#define TPL_APPLICATION ((EFI_TPL)4)
// A higher level interrupts a lower one, so data shared with a notify function is guarded by
// raising to at least that function's level.
#define TPL_CALLBACK ((EFI_TPL)8)
#define TPL_NOTIFY ((EFI_TPL)16)
#define TPL_HIGH_LEVEL ((EFI_TPL)31)

// Event types.
#define EVT_TIMER 0x80000000u
#define EVT_RUNTIME 0x40000000u
#define EVT_NOTIFY_WAIT 0x00000100u
#define EVT_NOTIFY_SIGNAL 0x00000200u
// This and the next value are complete event types, not single flags. Both contain the
// EVT_NOTIFY_SIGNAL bit: 0x201 is 0x200 plus 1, so a mask test for that bit matches them too.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201u
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202u

// The firmware makes this call, so a notify function must itself be declared EFIAPI; otherwise a
// hosted build on another ABI would take Event and Context from the wrong registers.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

typedef enum { TimerCancel, TimerPeriodic, TimerRelative } EFI_TIMER_DELAY;

typedef enum {
  AllocateAnyPages,
  AllocateMaxAddress,
  AllocateAddress,
  MaxAllocateType
} EFI_ALLOCATE_TYPE;

// The values are positional, from 0 up to EfiMaxMemoryType at 16, and are shared with the
// firmware. Inserting or reordering a name would change the meaning of those after it.
typedef enum {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;
// Holds the enum at four bytes; a build with short enums would shrink it and shift
// EFI_LOADED_IMAGE_PROTOCOL.
static_assert(sizeof(EFI_MEMORY_TYPE) == 4);

// Four bytes of padding follow Type. Firmware may use larger descriptors than these 40 bytes, so a
// memory map is walked by the descriptor size it reports, not by sizeof.
typedef struct {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
} EFI_MEMORY_DESCRIPTOR;
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;

typedef enum { AllHandles, ByRegisterNotify, ByProtocol } EFI_LOCATE_SEARCH_TYPE;

#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x00000001u
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x00000002u
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x00000004u
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x00000008u
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x00000010u
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x00000020u

typedef struct {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
} EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;
static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == 24);

// Variable attributes.
#define EFI_VARIABLE_NON_VOLATILE 0x00000001u
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002u
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004u

// A device path is only carried through, never walked, by the driver.
typedef struct {
  UINT8 Type;
  UINT8 SubType;
  // Two bytes instead of a UINT16 keep the node's alignment at 1, so a node can start at any
  // address. DevicePathNodeLength puts them together, least significant first: 0x2c, 0x01 gives
  // 300.
  UINT8 Length[2];
} EFI_DEVICE_PATH_PROTOCOL;

// Doubly linked list entry of the driver's own records.
typedef struct LIST_ENTRY {
  struct LIST_ENTRY *ForwardLink;
  struct LIST_ENTRY *BackLink;
} LIST_ENTRY;

// A GUID written as its textual parts, so that the literal reads like the registry form.
#define EFI_GUID_VALUE(d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
  {                                                                \
    d1, d2, d3, { b0, b1, b2, b3, b4, b5, b6, b7 }                 \
  }

// Comparing raw bytes is exact because the fields, 4 + 2 + 2 + 8 bytes, leave no padding. The
// parameters are references, so a caller holding a pointer must check it for null before
// dereferencing it.
inline bool GuidEquals(const EFI_GUID &A, const EFI_GUID &B) {
  const UINT8 *X = reinterpret_cast<const UINT8 *>(&A);
  const UINT8 *Y = reinterpret_cast<const UINT8 *>(&B);
  for (UINTN I = 0; I < sizeof(EFI_GUID); I++) {
    if (X[I] != Y[I]) return false;
  }
  return true;
}
