// The system table, the boot-services table and the runtime-services table, member for member.
#pragma once

#include "platform/base.h"

// Lays out the tables through which a UEFI image reaches its firmware. The entry point receives
// the system table, which points to the boot services and the runtime services, and each of the
// three starts with this common header. The services are function pointers found by position
// alone, so the order and size of the members are a binary contract, and static assertions check
// it at compile time. Boot services end once ExitBootServices succeeds, while runtime services
// stay callable after it. HeaderSize counts the whole table, not just these 24 bytes, and CRC32 is
// computed over that many bytes with its own field taken as 0.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// Each kind of table carries its own signature in Hdr.Signature, so a pointer can be checked
// before its members are used.
#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ull
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ull
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ull
// The major version sits in the upper 16 bits and the minor in the lower 16, with 2.7 written as
// minor 70: (2 << 16) | 70 = 131142. Revisions can thus be compared as plain numbers.
#define EFI_2_70_SYSTEM_TABLE_REVISION ((2u << 16) | 70u)

// Boot services.
typedef EFI_TPL(EFIAPI *EFI_RAISE_TPL)(EFI_TPL NewTpl);
// Takes the level that the matching RaiseTPL returned; nested raises must be undone in reverse
// order.
typedef VOID(EFIAPI *EFI_RESTORE_TPL)(EFI_TPL OldTpl);
// Pages are 4 KiB each. Memory is read as well as written: depending on Type it brings in an upper
// limit or an exact address, and it returns the address allocated.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                               UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// MemoryMapSize goes in as the capacity and comes back as the size used or needed. Step through
// the map by the returned DescriptorSize, not by sizeof, as firmware may use larger descriptors.
// MapKey identifies this state of the map for ExitBootServices.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize,
                                               EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                               UINTN *DescriptorSize, UINT32 *DescriptorVersion);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl,
                                             EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                             EFI_EVENT *Event);
// TriggerTime counts units of 100 ns, so one second is 10,000,000.
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type,
                                          UINT64 TriggerTime);
// Blocks until one of the events is signalled and returns its position in Index. It may be called
// only at TPL_APPLICATION; code at a higher level has to poll with CheckEvent.
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event,
                                               UINTN *Index);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
// Does not block: it returns EFI_NOT_READY while the event is unsignalled, and a successful check
// clears the signal.
typedef EFI_STATUS(EFIAPI *EFI_CHECK_EVENT)(EFI_EVENT Event);
// Handle is in and out: if it points to a null handle, a new handle is created and stored there;
// otherwise the interface is added to the given one.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                             VOID *OldInterface,
                                                             VOID *NewInterface);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                             VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(EFI_GUID *Protocol, EFI_EVENT Event,
                                                         VOID **Registration);
// BufferSize is in bytes, not handles, and returns the size needed when the caller's buffer is too
// small. LocateHandleBuffer avoids the second call by allocating the buffer itself.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                              VOID *SearchKey, UINTN *BufferSize,
                                              EFI_HANDLE *Buffer);
// Moves DevicePath forward to the part that the found device did not match, so pass a copy of the
// pointer if the start is still needed.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(EFI_GUID *Protocol,
                                                   EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                   EFI_HANDLE *Device);
// A null Table removes the entry for that GUID, and an existing entry has its pointer replaced.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(EFI_GUID *Guid, VOID *Table);
// With a SourceBuffer the image is read from memory; with a null one it is loaded from DevicePath.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                            CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus,
                                     UINTN ExitDataSize, CHAR16 *ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// Fails if the memory map has changed since MapKey was obtained, so the caller fetches the map
// again and retries. No allocation may come between the two calls.
typedef EFI_STATUS(EFIAPI *EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64 *Count);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
// Timeout is in seconds, unlike the microseconds of Stall, and 0 turns the watchdog off.
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode,
                                                   UINTN DataSize, CHAR16 *WatchdogData);
// DriverImageHandle is a list ended by a null handle, not a single handle as in
// DisconnectController.
typedef EFI_STATUS(EFIAPI *EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                   EFI_HANDLE *DriverImageHandle,
                                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                                   BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI *EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                      EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);
// The agent and controller handles are recorded with the open, and CloseProtocol must name the
// same pair to remove that record.
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                              VOID **Interface, EFI_HANDLE AgentHandle,
                                              EFI_HANDLE ControllerHandle, UINT32 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
