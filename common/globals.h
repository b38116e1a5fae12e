// The tables the image was handed. Set by the image entry (or by a test that drives the
// driver's code directly); read everywhere else.
#pragma once

#include "platform/uefi.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

// Keeps the tables of the platform that loaded the image.
void SetSystemTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
