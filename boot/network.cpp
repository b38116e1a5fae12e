#include "boot/network.h"

#include "platform/device_path.h"

namespace boot {

namespace {

#if defined(__x86_64__)
constexpr CHAR16 kArchitecture[] = u"X64";
#elif defined(__aarch64__)
constexpr CHAR16 kArchitecture[] = u"AA64";
#elif defined(__riscv)
constexpr CHAR16 kArchitecture[] = u"RISCV64";
#endif

UINT64 gClockStart = 0;
UINT64 gCountsPerMillisecond = 0;

// The processor's own counter, at a rate measured once against Stall: a timer event's count
// depends on how often the firmware looks at its timers.
UINT64 ReadCounter() {
#if defined(__x86_64__)
  UINT32 Low, High;
  __asm__ volatile("rdtsc" : "=a"(Low), "=d"(High));
  return (static_cast<UINT64>(High) << 32) | Low;
#elif defined(__aarch64__)
  UINT64 Count;
  __asm__ volatile("isb\n\tmrs %0, cntvct_el0" : "=r"(Count));
  return Count;
#elif defined(__riscv)
  UINT64 Count;
  __asm__ volatile("rdtime %0" : "=r"(Count));
  return Count;
#endif
}

EFI_HANDLE FirstHandleWith(EFI_GUID *Protocol) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  EFI_HANDLE First = Count != 0 ? Handles[0] : nullptr;
  gBS->FreePool(Handles);
  return First;
}

// Connects every handle to whatever driver binds to it: the firmware has no connect command,
// and a driver started after the others needs a second round to find what they installed.
VOID ConnectEverything() {
  for (UINTN Round = 0; Round < 2; Round++) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) return;
    for (UINTN I = 0; I < Count; I++) gBS->ConnectController(Handles[I], nullptr, nullptr, TRUE);
    gBS->FreePool(Handles);
  }
}

// Our own image's device and the folder its file is in, as a device path ending in a file
// node for Name in that folder.
EFI_DEVICE_PATH_PROTOCOL *PathBeside(const CHAR16 *Name) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gImage, &gEfiLoadedImageProtocolGuid,
                                    reinterpret_cast<VOID **>(&Self))) ||
      Self == nullptr || Self->DeviceHandle == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Volume = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Self->DeviceHandle, &gEfiDevicePathProtocolGuid,
                                    reinterpret_cast<VOID **>(&Volume))) ||
      Volume == nullptr) {
    return nullptr;
  }
  UINTN VolumeSize = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Volume; !IsDevicePathEnd(Node);) {
    const UINT16 Length = DevicePathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
    VolumeSize += Length;
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        reinterpret_cast<const UINT8 *>(Node) + Length);
  }
  // The folder: our file path node's text up to its last backslash, else \EFI\BOOT\.
  const CHAR16 *Folder = u"\\EFI\\BOOT\\";
  UINTN FolderLength = TextLength(Folder);
  const EFI_DEVICE_PATH_PROTOCOL *Own = Self->FilePath;
  if (Own != nullptr && Own->Type == MEDIA_DEVICE_PATH && Own->SubType == MEDIA_FILEPATH_DP) {
    const CHAR16 *Text = reinterpret_cast<const FILEPATH_DEVICE_PATH *>(Own)->PathName;
    const UINTN Units = (DevicePathNodeLength(Own) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / 2;
    UINTN Slash = Units;
    for (UINTN I = 0; I < Units && Text[I] != 0; I++) {
      if (Text[I] == u'\\') Slash = I;
    }
    if (Slash != Units) {
      Folder = Text;
      FolderLength = Slash + 1;
    }
  }
  const UINTN NameLength = TextLength(Name);
  const UINTN NodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + (FolderLength + NameLength + 1) * 2;
  auto *Path =
      static_cast<UINT8 *>(Allocate(VolumeSize + NodeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (Path == nullptr) return nullptr;
  CopyBytes(Path, Volume, VolumeSize);
  auto *File = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path + VolumeSize);
  File->Type = MEDIA_DEVICE_PATH;
  File->SubType = MEDIA_FILEPATH_DP;
  File->Length[0] = static_cast<UINT8>(NodeSize);
  File->Length[1] = static_cast<UINT8>(NodeSize >> 8);
  auto *Text = reinterpret_cast<CHAR16 *>(Path + VolumeSize + sizeof(EFI_DEVICE_PATH_PROTOCOL));
  CopyBytes(Text, Folder, FolderLength * 2);
  CopyBytes(Text + FolderLength, Name, NameLength * 2);
  Text[FolderLength + NameLength] = 0;
  auto *End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path + VolumeSize + NodeSize);
  End->Type = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End->Length[0] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  End->Length[1] = 0;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

// Loads and starts the driver Base<ARCH>.efi from beside our own file.
EFI_STATUS StartDriverBeside(const CHAR16 *Base) {
  CHAR16 Name[64];
  UINTN Length = 0;
  for (const CHAR16 *P = Base; *P != 0; P++) Name[Length++] = *P;
  for (const CHAR16 *P = kArchitecture; *P != 0; P++) Name[Length++] = *P;
  for (const CHAR16 *P = u".efi"; *P != 0; P++) Name[Length++] = *P;
  Name[Length] = 0;
  EFI_DEVICE_PATH_PROTOCOL *Path = PathBeside(Name);
  if (Path == nullptr) return EFI_NOT_FOUND;
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = gBS->LoadImage(FALSE, gImage, Path, nullptr, 0, &Image);
  Free(Path);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->StartImage(Image, nullptr, nullptr);
  if (EFI_ERROR(Status)) gBS->UnloadImage(Image);
  return Status;
}

}  // namespace