// The returned EntryBuffer belongs to the caller, who releases it with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL_INFORMATION)(
    EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
    UINTN *EntryCount);
// Returns an allocated array of GUID pointers. The caller frees the array but not the GUIDs it
// points to.
typedef EFI_STATUS(EFIAPI *EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                                     UINTN *ProtocolBufferCount);
// NoHandles counts handles, not bytes. The firmware allocates Buffer and the caller frees it with
// FreePool.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     EFI_GUID *Protocol, VOID *SearchKey,
                                                     UINTN *NoHandles, EFI_HANDLE **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(EFI_GUID *Protocol, VOID *Registration,
                                                VOID **Interface);
// Variadic members follow the Microsoft x64 convention in every build.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE *Handle, ...);
// After the handle come pairs of GUID pointer and interface pointer, ended by a null pointer. The
// compiler checks neither the types nor the end, so the terminator must be passed as a pointer and
// not as a plain int 0. Here Handle is passed by value, while the install call takes its address.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);
typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(VOID *Data, UINTN DataSize, UINT32 *Crc32);
// Copes with overlapping buffers, as memmove does. Source is not const here, so a const buffer
// needs a cast.
typedef VOID(EFIAPI *EFI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
// Size comes before Value, the reverse of memset; swapped arguments would still compile.
typedef VOID(EFIAPI *EFI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
// Adds an event group to CreateEvent: signalling one member signals the whole group. A null
// EventGroup gives an ordinary event.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl,
                                                EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID *NotifyContext,
                                                const EFI_GUID *EventGroup, EFI_EVENT *Event);

// Every member after the header is one 8-byte pointer, so a member's slot number fixes its
// address. Moving, adding or dropping one would make all later calls land in the wrong service.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // An unused slot that must stay: without it RegisterProtocolNotify and everything after it would
  // move up by 8 bytes.
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  EFI_CALCULATE_CRC32 CalculateCrc32;
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
} EFI_BOOT_SERVICES;

// Checks one member against its slot number, counted from 0 after the 24-byte header. For
// RegisterProtocolNotify, slot 18, the offset must be 24 + 8 * 18 = 168. The member's name becomes
// the message, so a failed build tells which one moved.
#define EFI_BS_OFFSET(Member, Index) \
  static_assert(offsetof(EFI_BOOT_SERVICES, Member) == 24 + 8 * (Index), #Member)
EFI_BS_OFFSET(RaiseTPL, 0);
EFI_BS_OFFSET(RestoreTPL, 1);
EFI_BS_OFFSET(AllocatePages, 2);
EFI_BS_OFFSET(FreePages, 3);
EFI_BS_OFFSET(GetMemoryMap, 4);
EFI_BS_OFFSET(AllocatePool, 5);
EFI_BS_OFFSET(FreePool, 6);
EFI_BS_OFFSET(CreateEvent, 7);
EFI_BS_OFFSET(SetTimer, 8);
EFI_BS_OFFSET(WaitForEvent, 9);
EFI_BS_OFFSET(SignalEvent, 10);
EFI_BS_OFFSET(CloseEvent, 11);
EFI_BS_OFFSET(CheckEvent, 12);
EFI_BS_OFFSET(InstallProtocolInterface, 13);
EFI_BS_OFFSET(ReinstallProtocolInterface, 14);
EFI_BS_OFFSET(UninstallProtocolInterface, 15);
EFI_BS_OFFSET(HandleProtocol, 16);
EFI_BS_OFFSET(Reserved, 17);
EFI_BS_OFFSET(RegisterProtocolNotify, 18);
EFI_BS_OFFSET(LocateHandle, 19);
EFI_BS_OFFSET(LocateDevicePath, 20);
EFI_BS_OFFSET(InstallConfigurationTable, 21);
EFI_BS_OFFSET(LoadImage, 22);
EFI_BS_OFFSET(StartImage, 23);
EFI_BS_OFFSET(Exit, 24);
EFI_BS_OFFSET(UnloadImage, 25);
EFI_BS_OFFSET(ExitBootServices, 26);
EFI_BS_OFFSET(GetNextMonotonicCount, 27);
EFI_BS_OFFSET(Stall, 28);
EFI_BS_OFFSET(SetWatchdogTimer, 29);
EFI_BS_OFFSET(ConnectController, 30);
EFI_BS_OFFSET(DisconnectController, 31);
EFI_BS_OFFSET(OpenProtocol, 32);
EFI_BS_OFFSET(CloseProtocol, 33);
EFI_BS_OFFSET(OpenProtocolInformation, 34);
EFI_BS_OFFSET(ProtocolsPerHandle, 35);
EFI_BS_OFFSET(LocateHandleBuffer, 36);
EFI_BS_OFFSET(LocateProtocol, 37);
EFI_BS_OFFSET(InstallMultipleProtocolInterfaces, 38);
EFI_BS_OFFSET(UninstallMultipleProtocolInterfaces, 39);
EFI_BS_OFFSET(CalculateCrc32, 40);
EFI_BS_OFFSET(CopyMem, 41);
EFI_BS_OFFSET(SetMem, 42);
EFI_BS_OFFSET(CreateEventEx, 43);
#undef EFI_BS_OFFSET
// 44 slots give 24 + 352 = 376 bytes. The offset checks alone would not notice a member added
// after CreateEventEx.
static_assert(sizeof(EFI_BOOT_SERVICES) == 24 + 8 * 44);

// Runtime services.
typedef struct {
  UINT32 Resolution;
  UINT32 Accuracy;
  // Tells whether setting the time clears the part of the clock finer than its resolution.
  BOOLEAN SetsToZero;
} EFI_TIME_CAPABILITIES;

// Values follow from the order, 0 to 3, and are passed to the firmware as they are.
typedef enum {
  EfiResetCold,
  EfiResetWarm,
  EfiResetShutdown,
  EfiResetPlatformSpecific
} EFI_RESET_TYPE;

typedef EFI_STATUS(EFIAPI *EFI_GET_TIME)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
typedef EFI_STATUS(EFIAPI *EFI_SET_TIME)(EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_GET_WAKEUP_TIME)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME *Time);
// Moves the runtime services to virtual addresses; it can be called only once, after
// ExitBootServices.
typedef EFI_STATUS(EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion,
                                                        EFI_MEMORY_DESCRIPTOR *VirtualMap);
