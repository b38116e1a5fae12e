/*
 * Swaps five members of the shared boot-services table for wrappers that call the firmware through
 * gBS and note each block handed out in gLive. gBS is a separate copy of the table, so the check's
 * own calls through it are not counted and the wrappers do not call themselves. SetTables must
 * therefore have run before StartPoolAccounting. The counters are never reset: a second start goes
 * on from the earlier figures.
 */
#include "firmware/check/pool_accounting.h"

namespace check {

namespace {

constexpr UINTN kCapacity = 8192;

VOID **gLive = nullptr;  // the driver's blocks not yet freed, in the check's own memory
UINTN gLiveCount = 0;
BOOLEAN gOverflowed = FALSE;  // more blocks at once than the list holds
UINTN gStrayFrees = 0;
UINTN gAllocations = 0;
UINTN gPeak = 0;

VOID Track(VOID *Buffer) {
  if (Buffer == nullptr) return;
  // A block beyond 8192 is not recorded, and gAllocations and gPeak miss it too. The flag stays
  // set, so DriverAllocationsOutstanding reports 8193 from then on.
  if (gLiveCount == kCapacity) {
    gOverflowed = TRUE;
    return;
  }
  gLive[gLiveCount++] = Buffer;
  gAllocations++;
  if (gLiveCount > gPeak) gPeak = gLiveCount;
}

BOOLEAN Untrack(const VOID *Buffer) {
  // Most blocks go soon after they came: the search starts at the newest.
  for (UINTN I = gLiveCount; I != 0; I--) {
    if (gLive[I - 1] == Buffer) {
      // The last entry fills the gap, so nothing is shifted: removing A from A, B, C leaves C, B.
      gLive[I - 1] = gLive[--gLiveCount];
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS EFIAPI CountedAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  EFI_STATUS Status = gBS->AllocatePool(PoolType, Size, Buffer);
  if (!EFI_ERROR(Status) && Buffer != nullptr) Track(*Buffer);
  return Status;
}

EFI_STATUS EFIAPI CountedFreePool(VOID *Buffer) {
  // Struck off before the real free, because a freed address may be handed out again at once. A
  // stray free is counted and still passed on, so the caller sees the firmware's own status.
  if (!Untrack(Buffer)) gStrayFrees++;
  return gBS->FreePool(Buffer);
}

EFI_STATUS EFIAPI CountedLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                            VOID *SearchKey, UINTN *NoHandles,
                                            EFI_HANDLE **Buffer) {
  EFI_STATUS Status = gBS->LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
  if (!EFI_ERROR(Status) && Buffer != nullptr) Track(*Buffer);
  return Status;
}

EFI_STATUS EFIAPI CountedOpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                 EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Entries,
                                                 UINTN *EntryCount) {
  EFI_STATUS Status = gBS->OpenProtocolInformation(Handle, Protocol, Entries, EntryCount);
  if (!EFI_ERROR(Status) && Entries != nullptr) Track(*Entries);
  return Status;
}

EFI_STATUS EFIAPI CountedProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Protocols,
                                            UINTN *Count) {
  EFI_STATUS Status = gBS->ProtocolsPerHandle(Handle, Protocols, Count);
  if (!EFI_ERROR(Status) && Protocols != nullptr) Track(*Protocols);
  return Status;
}

EFI_STATUS RecomputeCrc(EFI_BOOT_SERVICES *Table) {
  // The checksum is defined over the header with this field at zero.
  Table->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  EFI_STATUS Status = gBS->CalculateCrc32(Table, Table->Hdr.HeaderSize, &Crc);
  if (EFI_ERROR(Status)) return Status;
  Table->Hdr.CRC32 = Crc;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS StartPoolAccounting() {
  if (gLive == nullptr) {
    // Allocate goes through gBS, so the list does not appear in its own count.
    gLive = static_cast<VOID **>(Allocate(kCapacity * sizeof(VOID *)));
    if (gLive == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  EFI_BOOT_SERVICES *Shared = gST->BootServices;
  // Keeps event notifications from running while the members and the CRC disagree.
  EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  Shared->AllocatePool = CountedAllocatePool;
  Shared->FreePool = CountedFreePool;
  Shared->LocateHandleBuffer = CountedLocateHandleBuffer;
  Shared->OpenProtocolInformation = CountedOpenProtocolInformation;
  Shared->ProtocolsPerHandle = CountedProtocolsPerHandle;
  EFI_STATUS Status = RecomputeCrc(Shared);
  gBS->RestoreTPL(Old);
  return Status;
}

VOID StopPoolAccounting() {
  EFI_BOOT_SERVICES *Shared = gST->BootServices;
  EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  // gBS still holds the members from before the wrapping. Blocks freed after this point are no
  // longer struck off and stay outstanding.
  Shared->AllocatePool = gBS->AllocatePool;
  Shared->FreePool = gBS->FreePool;
  Shared->LocateHandleBuffer = gBS->LocateHandleBuffer;
  Shared->OpenProtocolInformation = gBS->OpenProtocolInformation;
  Shared->ProtocolsPerHandle = gBS->ProtocolsPerHandle;
  RecomputeCrc(Shared);
  gBS->RestoreTPL(Old);
}

UINTN DriverAllocationsOutstanding() { return gOverflowed ? kCapacity + 1 : gLiveCount; }

UINTN StrayFrees() { return gStrayFrees; }
UINTN DriverAllocations() { return gAllocations; }
UINTN DriverAllocationsPeak() { return gPeak; }

BOOLEAN IsDriverAllocation(const VOID *Buffer) {
  for (UINTN I = 0; I < gLiveCount; I++) {
    // Matches only the start address of a block, not a pointer into it.
    if (gLive[I] == Buffer) return TRUE;
  }
  return FALSE;
}

}  // namespace check
