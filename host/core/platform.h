// The host platform: one UEFI boot-services environment in this process. Its tables are plain
// EFIAPI functions, so exactly one Platform is current at a time.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "host/core/clock.h"
#include "host/core/events.h"
#include "host/core/interrupts.h"
#include "host/core/pool.h"
#include "host/core/protocol_db.h"
#include "host/core/variables.h"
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
  static Platform *CurrentOrNull();

  EFI_SYSTEM_TABLE *SystemTable() { return &SystemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return &BootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &RuntimeServices_; }
  Pool &GetPool() { return Pool_; }
  Clock &GetClock() { return Clock_; }
  EventSystem &Events() { return Events_; }
  ProtocolDatabase &Protocols() { return Protocols_; }
  VariableStore &Variables() { return Variables_; }
  // The interrupting mode; off unless a schedule is set.
  Interrupts &GetInterrupts() { return Interrupts_; }

  // Fires due timers and runs the notify functions allowed at the current level. Host
  // components that wait for the outside world (a network's Poll) call it as they go.
  void Tick() { Events_.Tick(); }
  EFI_TPL CurrentTpl() const { return Events_.CurrentTpl(); }

  // What a test checks after an unload: nothing left behind.
  std::vector<EFI_HANDLE> Handles() const { return Protocols_.Handles(); }
  size_t HandleCount() const { return Protocols_.HandleCount(); }
  size_t ProtocolCount() const { return Protocols_.InterfaceCount(); }
  size_t EventCount() const { return Events_.Count(); }

  // The image loader's part of UnloadImage: after the image's own Unload has succeeded,
  // Release(Image) frees what loading it took (the mapping, the loaded-image protocol).
  void SetImageRelease(EFI_HANDLE Image, std::function<void(EFI_HANDLE)> Release);
  void ClearImageRelease(EFI_HANDLE Image);
  EFI_STATUS UnloadImage(EFI_HANDLE Image);

  uint64_t NextMonotonicCount() { return MonotonicCount_++; }

  // The console of the system table (ConOut and StdErr, on Handle); nullptr takes it away.
  // The table's CRC32 is made anew.
  void SetConsole(EFI_HANDLE Handle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Output);

 private:
  Pool Pool_;
  Clock Clock_{*this};
  EventSystem Events_{*this};
  ProtocolDatabase Protocols_{*this};
  VariableStore Variables_;
  Interrupts Interrupts_{*this};
  std::unordered_map<EFI_HANDLE, std::function<void(EFI_HANDLE)>> ImageReleases_;
  uint64_t MonotonicCount_ = 0;
  EFI_SYSTEM_TABLE SystemTable_{};
  EFI_BOOT_SERVICES BootServices_{};
  EFI_RUNTIME_SERVICES RuntimeServices_{};
};

}  // namespace quilvane::host
