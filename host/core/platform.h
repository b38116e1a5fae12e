// The host platform: one UEFI boot-services environment in this process. Its tables are plain
// EFIAPI functions, so exactly one Platform is current at a time.
#pragma once

#include <memory>

#include "host/core/pool.h"
#include "platform/uefi.h"

namespace quilvane::host {

class Platform {
 public:
  Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;
  ~Platform();

  // The platform whose tables are in use; aborts when there is none.
  static Platform &Current();

  EFI_SYSTEM_TABLE *SystemTable() { return &SystemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return &BootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &RuntimeServices_; }
  Pool &GetPool() { return Pool_; }

 private:
  Pool Pool_;
  EFI_SYSTEM_TABLE SystemTable_{};
  EFI_BOOT_SERVICES BootServices_{};
  EFI_RUNTIME_SERVICES RuntimeServices_{};
};

}  // namespace quilvane::host
