// Device paths, as far as naming a file on a volume for the firmware's image loader.
#pragma once

#include "platform/base.h"

#define EFI_DEVICE_PATH_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x09576e91, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
inline EFI_GUID gEfiDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

#define MEDIA_DEVICE_PATH 0x04
#define MEDIA_FILEPATH_DP 0x04
#define END_DEVICE_PATH_TYPE 0x7f
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xff

static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

// A file path node: its header, then the path as NUL-terminated 16-bit text.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  CHAR16 PathName[1];
} FILEPATH_DEVICE_PATH;
static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == 4);

// The length of one node, which its header stores least significant byte first.
inline UINT16 DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
}

inline BOOLEAN IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
