// The handle and protocol database of the host platform: handles with their protocol
// interfaces, who has each interface open and how, arrival notifications, and the driver-model
// services built on them (ConnectController, DisconnectController).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/uefi.h"

namespace quilvane::host {

class Platform;

class ProtocolDatabase {
 public:
  explicit ProtocolDatabase(Platform &Owner);
  ProtocolDatabase(const ProtocolDatabase &) = delete;
  ProtocolDatabase &operator=(const ProtocolDatabase &) = delete;
  ~ProtocolDatabase();

  // The boot services, with their statuses.
  EFI_STATUS Install(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                     VOID *Interface);
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface);
  EFI_STATUS Reinstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface,
                       VOID *NewInterface);
  using InterfaceList = std::vector<std::pair<const EFI_GUID *, VOID *>>;
  EFI_STATUS InstallMultiple(EFI_HANDLE *Handle, const InterfaceList &Interfaces);
  EFI_STATUS UninstallMultiple(EFI_HANDLE Handle, const InterfaceList &Interfaces);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Buffer, UINTN *Count);
  EFI_STATUS RegisterNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                          VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                VOID *SearchKey, UINTN *Count, EFI_HANDLE **Buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  EFI_STATUS Open(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                  EFI_HANDLE Controller, UINT32 Attributes);
  EFI_STATUS Close(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE Agent,
                   EFI_HANDLE Controller);
  EFI_STATUS OpenInformation(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                             EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Entries, UINTN *Count);
  EFI_STATUS Connect(EFI_HANDLE Controller, EFI_HANDLE *DriverImages, BOOLEAN Recursive);
  EFI_STATUS Disconnect(EFI_HANDLE Controller, EFI_HANDLE DriverImage, EFI_HANDLE Child);

  // For tests and host components.
  bool IsHandle(EFI_HANDLE Handle) const { return Find(Handle) != nullptr; }
  std::vector<EFI_HANDLE> Handles() const;
  size_t HandleCount() const { return Handles_.size(); }
  size_t InterfaceCount() const;
  // The interface of Protocol on Handle, or nullptr; records no open.
  VOID *InterfaceOf(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  // Closing an event ends the registrations that signal it.
  void ForgetEvent(EFI_EVENT Event);

 private:
  struct OpenRecord {
    EFI_HANDLE Agent;
    EFI_HANDLE Controller;
    UINT32 Attributes;
    UINT32 OpenCount;
  };
  struct InterfaceRecord {
    const EFI_GUID *Protocol;  // interned: compared by address
    VOID *Interface;
    std::vector<OpenRecord> Opens;
  };
  struct HandleRecord {
    uint64_t Serial;
    std::vector<InterfaceRecord> Interfaces;
  };
  struct Registration {
    const EFI_GUID *Protocol;
    EFI_EVENT Event;
    std::deque<std::pair<EFI_HANDLE, VOID *>> Arrivals;  // not yet handed out
  };
  using GuidKey = std::array<uint8_t, sizeof(EFI_GUID)>;

  const EFI_GUID *Intern(const EFI_GUID &Protocol);
  const EFI_GUID *Interned(const EFI_GUID &Protocol) const;
  HandleRecord *Find(EFI_HANDLE Handle) const;
  InterfaceRecord *FindInterface(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  EFI_HANDLE NewHandle();
  void DropIfEmpty(EFI_HANDLE Handle);
  // Adds the interface and queues its arrival for the registrations; the caller has checked.
  void Add(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface);
  void Announce(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface);
  // Asks every driver that has the interface open by driver to let go, then drops the opens
  // that need no close; EFI_ACCESS_DENIED (with the drivers reconnected) when some open stays.
  EFI_STATUS ReleaseUsers(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface);
  EFI_STATUS Remove(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface,
                    bool DropEmptyHandle);
  std::vector<EFI_HANDLE> Search(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                 VOID *SearchKey, EFI_STATUS *Status);
  std::vector<EFI_HANDLE> ChildrenOf(EFI_HANDLE Controller, EFI_HANDLE Agent) const;
  EFI_STATUS ConnectOne(EFI_HANDLE Controller, EFI_HANDLE *DriverImages, BOOLEAN Recursive,
                        std::set<EFI_HANDLE> &Visited);
  Registration *FindRegistration(VOID *Key) const;
  bool StillInstalled(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) const;

  Platform &Owner_;
  std::map<uint64_t, std::unique_ptr<HandleRecord>> BySerial_;  // creation order
  std::unordered_map<EFI_HANDLE, HandleRecord *> Handles_;
  std::map<GuidKey, std::unique_ptr<EFI_GUID>> Guids_;  // never shrinks: handed-out addresses
  // The handles that carry each protocol, in creation order: a search by protocol, as every
  // progress notification makes, visits those alone rather than every handle.
  std::unordered_map<const EFI_GUID *, std::map<uint64_t, EFI_HANDLE>> Carriers_;
  // The handles that carry a protocol, in creation order; empty for one never installed.
  const std::map<uint64_t, EFI_HANDLE> &CarriersOf(const EFI_GUID &Protocol) const;
  std::vector<std::unique_ptr<Registration>> Registrations_;
  uint64_t NextSerial_ = 1;
};

}  // namespace quilvane::host