typedef EFI_STATUS(EFIAPI *EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID **Address);
// DataSize is the buffer's capacity on entry and the variable's size on return, also when the call
// fails with EFI_BUFFER_TOO_SMALL.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid,
                                             UINT32 *Attributes, UINTN *DataSize, VOID *Data);
// An iterator whose state is in its arguments: start with an empty name, then pass back the name
// and GUID last returned. EFI_NOT_FOUND marks the end.
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize,
                                                       CHAR16 *VariableName, EFI_GUID *VendorGuid);
// VariableName and VendorGuid together identify the variable. For an ordinary write, a DataSize of
// 0 deletes it.
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32 *HighCount);
// Has no status to return, because a successful reset does not come back to the caller.
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                       UINTN DataSize, VOID *ResetData);
typedef EFI_STATUS(EFIAPI *EFI_UPDATE_CAPSULE)(VOID **CapsuleHeaderArray, UINTN CapsuleCount,
                                               EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_CAPSULE_CAPABILITIES)(VOID **CapsuleHeaderArray,
                                                           UINTN CapsuleCount,
                                                           UINT64 *MaximumCapsuleSize,
                                                           EFI_RESET_TYPE *ResetType);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes,
                                                    UINT64 *MaximumVariableStorageSize,
                                                    UINT64 *RemainingVariableStorageSize,
                                                    UINT64 *MaximumVariableSize);

// Laid out like the boot services, with 14 pointers after the header.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
} EFI_RUNTIME_SERVICES;
// GetVariable is slot 6, offset 24 + 48 = 72; the next line puts SetVariable in slot 8, at 88.
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 24 + 8 * 6);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 24 + 8 * 8);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 24 + 8 * 14);

// VendorGuid tells what VendorTable points to; search the array by GUID, since a table's position
// is not fixed.
typedef struct {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
} EFI_CONFIGURATION_TABLE;

// The console protocols are carried by the table but never used by the driver.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// Null BootServices means they have ended: the firmware clears it, and the console members, when
// ExitBootServices succeeds.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Only 4 bytes long and followed by 4 of padding, so that ConsoleInHandle starts at 40.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  // The number of elements in ConfigurationTable, not a size in bytes.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
} EFI_SYSTEM_TABLE;
// RuntimeServices comes before BootServices, so swapping the two would exchange the tables without
// changing the total size; this check and the next catch that.
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

// The image's entry function: the firmware passes the image's own handle and the system table,
// from which all other services are reached.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE *SystemTable);
