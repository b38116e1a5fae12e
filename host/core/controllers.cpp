// ConnectController and DisconnectController through the driver bindings in the database, and
// the release of an interface that drivers still use.
#include <algorithm>

#include "host/core/platform.h"
#include "host/core/protocol_db.h"
#include "platform/guids.h"

namespace quilvane::host {

namespace {
constexpr UINT32 kByDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 kByChild = EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
// Opens made with these attributes need no matching close, so ReleaseUsers drops their records
// itself instead of refusing because of them.
constexpr UINT32 kNeedsNoClose = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL |
                                 EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
}  // namespace

// The child handles that Agent (any agent when null) created on Controller, in the order of
// their opens.
std::vector<EFI_HANDLE> ProtocolDatabase::ChildrenOf(EFI_HANDLE Controller,
                                                     EFI_HANDLE Agent) const {
  std::vector<EFI_HANDLE> Children;
  HandleRecord *Record = Find(Controller);
  if (Record == nullptr) return Children;
  for (const auto &Entry : Record->Interfaces) {
    for (const auto &Open : Entry.Opens) {
      if ((Open.Attributes & kByChild) == 0) continue;
      if (Agent != nullptr && Open.Agent != Agent) continue;
      // An agent can hold several by-child opens for one child, on the same interface or on
      // different ones. Listing the child once keeps the count passed to Stop right, and lets
      // Disconnect read a size of 1 as a single child.
      if (std::find(Children.begin(), Children.end(), Open.Controller) == Children.end()) {
        Children.push_back(Open.Controller);
      }
    }
  }
  return Children;
}

EFI_STATUS ProtocolDatabase::Connect(EFI_HANDLE Controller, EFI_HANDLE *DriverImages,
                                     BOOLEAN Recursive) {
  // One set serves the whole walk, so a handle reached by two paths is connected once and a loop
  // among the children comes to an end.
  std::set<EFI_HANDLE> Visited;
  return ConnectOne(Controller, DriverImages, Recursive, Visited);
}

// Offers the controller to the candidate drivers until none accepts it, then, if asked, goes down
// to its children. The result speaks for this controller alone: EFI_NOT_FOUND comes back when no
// driver was started here, even if one was started on a child.
EFI_STATUS ProtocolDatabase::ConnectOne(EFI_HANDLE Controller, EFI_HANDLE *DriverImages,
                                        BOOLEAN Recursive, std::set<EFI_HANDLE> &Visited) {
  if (Find(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  Visited.insert(Controller);
  struct Candidate {
    EFI_HANDLE Handle;
    EFI_DRIVER_BINDING_PROTOCOL *Binding;
    bool Done;
  };
  std::vector<Candidate> Drivers;
  auto Consider = [&](EFI_HANDLE Handle) {
    auto *Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(
        InterfaceOf(Handle, gEfiDriverBindingProtocolGuid));
    if (Binding != nullptr) Drivers.push_back({Handle, Binding, false});
  };
  // A given list ends with a null handle and is asked in the caller's order; without one, each
  // handle in the database is considered. Handles that carry no driver binding are passed over
  // silently in both cases.
  if (DriverImages != nullptr) {
    for (EFI_HANDLE *Image = DriverImages; *Image != nullptr; Image++) Consider(*Image);
  } else {
    for (EFI_HANDLE Handle : Handles()) Consider(Handle);
    // Higher versions are asked first, and equal ones keep the order of Handles(): versions 0x10,
    // 0x20, 0x10 on A, B, C are asked as B, A, C.
    std::stable_sort(Drivers.begin(), Drivers.end(), [](const Candidate &A, const Candidate &B) {
      return A.Binding->Version > B.Binding->Version;
    });
  }

  // After each start the remaining drivers are asked again from the top: a started driver may
  // have made the controller interesting to another one.
  bool Started = false;
  // The loop ends because each restart marks one more driver as done, so three candidates cause at
  // most three restarts. The controller is looked up again each time, since a start may have
  // removed it.
  for (bool Again = true; Again && Find(Controller) != nullptr;) {
    Again = false;
    for (Candidate &Driver : Drivers) {
      if (Driver.Done) continue;
      // The stored pointer is compared with a fresh lookup before it is dereferenced, because the
      // driver behind it may be gone by now.
      if (InterfaceOf(Driver.Handle, gEfiDriverBindingProtocolGuid) != Driver.Binding) {
        Driver.Done = true;  // unloaded by an earlier start
        continue;
      }
      if (Driver.Binding->Supported(Driver.Binding, Controller, nullptr) != EFI_SUCCESS) continue;
      // Set before Start and whatever its result, so that a driver which supports the controller
      // but fails to start is not asked again without end.
      Driver.Done = true;
      if (Driver.Binding->Start(Driver.Binding, Controller, nullptr) == EFI_SUCCESS) Started = true;
      Again = true;
      break;
    }
  }

  if (Recursive) {
    // ChildrenOf returns a copy, so starts on one child may change the opens while the loop runs.
    // For the same reason each child is looked up again before use.
    for (EFI_HANDLE Child : ChildrenOf(Controller, nullptr)) {
      if (Visited.count(Child) == 0 && Find(Child) != nullptr) {
        // The caller's driver list applies to the top controller alone; children are offered to
        // all drivers. Their statuses are dropped.
        ConnectOne(Child, nullptr, TRUE, Visited);
      }
    }
  }
  return Started ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Stops one driver, or all that manage the controller when DriverImage is null. With a Child,
// drivers that did not create it are left alone.
EFI_STATUS ProtocolDatabase::Disconnect(EFI_HANDLE Controller, EFI_HANDLE DriverImage,
                                        EFI_HANDLE Child) {
  HandleRecord *Record = Find(Controller);
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  if (DriverImage != nullptr && Find(DriverImage) == nullptr) return EFI_INVALID_PARAMETER;
  if (Child != nullptr && Find(Child) == nullptr) return EFI_INVALID_PARAMETER;

  // The agents are gathered before any Stop is called, because a Stop may close opens and so
  // change the lists being walked here.
  std::vector<EFI_HANDLE> Drivers;
  if (DriverImage != nullptr) {
    Drivers.push_back(DriverImage);
  } else {
    for (const auto &Entry : Record->Interfaces) {
      for (const auto &Open : Entry.Opens) {
        if ((Open.Attributes & kByDriver) != 0 &&
            std::find(Drivers.begin(), Drivers.end(), Open.Agent) == Drivers.end()) {
          Drivers.push_back(Open.Agent);
        }
      }
    }
  }

  size_t Stopped = 0;
  EFI_STATUS Failure = EFI_SUCCESS;
  for (EFI_HANDLE Agent : Drivers) {
    // The record is looked up again in each round; a pointer kept across a Stop could be stale.
    if ((Record = Find(Controller)) == nullptr) break;  // a stop took the controller away
    auto *Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(
        InterfaceOf(Agent, gEfiDriverBindingProtocolGuid));
    if (Binding == nullptr) {
      if (DriverImage != nullptr) return EFI_INVALID_PARAMETER;  // not a driver at all
      continue;
    }
    // Checked here even for agents gathered above, since stopping one driver may have made another
    // let go. A driver named by the caller has not been checked at all until now.
    bool Manages = false;
    for (const auto &Entry : Record->Interfaces) {
      Manages |= std::any_of(Entry.Opens.begin(), Entry.Opens.end(), [&](const auto &Open) {
        return Open.Agent == Agent && (Open.Attributes & kByDriver) != 0;
      });
    }
    if (!Manages) continue;
    std::vector<EFI_HANDLE> Children = ChildrenOf(Controller, Agent);
    if (Child != nullptr && std::find(Children.begin(), Children.end(), Child) == Children.end()) {
      continue;
    }
    // The children go first; the driver lets go of the controller itself only when no child of
    // it is left.
    EFI_STATUS Status = EFI_SUCCESS;
    if (!Children.empty()) {
      EFI_HANDLE One = Child;
      Status = Child != nullptr
                   ? Binding->Stop(Binding, Controller, 1, &One)
                   : Binding->Stop(Binding, Controller, Children.size(), Children.data());
    }
    // With two children and Child given, that child is stopped and the driver stays on the
    // controller. If Child was the only one, or no Child was given, the driver is told to release
    // the controller too. A failed stop of the children skips this step.
    if (!EFI_ERROR(Status) && (Child == nullptr || Children.size() == 1)) {
      Status = Binding->Stop(Binding, Controller, 0, nullptr);
    }
    if (EFI_ERROR(Status)) {
      Failure = Status;
    } else {
      Stopped++;
    }
  }
  // One successful stop outweighs failures of other drivers. When no driver qualified, Stopped is
  // 0 and Failure is still EFI_SUCCESS, so having nothing to do counts as success; otherwise the
  // last failure is returned.
  return Stopped > 0 || Failure == EFI_SUCCESS ? EFI_SUCCESS : Failure;
}

// Clears an interface of its users: by-driver holders are disconnected one at a time, then the
// opens that need no close are forgotten. An open that is still left, such as a by-child one,
// leads to EFI_ACCESS_DENIED.
EFI_STATUS ProtocolDatabase::ReleaseUsers(EFI_HANDLE Handle, const EFI_GUID &Protocol,
                                          VOID *Interface) {
  bool Disconnected = false;
  auto Refuse = [&]() {
    // Whatever was stopped on the way is started again: the interface stays as it was.
    if (Disconnected && Find(Handle) != nullptr) Connect(Handle, nullptr, TRUE);
    return EFI_ACCESS_DENIED;
  };
  for (;;) {
    // Also what allows Entry to be used without a null test below. It is repeated after
    // Disconnect, because a driver's Stop may have removed the interface or the whole handle.
    if (!StillInstalled(Handle, &Protocol, Interface)) return EFI_NOT_FOUND;
    InterfaceRecord *Entry = FindInterface(Handle, Protocol);
    auto Found = std::find_if(Entry->Opens.begin(), Entry->Opens.end(),
                              [](const OpenRecord &Open) { return (Open.Attributes & kByDriver); });
    if (Found == Entry->Opens.end()) break;
    // Copied out, because Disconnect may change the list that Found points into.
    EFI_HANDLE Holder = Found->Agent;
    EFI_STATUS Status = Disconnect(Handle, Holder, nullptr);
    // Set even when Disconnect failed: it may have stopped children, or another driver's part,
    // before the failure, and Refuse must then reconnect.
    Disconnected = true;
    if (!StillInstalled(Handle, &Protocol, Interface)) return EFI_NOT_FOUND;
    Entry = FindInterface(Handle, Protocol);
    // A driver that reports success but keeps its open would be asked forever.
    bool Holds = std::any_of(Entry->Opens.begin(), Entry->Opens.end(), [&](const auto &Open) {
      return Open.Agent == Holder && (Open.Attributes & kByDriver) != 0;
    });
    if (EFI_ERROR(Status) || Holds) return Refuse();
  }
  InterfaceRecord *Entry = FindInterface(Handle, Protocol);
  std::erase_if(Entry->Opens,
                [](const OpenRecord &Open) { return (Open.Attributes & kNeedsNoClose) != 0; });
  if (!Entry->Opens.empty()) return Refuse();
  return EFI_SUCCESS;
}

}  // namespace quilvane::host
