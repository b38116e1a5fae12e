// The boot-services table: EFIAPI entry points that forward to the current platform. Members
// that the driver never calls answer EFI_UNSUPPORTED.
#include <array>
#include <cstring>
#include <vector>

#include "host/core/interrupts.h"
#include "host/core/platform.h"
#include "host/core/tables.h"

namespace quilvane::host {

namespace {

// Supplies the function pointers of the boot-services table. Each forwarding entry asks for the
// current platform at the moment it is called and hands its arguments to that platform's events,
// pool or protocol database, so this code keeps no platform state and follows a change of platform
// at once. FillBootServices puts the entries into a table, nearly all through Gated; the two
// variadic ones go in directly, gather their arguments with ReadPairs and hold an InterruptGate
// themselves. Crc32 is computed here and backs the table's checksum service.
Platform &P() { return Platform::Current(); }
EventSystem &Ev() { return Platform::Current().Events(); }
ProtocolDatabase &Db() { return Platform::Current().Protocols(); }

// The returned level is what the caller later gives to RestoreTpl, so raises and restores must
// nest in pairs.
EFI_TPL EFIAPI RaiseTpl(EFI_TPL NewTpl) { return Ev().Raise(NewTpl); }
VOID EFIAPI RestoreTpl(EFI_TPL OldTpl) { Ev().Restore(OldTpl); }

// The parameters are unnamed because nothing reads or writes them: on this refusal the caller's
// address keeps its old value, so the status must be looked at first.
EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS, UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetMemoryMap(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  return P().GetPool().Allocate(Type, Size, Buffer);
}
// The buffer goes to the pool of whichever platform is current now, so it must be freed while the
// platform that allocated it is still the current one.
EFI_STATUS EFIAPI FreePool(VOID *Buffer) { return P().GetPool().Free(Buffer); }

// Shares Create with CreateEventEx; the null passed before Event is the group, which makes this an
// event without one.
EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify,
                              VOID *Context, EFI_EVENT *Event) {
  return Ev().Create(Type, NotifyTpl, Notify, Context, nullptr, Event);
}
EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify,
                                const VOID *Context, const EFI_GUID *Group, EFI_EVENT *Event) {
  return Ev().Create(Type, NotifyTpl, Notify, Context, Group, Event);
}
EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 Time) {
  return Ev().SetTimer(Event, Type, Time);
}
EFI_STATUS EFIAPI WaitForEvent(UINTN Count, EFI_EVENT *Events, UINTN *Index) {
  return Ev().Wait(Count, Events, Index);
}
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) { return Ev().Signal(Event); }
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) { return Ev().Close(Event); }
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) { return Ev().Check(Event); }

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                           EFI_INTERFACE_TYPE Type, VOID *Interface) {
  return Db().Install(Handle, Protocol, Type, Interface);
}
EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Old,
                                             VOID *New) {
  return Db().Reinstall(Handle, Protocol, Old, New);
}
EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                             VOID *Interface) {
  return Db().Uninstall(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  return Db().HandleProtocol(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Key) {
  return Db().RegisterNotify(Protocol, Event, Key);
}
EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                               VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer) {
  return Db().LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
}
EFI_STATUS EFIAPI LocateDevicePath(EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID *, VOID *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN,
                            EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN *, CHAR16 **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) { return EFI_UNSUPPORTED; }
// Alone among the image services here, this one is forwarded, and to the platform itself rather
// than to the protocol database.
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE Image) { return P().UnloadImage(Image); }
EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *Count) {
  // Checked here because the result is stored here, not by the platform. The test comes before the
  // counter is asked, so a refused call uses up no count.
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = P().NextMonotonicCount();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Stall(UINTN Microseconds) { return Ev().Stall(Microseconds); }
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16 *) { return EFI_UNSUPPORTED; }

