// The image's entry point. Until the driver proper is wired in, the image loads and declines.
#include "common/globals.h"

// The loaded image keeps the platform's tables in a pointer record of its own, as the driver
// proper will; this keeps the image's relocation table meaningful meanwhile.
EFI_SYSTEM_TABLE **gTableSlot = &gST;

extern "C" EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SetSystemTables(ImageHandle, SystemTable);
  return *gTableSlot != nullptr ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}
