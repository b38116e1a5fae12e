// EFI_LOAD_FILE2_PROTOCOL and the vendor media device path a Linux kernel's stub looks for to
// load its initrd from whoever started it.
#pragma once

#include "platform/base.h"
#include "platform/device_path.h"

#define EFI_LOAD_FILE2_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d)
inline EFI_GUID gEfiLoadFile2ProtocolGuid = EFI_LOAD_FILE2_PROTOCOL_GUID;

#define LINUX_EFI_INITRD_MEDIA_GUID \
  EFI_GUID_VALUE(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68)
inline EFI_GUID gLinuxEfiInitrdMediaGuid = LINUX_EFI_INITRD_MEDIA_GUID;

#define MEDIA_VENDOR_DP 0x03

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
} VENDOR_DEVICE_PATH;
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

// The initrd's whole device path: the vendor node, then the end node.
typedef struct __attribute__((packed)) {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
} INITRD_MEDIA_DEVICE_PATH;
static_assert(sizeof(INITRD_MEDIA_DEVICE_PATH) == 24);

struct EFI_LOAD_FILE2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE2)(EFI_LOAD_FILE2_PROTOCOL *This,
                                           EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                           UINTN *BufferSize, VOID *Buffer);

struct EFI_LOAD_FILE2_PROTOCOL {
  EFI_LOAD_FILE2 LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 8);
