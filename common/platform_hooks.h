// The platform services located once and used driver-wide: deferred calls, numbered settings
// and the HTTP utilities.
#pragma once

#include "platform/uefi.h"

// Located by the image entry; the entry fails when there is none.
extern DEFERRED_CALL_PROTOCOL *gDeferredCall;
// Located at entry or on the protocol's arrival; NULL until then.
extern EFI_HTTP_UTILITIES_PROTOCOL *gHttpUtilities;

// The platform's settings protocol, located on first use; while the platform has none, a
// built-in one that answers DefaultSettingValue. Never NULL.
PLATFORM_SETTINGS_PROTOCOL *GetSettingsProtocol();

// GetSettingsProtocol()->Get(Number).
UINT32 ReadSetting(UINTN Number);

// Drops every located pointer, so that a new entry (or a new platform under test) locates afresh.
VOID ForgetPlatformHooks();
