// Counts the driver's pool use on real firmware. The boot-services table that the driver is
// handed gets its AllocatePool and FreePool (and the members that hand out pool buffers for the
// caller to free) wrapped, with the table's CRC32 recomputed by the firmware's CalculateCrc32.
// Every buffer that reaches the driver through the table is the driver's until it is freed.
#pragma once

#include "firmware/check/check.h"

namespace check {

EFI_STATUS StartPoolAccounting();
// Puts the firmware's own members back; what was counted stays readable.
VOID StopPoolAccounting();

UINTN DriverAllocationsOutstanding();
// Frees through the table of memory that no one had from it: a double free, or a buffer that
// was never the driver's.
UINTN StrayFrees();
// Blocks the driver was given in all, and the most it held at once.
UINTN DriverAllocations();
UINTN DriverAllocationsPeak();
// Whether Buffer is a block of the driver's that has not been freed.
BOOLEAN IsDriverAllocation(const VOID *Buffer);

}  // namespace check
