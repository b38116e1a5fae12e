/*
 * Keeps the handles, the interfaces installed on them and the interned GUIDs that name the
 * protocols. A handle is the address of its record; BySerial_ owns the record, Handles_ finds it
 * by address and Carriers_ indexes it by protocol, so the three must change together. Installing
 * interns the GUID, stores the interface and announces it at a raised task priority level.
 * Removing or replacing an interface first asks its users to let go, and changes nothing if they
 * refuse.
 */
#include "host/core/protocol_db.h"

#include <algorithm>
#include <cstring>

#include "host/core/platform.h"

namespace quilvane::host {

ProtocolDatabase::ProtocolDatabase(Platform &Owner) : Owner_(Owner) {}
ProtocolDatabase::~ProtocolDatabase() = default;

const EFI_GUID *ProtocolDatabase::Interned(const EFI_GUID &Protocol) const {
  GuidKey Key;
  // The GUID's 16 raw bytes serve as an ordered map key.
  std::memcpy(Key.data(), &Protocol, Key.size());
  auto It = Guids_.find(Key);
  return It == Guids_.end() ? nullptr : It->second.get();
}

const EFI_GUID *ProtocolDatabase::Intern(const EFI_GUID &Protocol) {
  // A known GUID must return its existing copy: filling the slot again would free an address that
  // records and callers still hold.
  if (const EFI_GUID *Known = Interned(Protocol)) return Known;
  GuidKey Key;
  std::memcpy(Key.data(), &Protocol, Key.size());
  auto &Slot = Guids_[Key];
  Slot = std::make_unique<EFI_GUID>(Protocol);
  return Slot.get();
}

// The handle is only looked up, never dereferenced, so an unknown or null one yields nullptr.
ProtocolDatabase::HandleRecord *ProtocolDatabase::Find(EFI_HANDLE Handle) const {
  auto It = Handles_.find(Handle);
  return It == Handles_.end() ? nullptr : It->second;
}

// The result points into the handle's vector, so adding or erasing an interface there can
// invalidate it. A GUID that was never interned cannot be installed, and the lookup does not add
// it.
ProtocolDatabase::InterfaceRecord *ProtocolDatabase::FindInterface(EFI_HANDLE Handle,
                                                                   const EFI_GUID &Protocol) const {
  HandleRecord *Record = Find(Handle);
  const EFI_GUID *Key = Interned(Protocol);
  if (Record == nullptr || Key == nullptr) return nullptr;
  for (auto &Entry : Record->Interfaces) {
    if (Entry.Protocol == Key) return &Entry;
  }
  return nullptr;
}

// A null result can also mean that the protocol is installed with a null interface; StillInstalled
// tells the two apart.
VOID *ProtocolDatabase::InterfaceOf(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  InterfaceRecord *Entry = FindInterface(Handle, Protocol);
  return Entry == nullptr ? nullptr : Entry->Interface;
}

bool ProtocolDatabase::StillInstalled(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                      VOID *Interface) const {
  InterfaceRecord *Entry = FindInterface(Handle, *Protocol);
  return Entry != nullptr && Entry->Interface == Interface;
}

EFI_HANDLE ProtocolDatabase::NewHandle() {
  auto Record = std::make_unique<HandleRecord>();
  Record->Serial = NextSerial_++;
  EFI_HANDLE Handle = Record.get();
  Handles_[Handle] = Record.get();
  // std::move is only a cast until the assignment runs, so Record->Serial is still readable for
  // the key.
  BySerial_[Record->Serial] = std::move(Record);
  return Handle;
}

void ProtocolDatabase::DropIfEmpty(EFI_HANDLE Handle) {
  HandleRecord *Record = Find(Handle);
  if (Record == nullptr || !Record->Interfaces.empty()) return;
  // Erasing from BySerial_ destroys the record, so its serial is copied out and the plain pointer
  // in Handles_ goes first.
  uint64_t Serial = Record->Serial;
  Handles_.erase(Handle);
  BySerial_.erase(Serial);
}

std::vector<EFI_HANDLE> ProtocolDatabase::Handles() const {
  std::vector<EFI_HANDLE> All;
  for (const auto &[Serial, Record] : BySerial_) All.push_back(Record.get());
  return All;
}

size_t ProtocolDatabase::InterfaceCount() const {
  size_t Count = 0;
  for (const auto &[Serial, Record] : BySerial_) Count += Record->Interfaces.size();
  return Count;
}

// Handle must be live, as Record is not checked for null. The serial as inner key keeps the
// carriers in creation order, and the announcement comes last, when the interface can already be
// found.
void ProtocolDatabase::Add(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface) {
  const EFI_GUID *Key = Intern(Protocol);
  HandleRecord *Record = Find(Handle);
  Record->Interfaces.push_back(InterfaceRecord{Key, Interface, {}});
  Carriers_[Key][Record->Serial] = Handle;
  Announce(Handle, Key, Interface);
}

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                     EFI_INTERFACE_TYPE Type, VOID *Interface) {
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  if (*Handle != nullptr) {
    if (Find(*Handle) == nullptr) return EFI_INVALID_PARAMETER;
    // A handle carries a protocol at most once, so a duplicate is refused even with the same
    // interface pointer.
    if (FindInterface(*Handle, *Protocol) != nullptr) return EFI_INVALID_PARAMETER;
  }
  // Arrival notifications run once the database is consistent again, at the caller's level.
  EFI_TPL Old = Owner_.Events().RaiseAtLeast(TPL_NOTIFY);
  // Created only after the checks, so a refused install leaves no empty handle behind.
  if (*Handle == nullptr) *Handle = NewHandle();
  Add(*Handle, *Protocol, Interface);
  Owner_.Events().Restore(Old);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Remove(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface,
                                    bool DropEmptyHandle) {
  if (Find(Handle) == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (!StillInstalled(Handle, Protocol, Interface)) return EFI_NOT_FOUND;
  EFI_STATUS Status = ReleaseUsers(Handle, *Protocol, Interface);
  // Nothing has been erased yet, so a refusal leaves the interface installed.
  if (EFI_ERROR(Status)) return Status;
  HandleRecord *Record = Find(Handle);
  auto &Interfaces = Record->Interfaces;
  const EFI_GUID *Key = Interned(*Protocol);
  Interfaces.erase(
      std::find_if(Interfaces.begin(), Interfaces.end(),
                   [&](const InterfaceRecord &Entry) { return Entry.Protocol == Key; }));
  // Must come before DropIfEmpty, which may free Record.
  Carriers_[Key].erase(Record->Serial);
  if (DropEmptyHandle) DropIfEmpty(Handle);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                       VOID *Interface) {
  return Remove(Handle, Protocol, Interface, true);
}

EFI_STATUS ProtocolDatabase::Reinstall(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                       VOID *OldInterface, VOID *NewInterface) {
  if (Find(Handle) == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (!StillInstalled(Handle, Protocol, OldInterface)) return EFI_NOT_FOUND;
  EFI_STATUS Status = ReleaseUsers(Handle, *Protocol, OldInterface);
  if (EFI_ERROR(Status)) return Status;
  InterfaceRecord *Entry = FindInterface(Handle, *Protocol);
  EFI_TPL Old = Owner_.Events().RaiseAtLeast(TPL_NOTIFY);
  // The handle and protocol stay the same, so Carriers_ needs no change.
  Entry->Interface = NewInterface;
  Announce(Handle, Entry->Protocol, NewInterface);
  Owner_.Events().Restore(Old);
  // Drivers that let go of the old interface bind again to the new one.
  Connect(Handle, nullptr, TRUE);
  // The status of Connect is dropped: the new interface is in place even if no driver binds to it.
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                            VOID **Interface) {
  // With a null agent the open is not recorded, so there is nothing to close.
  return Open(Handle, Protocol, Interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS ProtocolDatabase::ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Buffer,
                                                UINTN *Count) {
  HandleRecord *Record = Find(Handle);
  if (Record == nullptr || Buffer == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  VOID *Memory = nullptr;
  UINTN Size = Record->Interfaces.size() * sizeof(EFI_GUID *);
  EFI_STATUS Status = Owner_.GetPool().Allocate(EfiBootServicesData, Size, &Memory);
  if (EFI_ERROR(Status)) return EFI_OUT_OF_RESOURCES;
  auto **List = static_cast<EFI_GUID **>(Memory);
  for (size_t I = 0; I < Record->Interfaces.size(); I++) {
    // The caller frees the array but not the GUIDs, which are the shared interned copies: they
    // outlive an uninstall, and writing through them would change the protocol's identity for
    // every record.
    List[I] = const_cast<EFI_GUID *>(Record->Interfaces[I].Protocol);
  }
  *Buffer = List;
  *Count = Record->Interfaces.size();
  return EFI_SUCCESS;
}

}  // namespace quilvane::host
