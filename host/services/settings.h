// PLATFORM_SETTINGS_PROTOCOL of the host platform: numbered 32-bit settings with built-in
// defaults that the host's caller may override. The protocol's members take no This, so they
// act on the one store that is active (made so by Install); with none active, Get answers the
// defaults and Set and Reset fail with EFI_NOT_READY.
#pragma once

#include <map>

#include "platform/uefi.h"

namespace quilvane::host::services {

class Settings {
 public:
  static constexpr UINT64 kRevision = 0x00010000;

  Settings();
  Settings(const Settings &) = delete;
  Settings &operator=(const Settings &) = delete;
  ~Settings();

  // The built-in value of a setting: 973 = 3, 974 = 2, 975 = 5000 (ms), 976 = 2097152 (bytes);
  // 0 for any other number.
  static UINT32 Default(UINTN Number);

  // The override if there is one, else the default.
  UINT32 Get(UINTN Number) const;
  // Any number may be given a value, including one without a default.
  void Set(UINTN Number, UINT32 Value);
  // Back to the default.
  void Reset(UINTN Number);
  void ResetAll();

  PLATFORM_SETTINGS_PROTOCOL *Protocol() { return &Protocol_; }

  // Makes this the store the protocol's members use. EFI_ALREADY_STARTED when another is.
  EFI_STATUS Activate();
  void Deactivate();
  static Settings *Active();

 private:
  PLATFORM_SETTINGS_PROTOCOL Protocol_;
  std::map<UINTN, UINT32> Overrides_;
};

}  // namespace quilvane::host::services
