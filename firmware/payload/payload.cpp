// The image the firmware network test boots over HTTP: it says what it was started with (its
// load options, and the initrd its starter offers through EFI_LOAD_FILE2_PROTOCOL on the Linux
// initrd media device path, as a Linux kernel's stub would load it), then powers the machine
// off, or returns where the firmware cannot.
#include "platform/console.h"
#include "platform/driver_model.h"
#include "platform/guids.h"
#include "platform/load_file.h"
#include "platform/uefi.h"

namespace {

EFI_SYSTEM_TABLE *gST = nullptr;

VOID Print(const CHAR16 *Text) {
  gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(Text));
}

VOID PrintNumber(UINT64 Value) {
  CHAR16 Digits[24];
  UINTN At = sizeof(Digits) / sizeof(Digits[0]) - 1;
  Digits[At] = 0;
  do {
    Digits[--At] = static_cast<CHAR16>(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  Print(Digits + At);
}

// The initrd's size and a sum of its bytes, so that the test can tell it is the one served.
VOID ReportInitrd(EFI_BOOT_SERVICES *BS) {
  INITRD_MEDIA_DEVICE_PATH Wanted = {
      {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
       LINUX_EFI_INITRD_MEDIA_GUID},
      {END_DEVICE_PATH_TYPE,
       END_ENTIRE_DEVICE_PATH_SUBTYPE,
       {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};
  EFI_DEVICE_PATH_PROTOCOL *Path = &Wanted.Vendor.Header;
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(BS->LocateDevicePath(&gEfiLoadFile2ProtocolGuid, &Path, &Handle))) {
    Print(u"payload: no initrd\r\n");
    return;
  }
  EFI_LOAD_FILE2_PROTOCOL *Load = nullptr;
  if (EFI_ERROR(BS->HandleProtocol(Handle, &gEfiLoadFile2ProtocolGuid,
                                   reinterpret_cast<VOID **>(&Load)))) {
    Print(u"payload: no initrd\r\n");
    return;
  }
  UINTN Size = 0;
  if (Load->LoadFile(Load, Path, FALSE, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) {
    Print(u"payload: initrd refused its size\r\n");
    return;
  }
  VOID *Buffer = nullptr;
  if (EFI_ERROR(BS->AllocatePool(EfiLoaderData, Size == 0 ? 1 : Size, &Buffer))) return;
  if (EFI_ERROR(Load->LoadFile(Load, Path, FALSE, &Size, Buffer))) {
    Print(u"payload: initrd refused its bytes\r\n");
  } else {
    UINT64 Sum = 0;
    for (UINTN I = 0; I < Size; I++) Sum += static_cast<UINT8 *>(Buffer)[I];
    Print(u"payload: initrd ");
    PrintNumber(Size);
    Print(u" bytes, byte sum ");
    PrintNumber(Sum);
    Print(u"\r\n");
  }
  BS->FreePool(Buffer);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI PayloadEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gST = SystemTable;
  EFI_BOOT_SERVICES *BS = SystemTable->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  Print(u"payload: started, load options: [");
  if (!EFI_ERROR(BS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                    reinterpret_cast<VOID **>(&Self))) &&
      Self->LoadOptions != nullptr) {
    Print(static_cast<CHAR16 *>(Self->LoadOptions));
  }
  Print(u"]\r\n");
  ReportInitrd(BS);
  Print(u"payload: powering off\r\n");
  SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
