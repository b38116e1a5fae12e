/*
 * Serves numbered settings from one table, both through the installed protocol and through direct
 * calls. The two routes share that table, so a value given to SetSetting is what the next Get
 * through the protocol returns. Values survive UninstallSettings; only a reset brings the defaults
 * back.
 */
#include "firmware/check/platform_settings.h"

namespace check {

namespace {

struct Setting {
  UINTN Number;
  UINT32 Value;
  UINT32 Default;
};

Setting gSettings[] = {{DnsRetryCountSetting, kCheckDnsRetryCount, kCheckDnsRetryCount},
                       {DnsRetryIntervalSetting, kCheckDnsRetryInterval, kCheckDnsRetryInterval},
                       {IoTimeoutSetting, kCheckIoTimeout, kCheckIoTimeout},
                       {TcpBufferSizeSetting, kCheckTcpBufferSize, kCheckTcpBufferSize}};

// Null asks the firmware for a new handle, which it writes here.
EFI_HANDLE gHandle = nullptr;

Setting *Find(UINTN Number) {
  for (Setting &S : gSettings) {
    if (S.Number == Number) return &S;
  }
  return nullptr;
}

UINT32 EFIAPI Get(UINTN Number) {
  Setting *S = Find(Number);
  // An unknown number reads as 0, just like a setting whose value is 0.
  return S == nullptr ? 0 : S->Value;
}

EFI_STATUS EFIAPI Set(UINTN Number, UINT32 Value) {
  Setting *S = Find(Number);
  if (S == nullptr) return EFI_NOT_FOUND;
  S->Value = Value;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Reset(UINTN Number) {
  Setting *S = Find(Number);
  if (S == nullptr) return EFI_NOT_FOUND;
  S->Value = S->Default;
  return EFI_SUCCESS;
}

PLATFORM_SETTINGS_PROTOCOL gProtocol = {1, Set, Reset, Get};

}  // namespace

EFI_STATUS InstallSettings() {
  return gBS->InstallProtocolInterface(&gHandle, &gPlatformSettingsProtocolGuid,
                                       EFI_NATIVE_INTERFACE, &gProtocol);
}

EFI_STATUS UninstallSettings() {
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(gHandle, &gPlatformSettingsProtocolGuid, &gProtocol);
  // Kept on failure, so that the uninstall can be tried again.
  if (!EFI_ERROR(Status)) gHandle = nullptr;
  return Status;
}

VOID SetSetting(UINTN Number, UINT32 Value) { Set(Number, Value); }

VOID ResetSettings() {
  for (Setting &S : gSettings) S.Value = S.Default;
}

}  // namespace check
