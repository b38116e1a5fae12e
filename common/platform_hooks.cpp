/*
 * Keeps the driver-wide protocol pointers. A settings read goes through GetSettingsProtocol, which
 * searches until the platform has a protocol and uses the built-in record meanwhile.
 * ForgetPlatformHooks clears the pointers, so the next read searches again.
 */
#include "common/platform_hooks.h"

#include "common/globals.h"

DEFERRED_CALL_PROTOCOL *gDeferredCall = nullptr;
EFI_HTTP_UTILITIES_PROTOCOL *gHttpUtilities = nullptr;

namespace {

PLATFORM_SETTINGS_PROTOCOL *gSettings = nullptr;

UINT32 EFIAPI BuiltInSettingsGet(UINTN Number) { return DefaultSettingValue(Number); }

EFI_STATUS EFIAPI BuiltInSettingsSet(UINTN Number, UINT32 Value) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI BuiltInSettingsReset(UINTN Number) { return EFI_UNSUPPORTED; }

// Stands in while the platform offers no settings protocol; not cached, so a protocol that
// arrives later is still found.
PLATFORM_SETTINGS_PROTOCOL gBuiltInSettings = {0, BuiltInSettingsSet, BuiltInSettingsReset,
                                               BuiltInSettingsGet};

}  // namespace

PLATFORM_SETTINGS_PROTOCOL *GetSettingsProtocol() {
  if (gSettings != nullptr) return gSettings;
  // The pointer, not the status, tells whether a protocol was found; while it stays null, the next
  // call searches again.
  gBS->LocateProtocol(&gPlatformSettingsProtocolGuid, nullptr,
                      reinterpret_cast<VOID **>(&gSettings));
  return gSettings != nullptr ? gSettings : &gBuiltInSettings;
}

UINT32 ReadSetting(UINTN Number) { return GetSettingsProtocol()->Get(Number); }

VOID ForgetPlatformHooks() {
  gDeferredCall = nullptr;
  gHttpUtilities = nullptr;
  gSettings = nullptr;
}
