#include "host/core/platform.h"

#include <cstdio>
#include <cstdlib>

#include "host/core/tables.h"

namespace quilvane::host {

namespace {
Platform *gCurrent = nullptr;

template <typename Table>
void Seal(Table &T, UINT64 Signature) {
  T.Hdr.Signature = Signature;
  T.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  T.Hdr.HeaderSize = sizeof(Table);
  // The checksum covers its own field, which must therefore be zero while it is computed.
  T.Hdr.CRC32 = 0;
  T.Hdr.CRC32 = Crc32(&T, sizeof(Table));
}
}  // namespace

Platform::Platform() {
  if (gCurrent != nullptr) {
    std::fprintf(stderr, "host: a second platform was created while one is current\n");
    std::abort();
  }
  gCurrent = this;

  FillBootServices(BootServices_);
  Seal(BootServices_, EFI_BOOT_SERVICES_SIGNATURE);
  FillRuntimeServices(RuntimeServices_);
  Seal(RuntimeServices_, EFI_RUNTIME_SERVICES_SIGNATURE);

  SystemTable_.FirmwareVendor = const_cast<CHAR16 *>(u"Quilvane host");
  SystemTable_.BootServices = &BootServices_;
  SystemTable_.RuntimeServices = &RuntimeServices_;
  Seal(SystemTable_, EFI_SYSTEM_TABLE_SIGNATURE);
}

// This runs before the members are destroyed, so Current() already aborts during their teardown.
Platform::~Platform() { gCurrent = nullptr; }

void Platform::SetConsole(EFI_HANDLE Handle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Output) {
  SystemTable_.ConsoleOutHandle = Handle;
  SystemTable_.ConOut = Output;
  SystemTable_.StandardErrorHandle = Handle;
  SystemTable_.StdErr = Output;
  Seal(SystemTable_, EFI_SYSTEM_TABLE_SIGNATURE);
}

Platform *Platform::CurrentOrNull() { return gCurrent; }

Platform &Platform::Current() {
  if (gCurrent == nullptr) {
    std::fprintf(stderr, "host: no platform is current\n");
    std::abort();
  }
  return *gCurrent;
}

}  // namespace quilvane::host
