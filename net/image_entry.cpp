// QuilvaneNet's entry point: a boot-service driver that installs its driver binding and the
// services the firmware lacks, then waits to be connected.
#include "net/net.h"

namespace net {
EFI_STATUS StartDriver(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}

extern "C" EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return net::StartDriver(ImageHandle, SystemTable);
}