// The unnamed device path is dropped: passing one changes nothing about which drivers are tried.
EFI_STATUS EFIAPI ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImages,
                                    EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN Recursive) {
  return Db().Connect(Controller, DriverImages, Recursive);
}
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImage,
                                       EFI_HANDLE Child) {
  return Db().Disconnect(Controller, DriverImage, Child);
}
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface,
                               EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
  return Db().Open(Handle, Protocol, Interface, Agent, Controller, Attributes);
}
EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE Agent,
                                EFI_HANDLE Controller) {
  return Db().Close(Handle, Protocol, Agent, Controller);
}
EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Entries,
                                          UINTN *Count) {
  return Db().OpenInformation(Handle, Protocol, Entries, Count);
}
EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Buffer, UINTN *Count) {
  return Db().ProtocolsPerHandle(Handle, Buffer, Count);
}
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                     VOID *SearchKey, UINTN *Count, EFI_HANDLE **Buffer) {
  return Db().LocateHandleBuffer(SearchType, Protocol, SearchKey, Count, Buffer);
}
EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  return Db().LocateProtocol(Protocol, Registration, Interface);
}

// The lists end with a null GUID pointer; each GUID is followed by its interface.
ProtocolDatabase::InterfaceList ReadPairs(EFI_VA_LIST &Args) {
  ProtocolDatabase::InterfaceList Pairs;
  // For the arguments G1, I1, G2, null, null the loop yields two pairs: the first null is G2's
  // interface and is kept, and only the second, read in a GUID's place, ends the list.
  for (;;) {
    auto *Protocol = EFI_VA_ARG(Args, EFI_GUID *);
    // Must come before the next fetch: the terminator has no interface after it, and reading past
    // the last argument is undefined.
    if (Protocol == nullptr) break;
    Pairs.emplace_back(Protocol, EFI_VA_ARG(Args, VOID *));
  }
  return Pairs;
}

// Variadic members cannot be wrapped, so they open their own gate.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  // Declared first so that it is destroyed last, covering the argument reading, the database call
  // and the release of Pairs.
  InterruptGate Gate;
  EFI_VA_LIST Args;
  EFI_VA_START(Args, Handle);
  ProtocolDatabase::InterfaceList Pairs = ReadPairs(Args);
  // The list must be closed in the function that started it, which is why ReadPairs only borrows
  // it by reference. Pairs no longer depends on it.
  EFI_VA_END(Args);
  return Db().InstallMultiple(Handle, Pairs);
}

// Unlike the install entry, this takes the handle itself, not a pointer to it; the argument list
// has the same shape.
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  InterruptGate Gate;
  EFI_VA_LIST Args;
  EFI_VA_START(Args, Handle);
  ProtocolDatabase::InterfaceList Pairs = ReadPairs(Args);
  EFI_VA_END(Args);
  return Db().UninstallMultiple(Handle, Pairs);
}

EFI_STATUS EFIAPI CalculateCrc32(VOID *Data, UINTN Size, UINT32 *Crc) {
  // An empty range is refused here, although Crc32 itself accepts one and returns 0.
  if (Data == nullptr || Size == 0 || Crc == nullptr) return EFI_INVALID_PARAMETER;
  *Crc = Crc32(Data, Size);
  return EFI_SUCCESS;
}
// Overlapping ranges are allowed, as for memmove.
VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  // memmove must not be given null pointers even for zero bytes, so an empty copy never reaches
  // it.
  if (Length != 0) std::memmove(Destination, Source, Length);
}
VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  // Size and value change places: memset takes the value first.
  if (Size != 0) std::memset(Buffer, Value, Size);
}

}  // namespace

