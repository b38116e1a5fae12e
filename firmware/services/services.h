// The protocols that U-Boot lacks and every image of ours that stands in for a platform brings
// along: the firmware check and QuilvaneNet. They are built into each such image, which hands
// them its own boot-services table and memory first.
#pragma once

#include "platform/uefi.h"

namespace services {

struct Environment {
  EFI_BOOT_SERVICES *BootServices;  // for the services' own calls
  VOID *(*Allocate)(UINTN Size);    // the services' own memory, zeroed; nullptr when none
  VOID (*Free)(VOID *Buffer);
  VOID *(*AllocateForCaller)(UINTN Size);  // memory handed to a caller, which frees it
  VOID (*FreeFromCaller)(VOID *Buffer);
};

// Before any service is installed.
VOID SetEnvironment(const Environment &Given);

extern EFI_BOOT_SERVICES *gBS;
VOID *Allocate(UINTN Size);
VOID Free(VOID *Buffer);
VOID *AllocateForCaller(UINTN Size);
VOID FreeFromCaller(VOID *Buffer);

UINTN TextLength(const CHAR8 *Text);
VOID CopyBytes(VOID *To, const VOID *From, UINTN Length);

// Bytes somewhere else, not owned.
struct Span {
  const CHAR8 *Data;
  UINTN Length;
};

}  // namespace services
