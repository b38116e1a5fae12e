// Finding handles and interfaces, and the notifications of protocol arrivals.
#include <algorithm>

#include "host/core/platform.h"
#include "host/core/protocol_db.h"

namespace quilvane::host {

// The key is the address of the registration itself. It is compared but never dereferenced, so a
// stale or foreign key gives null.
ProtocolDatabase::Registration *ProtocolDatabase::FindRegistration(VOID *Key) const {
  for (const auto &Entry : Registrations_) {
    if (Entry.get() == Key) return Entry.get();
  }
  return nullptr;
}

void ProtocolDatabase::Announce(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  std::vector<EFI_EVENT> Events;
  for (const auto &Entry : Registrations_) {
    // Pointers are compared, not GUID contents. This works because RegisterNotify stores the
    // interned address, and the caller must pass the interned one too.
    if (Entry->Protocol != Protocol) continue;
    // Each registration has its own queue, so taking an arrival from one leaves the others
    // untouched.
    Entry->Arrivals.emplace_back(Handle, Interface);
    Events.push_back(Entry->Event);
  }
  // Only marked here: the caller holds TPL_NOTIFY and its restore runs the notify functions.
  for (EFI_EVENT Event : Events) Owner_.Events().MarkSignalled(Event);
}

// Returns a reference to the live map, or to a shared empty one when the GUID was never interned
// or has no entry, so callers need no null case. Installs and removals may change the map, so it
// should not be held across them.
const std::map<uint64_t, EFI_HANDLE> &ProtocolDatabase::CarriersOf(const EFI_GUID &Protocol) const {
  static const std::map<uint64_t, EFI_HANDLE> kNone;
  const EFI_GUID *Key = Interned(Protocol);
  if (Key == nullptr) return kNone;
  auto It = Carriers_.find(Key);
  return It == Carriers_.end() ? kNone : It->second;
}

// Dropping a registration also discards its pending arrivals and makes its key invalid. Close
// calls this for each event it closes.
void ProtocolDatabase::ForgetEvent(EFI_EVENT Event) {
  std::erase_if(Registrations_, [&](const auto &Entry) { return Entry->Event == Event; });
}

EFI_STATUS ProtocolDatabase::RegisterNotify(const EFI_GUID *Protocol, EFI_EVENT Event,
                                            VOID **Registration) {
  if (Protocol == nullptr || Registration == nullptr || !Owner_.Events().IsEvent(Event)) {
    return EFI_INVALID_PARAMETER;
  }
  auto Entry = std::make_unique<ProtocolDatabase::Registration>();
  // Interned even if no handle carries the protocol yet, so that a later arrival matches by
  // address.
  Entry->Protocol = Intern(*Protocol);
  Entry->Event = Event;
  *Registration = Entry.get();
  // Moving the owner into the vector leaves the entry at the same address, so the key just handed
  // out stays valid as the vector grows. Arrivals starts empty: interfaces installed earlier are
  // not reported.
  Registrations_.push_back(std::move(Entry));
  return EFI_SUCCESS;
}

// The handles that a search names. For ByRegisterNotify that is the next arrival only, left in
// place until the caller has taken it.
std::vector<EFI_HANDLE> ProtocolDatabase::Search(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                 const EFI_GUID *Protocol, VOID *SearchKey,
                                                 EFI_STATUS *Status) {
  std::vector<EFI_HANDLE> Found;
  *Status = EFI_SUCCESS;
  switch (SearchType) {
    case AllHandles:
      return Handles();
    case ByProtocol:
      if (Protocol == nullptr) {
        *Status = EFI_INVALID_PARAMETER;
        return Found;
      }
      // Handles come out in ascending serial order, the order of the map's keys.
      for (const auto &[Serial, Handle] : CarriersOf(*Protocol)) Found.push_back(Handle);
      return Found;
    case ByRegisterNotify: {
      Registration *Entry = FindRegistration(SearchKey);
      if (Entry == nullptr) {
        *Status = EFI_INVALID_PARAMETER;
        return Found;
      }
      auto &Arrivals = Entry->Arrivals;
      // Arrivals whose interface has gone since are dropped for good. With A removed and B still
      // installed, A is popped and B is returned, but B stays at the front until the caller pops
      // it.
      while (!Arrivals.empty() &&
             !StillInstalled(Arrivals.front().first, Entry->Protocol, Arrivals.front().second)) {
        Arrivals.pop_front();
      }
      if (!Arrivals.empty()) Found.push_back(Arrivals.front().first);
      return Found;
    }
  }
  *Status = EFI_INVALID_PARAMETER;
  return Found;
}

// Can be called with a size of 0 and a null buffer to learn the size needed. With 8-byte handles,
// three matches and a size of 16 give EFI_BUFFER_TOO_SMALL and a size of 24.
EFI_STATUS ProtocolDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType,
                                          const EFI_GUID *Protocol, VOID *SearchKey,
                                          UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (BufferSize == nullptr || (*BufferSize > 0 && Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status;
  std::vector<EFI_HANDLE> Found = Search(SearchType, Protocol, SearchKey, &Status);
  if (EFI_ERROR(Status)) return Status;
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  // No match is reported before the size is compared, so an empty result is never taken for a
  // buffer that is large enough.
  if (Found.empty()) {
    *BufferSize = 0;
    return EFI_NOT_FOUND;
  }
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::copy(Found.begin(), Found.end(), Buffer);
  *BufferSize = Needed;
  // The arrival is consumed only once the handle has been delivered, so a caller whose buffer was
  // too small gets the same one on the next try. The registration exists, since Search has just
  // found it.
  if (SearchType == ByRegisterNotify) FindRegistration(SearchKey)->Arrivals.pop_front();
  return EFI_SUCCESS;
}

// Like LocateHandle, but the array comes from the pool and passes to the caller. On failure Count
// is 0 and Buffer is null.
EFI_STATUS ProtocolDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                const EFI_GUID *Protocol, VOID *SearchKey,
                                                UINTN *Count, EFI_HANDLE **Buffer) {
  if (Count == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Count = 0;
  *Buffer = nullptr;
  EFI_STATUS Status;
  std::vector<EFI_HANDLE> Found = Search(SearchType, Protocol, SearchKey, &Status);
  if (EFI_ERROR(Status)) return Status;
  if (Found.empty()) return EFI_NOT_FOUND;
  VOID *Memory = nullptr;
  if (EFI_ERROR(Owner_.GetPool().Allocate(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE),
                                          &Memory))) {
    // Returning here leaves a pending arrival in its queue, so the search can be repeated.
    return EFI_OUT_OF_RESOURCES;
  }
  std::copy(Found.begin(), Found.end(), static_cast<EFI_HANDLE *>(Memory));
  *Buffer = static_cast<EFI_HANDLE *>(Memory);
  *Count = Found.size();
  if (SearchType == ByRegisterNotify) FindRegistration(SearchKey)->Arrivals.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                            VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  // With a registration, its own protocol decides what is returned; Protocol must still be
  // non-null.
  if (Registration != nullptr) {
    ProtocolDatabase::Registration *Entry = FindRegistration(Registration);
    if (Entry == nullptr) return EFI_INVALID_PARAMETER;
    auto &Arrivals = Entry->Arrivals;
    while (!Arrivals.empty()) {
      auto [Handle, Candidate] = Arrivals.front();
      // Popped before the test, so a removed interface is discarded and a live one is handed out
      // once per registration. Repeated calls walk through the arrivals until EFI_NOT_FOUND.
      Arrivals.pop_front();
      if (StillInstalled(Handle, Entry->Protocol, Candidate)) {
        *Interface = Candidate;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  const auto &Carriers = CarriersOf(*Protocol);
  if (Carriers.empty()) return EFI_NOT_FOUND;
  *Interface = FindInterface(Carriers.begin()->second, *Protocol)->Interface;
  return EFI_SUCCESS;
}

}  // namespace quilvane::host
