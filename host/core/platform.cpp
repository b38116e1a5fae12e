#include "host/core/platform.h"

#include <cstdio>
#include <cstdlib>

namespace quilvane::host {

namespace {

Platform *gCurrent = nullptr;

EFI_STATUS EFIAPI HostAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  return Platform::Current().GetPool().Allocate(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI HostFreePool(VOID *Buffer) { return Platform::Current().GetPool().Free(Buffer); }

}  // namespace

Platform::Platform() {
  if (gCurrent != nullptr) {
    std::fprintf(stderr, "host: a second platform was created while one is current\n");
    std::abort();
  }
  gCurrent = this;

  BootServices_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  BootServices_.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  BootServices_.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  BootServices_.AllocatePool = HostAllocatePool;
  BootServices_.FreePool = HostFreePool;

  RuntimeServices_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  RuntimeServices_.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  RuntimeServices_.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);

  SystemTable_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  SystemTable_.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  SystemTable_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  SystemTable_.FirmwareVendor = const_cast<CHAR16 *>(u"Quilvane host");
  SystemTable_.BootServices = &BootServices_;
  SystemTable_.RuntimeServices = &RuntimeServices_;
}

Platform::~Platform() { gCurrent = nullptr; }

Platform &Platform::Current() {
  if (gCurrent == nullptr) {
    std::fprintf(stderr, "host: no platform is current\n");
    std::abort();
  }
  return *gCurrent;
}

}  // namespace quilvane::host
