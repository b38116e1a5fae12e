// QuilvaneNet's entry point.
#include "net/stack.h"

extern "C" EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  net::SetTables(ImageHandle, SystemTable);
  EFI_STATUS Status = net::StartStack();
  if (EFI_ERROR(Status)) return Status;
  net::StopStack();
  return EFI_SUCCESS;
}
