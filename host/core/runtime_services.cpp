// The runtime-services table: variables from the in-memory store; nothing else is offered.
#include <cstdio>

#include "host/core/interrupts.h"
#include "host/core/platform.h"
#include "host/core/tables.h"

namespace quilvane::host {

namespace {

// Builds the table of runtime services that hosted code calls. The two variable calls pass their
// arguments straight to the current platform's VariableStore and return its status, so validation
// and attribute rules live there. The store is looked up on each call and no state is kept here.
// ResetSystem prints a line and returns, so code after a reset request keeps running, and the
// remaining entries answer EFI_UNSUPPORTED without touching their arguments.
VariableStore &Store() { return Platform::Current().Variables(); }

EFI_STATUS EFIAPI GetTime(EFI_TIME *, EFI_TIME_CAPABILITIES *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetTime(EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data) {
  return Store().GetVariable(Name, Guid, Attributes, DataSize, Data);
}
// A caller can read or write a variable whose name it knows, but cannot enumerate the store
// through this table.
EFI_STATUS EFIAPI GetNextVariableName(UINTN *, CHAR16 *, EFI_GUID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                              VOID *Data) {
  return Store().SetVariable(Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *) { return EFI_UNSUPPORTED; }
// A reset cannot happen in a hosted process; the call is reported and returns.
VOID EFIAPI ResetSystem(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN, VOID *) {
  std::fprintf(stderr, "host: ResetSystem(%d, 0x%llx) ignored\n", static_cast<int>(Type),
               static_cast<unsigned long long>(Status));
}
EFI_STATUS EFIAPI UpdateCapsule(VOID **, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI QueryCapsuleCapabilities(VOID **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) {
  return EFI_UNSUPPORTED;
}

}  // namespace

// Assigns function pointers and nothing else; the table's header stays as the caller left it.
void FillRuntimeServices(EFI_RUNTIME_SERVICES &T) {
  T.GetTime = GetTime;
  T.SetTime = SetTime;
  T.GetWakeupTime = GetWakeupTime;
  T.SetWakeupTime = SetWakeupTime;
  T.SetVirtualAddressMap = SetVirtualAddressMap;
  T.ConvertPointer = ConvertPointer;
  // The two entries that reach the shared store go through Gated; the others are stored as plain
  // functions.
  T.GetVariable = Gated<GetVariable>::Call;
  T.GetNextVariableName = GetNextVariableName;
  T.SetVariable = Gated<SetVariable>::Call;
  T.GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  T.ResetSystem = ResetSystem;
  T.UpdateCapsule = UpdateCapsule;
  T.QueryCapsuleCapabilities = QueryCapsuleCapabilities;
  T.QueryVariableInfo = QueryVariableInfo;
}

}  // namespace quilvane::host