// Table-driven, reflected CRC-32, one lookup per byte. Data is not read when Size is 0, and the
// result is then 0, as the two inversions cancel.
UINT32 Crc32(const VOID *Data, UINTN Size) {
  // Built on the first call and kept; the language makes this initialisation run once even with
  // concurrent callers.
  static const auto Table = [] {
    std::array<UINT32, 256> Made{};
    for (UINT32 I = 0; I < 256; I++) {
      UINT32 C = I;
      // For I = 128, seven shifts bring C to 1, and the eighth step finds the low bit set, so
      // entry 128 is 0xEDB88320 itself.
      for (int Bit = 0; Bit < 8; Bit++) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
      Made[I] = C;
    }
    return Made;
  }();
  UINT32 Crc = 0xFFFFFFFFu;
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  // For the single byte 0xFF the index is 0 and entry 0 is 0, leaving 0x00FFFFFF; the final
  // inversion gives 0xFF000000.
  for (UINTN I = 0; I < Size; I++) Crc = Table[(Crc ^ Bytes[I]) & 0xFF] ^ (Crc >> 8);
  return Crc ^ 0xFFFFFFFFu;
}

// Only stores pointers, so no platform need be current yet. Members not assigned here, such as the
// table header, keep what T already held. A new service needs both its function above and a line
// here.
void FillBootServices(EFI_BOOT_SERVICES &T) {
  T.RaiseTPL = Gated<RaiseTpl>::Call;
  T.RestoreTPL = Gated<RestoreTpl>::Call;
  T.AllocatePages = Gated<AllocatePages>::Call;
  T.FreePages = Gated<FreePages>::Call;
  T.GetMemoryMap = Gated<GetMemoryMap>::Call;
  T.AllocatePool = Gated<AllocatePool>::Call;
  T.FreePool = Gated<FreePool>::Call;
  T.CreateEvent = Gated<CreateEvent>::Call;
  T.SetTimer = Gated<SetTimer>::Call;
  T.WaitForEvent = Gated<WaitForEvent>::Call;
  T.SignalEvent = Gated<SignalEvent>::Call;
  T.CloseEvent = Gated<CloseEvent>::Call;
  T.CheckEvent = Gated<CheckEvent>::Call;
  T.InstallProtocolInterface = Gated<InstallProtocolInterface>::Call;
  T.ReinstallProtocolInterface = Gated<ReinstallProtocolInterface>::Call;
  T.UninstallProtocolInterface = Gated<UninstallProtocolInterface>::Call;
  T.HandleProtocol = Gated<HandleProtocol>::Call;
  T.Reserved = nullptr;
  T.RegisterProtocolNotify = Gated<RegisterProtocolNotify>::Call;
  T.LocateHandle = Gated<LocateHandle>::Call;
  T.LocateDevicePath = Gated<LocateDevicePath>::Call;
  T.InstallConfigurationTable = Gated<InstallConfigurationTable>::Call;
  T.LoadImage = Gated<LoadImage>::Call;
  T.StartImage = Gated<StartImage>::Call;
  T.Exit = Gated<Exit>::Call;
  T.UnloadImage = Gated<UnloadImage>::Call;
  T.ExitBootServices = Gated<ExitBootServices>::Call;
  T.GetNextMonotonicCount = Gated<GetNextMonotonicCount>::Call;
  T.Stall = Gated<Stall>::Call;
  T.SetWatchdogTimer = Gated<SetWatchdogTimer>::Call;
  T.ConnectController = Gated<ConnectController>::Call;
  T.DisconnectController = Gated<DisconnectController>::Call;
  T.OpenProtocol = Gated<OpenProtocol>::Call;
  T.CloseProtocol = Gated<CloseProtocol>::Call;
  T.OpenProtocolInformation = Gated<OpenProtocolInformation>::Call;
  T.ProtocolsPerHandle = Gated<ProtocolsPerHandle>::Call;
  T.LocateHandleBuffer = Gated<LocateHandleBuffer>::Call;
  T.LocateProtocol = Gated<LocateProtocol>::Call;
  // These two bypass Gated, so the InterruptGate at the top of each body is the only one they get;
  // removing it would leave them ungated.
  T.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  T.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  // The checksum and memory services touch no platform, yet go through Gated like the rest.
  T.CalculateCrc32 = Gated<CalculateCrc32>::Call;
  T.CopyMem = Gated<CopyMem>::Call;
  T.SetMem = Gated<SetMem>::Call;
  T.CreateEventEx = Gated<CreateEventEx>::Call;
}

}  // namespace quilvane::host
