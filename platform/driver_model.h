// The driver model: driver binding, component names and the loaded image.
#pragma once

#include "platform/base.h"
#include "platform/system_table.h"

#define EFI_DRIVER_BINDING_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x18a031ab, 0xb443, 0x4d1a, 0xa5, 0xc0, 0x0c, 0x09, 0x26, 0x1e, 0x9f, 0x71)
// This GUID and the next select structures of identical layout that differ in how languages are
// written, so a table installed under the wrong GUID would have its language list misread.
#define EFI_COMPONENT_NAME_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x107a772c, 0xd5e1, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
#define EFI_COMPONENT_NAME2_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x6a7a5cff, 0xe8d9, 0x4f70, 0xba, 0xda, 0x75, 0xab, 0x30, 0x25, 0xce, 0x14)
#define EFI_LOADED_IMAGE_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)

struct EFI_DRIVER_BINDING_PROTOCOL;

// The firmware may ask this many times for the same controller without ever calling Start, so an
// implementation must leave the controller as it found it.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_SUPPORTED)(
    EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_START)(EFI_DRIVER_BINDING_PROTOCOL *This,
                                                     EFI_HANDLE ControllerHandle,
                                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// With NumberOfChildren above zero, only the children in ChildHandleBuffer are to be stopped; with
// zero, the controller itself is. For a driver that creates children, the firmware makes the first
// kind of call before the second.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_STOP)(EFI_DRIVER_BINDING_PROTOCOL *This,
                                                    EFI_HANDLE ControllerHandle,
                                                    UINTN NumberOfChildren,
                                                    EFI_HANDLE *ChildHandleBuffer);

struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  // Where several drivers support a controller, the firmware tries higher versions first. Four
  // bytes of padding follow, so ImageHandle starts at 32.
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  // The handle that carries this protocol. It may be the image handle, but an image with several
  // bindings needs a handle for each, as one handle holds a protocol only once.
  EFI_HANDLE DriverBindingHandle;
};
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Version) == 24);
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 32);
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48);

struct EFI_COMPONENT_NAME_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_DRIVER_NAME)(EFI_COMPONENT_NAME_PROTOCOL *This,
                                                               CHAR8 *Language,
                                                               CHAR16 **DriverName);
// A null ChildHandle asks for the name of the controller itself rather than of a child. Language
// is 8-bit text while the returned name is 16-bit.
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_CONTROLLER_NAME)(
    EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
    CHAR8 *Language, CHAR16 **ControllerName);

struct EFI_COMPONENT_NAME_PROTOCOL {
  EFI_COMPONENT_NAME_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME_GET_CONTROLLER_NAME GetControllerName;
  // The codes follow each other without a separator, so a search steps by three characters:
  // "engfra" holds eng and fra.
  CHAR8 *SupportedLanguages;  // ISO 639-2 codes, three letters each
};
static_assert(sizeof(EFI_COMPONENT_NAME_PROTOCOL) == 24);

struct EFI_COMPONENT_NAME2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME2_GET_DRIVER_NAME)(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                                                CHAR8 *Language,
                                                                CHAR16 **DriverName);
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME)(
    EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
    CHAR8 *Language, CHAR16 **ControllerName);

struct EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_COMPONENT_NAME2_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME GetControllerName;
  // Tags vary in length, so a search must split at the separator: "en;fr-FR" holds en and fr-FR.
  CHAR8 *SupportedLanguages;  // RFC 4646 tags, separated by ';'
};
static_assert(sizeof(EFI_COMPONENT_NAME2_PROTOCOL) == 24);

#define EFI_LOADED_IMAGE_PROTOCOL_REVISION 0x1000u

// Filled in by the firmware for each image. The 4-byte Revision and LoadOptionsSize are each
// padded to 8, and the two memory types share the 8 bytes at offset 80, which puts Unload at 88.
typedef struct {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // Counts bytes, not characters: the 16-bit text "abc" with its NUL is 8. LoadOptions is untyped
  // data, so a reader must stay within this size and not count on a terminator.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // Called by the firmware before it removes the image, so the function must first undo whatever
  // still points into the image, such as installed protocols and events. An image that leaves it
  // null cannot be unloaded once started.
  EFI_IMAGE_UNLOAD Unload;
} EFI_LOADED_IMAGE_PROTOCOL;
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 16);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);