EFI_STATUS FindHttpService(EFI_HANDLE *Controller, const CHAR8 **Problem) {
  *Controller = FirstHandleWith(&gEfiHttpServiceBindingProtocolGuid);
  if (*Controller != nullptr) return EFI_SUCCESS;
  EFI_STATUS Status;
  Line().Text("QuilvaneBoot: no HTTP service: starting the drivers from this volume").Print();
  if (FirstHandleWith(&gEfiTcp4ServiceBindingProtocolGuid) == nullptr) {
    if (EFI_ERROR(Status = StartDriverBeside(u"QuilvaneNet"))) {
      return *Problem = "loading QuilvaneNet.efi from this volume", Status;
    }
  }
  if (EFI_ERROR(Status = StartDriverBeside(u"Quilvane"))) {
    return *Problem = "loading Quilvane.efi from this volume", Status;
  }
  ConnectEverything();
  *Controller = FirstHandleWith(&gEfiHttpServiceBindingProtocolGuid);
  if (*Controller == nullptr) {
    return *Problem = "no network controller took the HTTP driver (no network device?)",
           EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS WaitForAddress(EFI_HANDLE Controller, UINT64 Limit, UINT64 *Waited,
                          EFI_IPv4_ADDRESS *Address) {
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Controller, &gEfiIp4Config2ProtocolGuid,
                                          reinterpret_cast<VOID **>(&Config));
  if (EFI_ERROR(Status)) return Status;
  const UINT64 Start = ClockMilliseconds();
  alignas(8) UINT8 Buffer[sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + 8 * sizeof(EFI_IP4_ROUTE_TABLE)];
  for (;;) {
    UINTN Size = sizeof(Buffer);
    Status = Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, Buffer);
    const auto *Info = reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Buffer);
    *Waited = ClockMilliseconds() - Start;
    if (!EFI_ERROR(Status)) {
      const UINT8 *A = Info->StationAddress.Addr;
      if ((A[0] | A[1] | A[2] | A[3]) != 0) {
        *Address = Info->StationAddress;
        return EFI_SUCCESS;
      }
    }
    if (*Waited >= Limit) return EFI_TIMEOUT;
    gBS->Stall(1000);  // the firmware runs the network's timer inside its services
  }
}

EFI_STATUS StartClock() {
#if defined(__aarch64__)
  UINT64 Frequency;
  __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(Frequency));
  if (Frequency >= 1000) {
    gCountsPerMillisecond = Frequency / 1000;
    gClockStart = ReadCounter();
    return EFI_SUCCESS;
  }
#endif
  // Stall's own rate is the firmware's: on x86 it follows a counter calibrated at boot.
  constexpr UINT64 kMeasure = 20;  // milliseconds
  const UINT64 Before = ReadCounter();
  EFI_STATUS Status = gBS->Stall(kMeasure * 1000);
  if (EFI_ERROR(Status)) return Status;
  gCountsPerMillisecond = (ReadCounter() - Before) / kMeasure;
  if (gCountsPerMillisecond == 0) return EFI_UNSUPPORTED;  // a counter that does not move
  gClockStart = ReadCounter();
  return EFI_SUCCESS;
}

UINT64 ClockMilliseconds() {
  return gCountsPerMillisecond == 0 ? 0 : (ReadCounter() - gClockStart) / gCountsPerMillisecond;
}

}  // namespace boot
