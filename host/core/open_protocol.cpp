// OpenProtocol, CloseProtocol and OpenProtocolInformation: who uses an interface, and how.
#include <algorithm>

#include "host/core/platform.h"
#include "host/core/protocol_db.h"

namespace quilvane::host {

namespace {
constexpr UINT32 kByDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;
}  // namespace

// Checks the arguments, looks up the interface, lets the existing opens decide between a conflict
// and a reuse, then records a new open. *Interface stays untouched on a bad argument or
// EFI_ACCESS_DENIED, and becomes null when the handle lacks the protocol.
EFI_STATUS ProtocolDatabase::Open(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                  EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  // Compared as a whole value, like the switch below: the only combination of flags accepted is by
  // driver with exclusive.
  const bool Test = Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
  if (!Test && Interface == nullptr) return EFI_INVALID_PARAMETER;
  if (Find(Handle) == nullptr) return EFI_INVALID_PARAMETER;
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (Find(Agent) == nullptr || Find(Controller) == nullptr) return EFI_INVALID_PARAMETER;
      if (Handle == Controller) return EFI_INVALID_PARAMETER;  // a handle is not its own child
      break;
    case kByDriver:
    case kByDriver | kExclusive:
      if (Find(Agent) == nullptr || Find(Controller) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case kExclusive:
      if (Find(Agent) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }

  InterfaceRecord *Entry = FindInterface(Handle, *Protocol);
  if (Entry == nullptr) {
    if (!Test) *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  // Entry is captured by reference, so an open that looked it up again after a disconnect hands
  // out the current interface. EFI_ALREADY_STARTED delivers the interface too.
  auto Give = [&](EFI_STATUS Status) {
    if (!Test) *Interface = Entry->Interface;
    return Status;
  };

  bool ByDriver = false;
  bool Exclusive = false;
  for (auto &Open : Entry->Opens) {
    const bool Same = Open.Agent == Agent && Open.Attributes == Attributes;
    if ((Open.Attributes & kByDriver) != 0) {
      ByDriver = true;
      if (Same) return Give(EFI_ALREADY_STARTED);
    }
    if ((Open.Attributes & kExclusive) != 0) {
      Exclusive = true;
    } else if (Same && Open.Controller == Controller) {
      // The same agent, controller and attributes share one record: a second
      // EFI_OPEN_PROTOCOL_GET_PROTOCOL open raises OpenCount from 1 to 2 instead of adding
      // another.
      Open.OpenCount++;
      return Give(EFI_SUCCESS);
    }
  }

  if (Attributes == kByDriver && (Exclusive || ByDriver)) return EFI_ACCESS_DENIED;
  if ((Attributes & kExclusive) != 0) {
    if (Exclusive) return EFI_ACCESS_DENIED;
    // Exclusive use takes the interface away from the drivers that have it: each is asked to
    // stop, and one that will not makes the open fail.
    while (ByDriver) {
      auto Found =
          std::find_if(Entry->Opens.begin(), Entry->Opens.end(),
                       [](const OpenRecord &Open) { return (Open.Attributes & kByDriver); });
      // ByDriver is never cleared, so the loop ends here once no driver record is left.
      if (Found == Entry->Opens.end()) break;
      // Copied out before the call, because stopping the driver can change the list Found points
      // into.
      EFI_HANDLE Holder = Found->Agent;
      EFI_STATUS Status = Disconnect(Handle, Holder, nullptr);
      // Stopping a driver may take away the interface or the handle itself, so both are looked up
      // afresh before Entry is used again.
      if (Find(Handle) == nullptr) return EFI_INVALID_PARAMETER;
      if ((Entry = FindInterface(Handle, *Protocol)) == nullptr) {
        if (!Test) *Interface = nullptr;
        return EFI_UNSUPPORTED;
      }
      // A successful status is not enough: if the holder's record remained, the next turn would
      // find it again, perhaps without end.
      bool Holds = std::any_of(Entry->Opens.begin(), Entry->Opens.end(), [&](const auto &Open) {
        return Open.Agent == Holder && (Open.Attributes & kByDriver) != 0;
      });
      if (EFI_ERROR(Status) || Holds) return EFI_ACCESS_DENIED;
    }
  }

  // A null agent, as HandleProtocol passes, leaves no record, so such use never blocks a later
  // open.
  if (Agent != nullptr) Entry->Opens.push_back(OpenRecord{Agent, Controller, Attributes, 1});
  return Give(EFI_SUCCESS);
}

// Drops matching records whatever their attributes and OpenCount, so one close ends two identical
// opens. A null Controller matches only opens made with a null one.
EFI_STATUS ProtocolDatabase::Close(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE Agent,
                                   EFI_HANDLE Controller) {
  if (Find(Handle) == nullptr || Find(Agent) == nullptr || Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Controller != nullptr && Find(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRecord *Entry = FindInterface(Handle, *Protocol);
  if (Entry == nullptr) return EFI_NOT_FOUND;
  size_t Removed = std::erase_if(Entry->Opens, [&](const OpenRecord &Open) {
    return Open.Agent == Agent && Open.Controller == Controller;
  });
  return Removed == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Copies the open records into pool memory, so later opens and closes do not alter the result.
// Entries and Count are written only on success; with no opens, one slot is allocated and Count is
// 0.
EFI_STATUS ProtocolDatabase::OpenInformation(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                             EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Entries,
                                             UINTN *Count) {
  if (Find(Handle) == nullptr || Protocol == nullptr || Entries == nullptr || Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  InterfaceRecord *Entry = FindInterface(Handle, *Protocol);
  if (Entry == nullptr) return EFI_NOT_FOUND;
  VOID *Memory = nullptr;
  // An interface that nobody has open still yields a buffer the caller frees.
  size_t Slots = std::max<size_t>(Entry->Opens.size(), 1);
  if (EFI_ERROR(Owner_.GetPool().Allocate(
          EfiBootServicesData, Slots * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &Memory))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *List = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(Memory);
  for (size_t I = 0; I < Entry->Opens.size(); I++) {
    const OpenRecord &Open = Entry->Opens[I];
    List[I] = {Open.Agent, Open.Controller, Open.Attributes, Open.OpenCount};
  }
  *Entries = List;
  *Count = Entry->Opens.size();
  return EFI_SUCCESS;
}

}  // namespace quilvane::host
