// The host platform's services in one place: the deferred-call, settings and HTTP utilities
// protocols, each installed on a handle of its own through the boot services.
#pragma once

#include <memory>

#include "host/core/platform.h"
#include "host/services/deferred_calls.h"
#include "host/services/http_utilities.h"
#include "host/services/settings.h"
#include "platform/uefi.h"

namespace quilvane::host::services {

struct Options {
  // Each protocol can be left out, to see how the driver copes without it.
  bool DeferredCalls = true;
  bool Settings = true;
  bool HttpUtilities = true;
};

class Services {
 public:
  // Uninstalls whatever is still installed; must run while its platform is alive.
  ~Services();
  Services(const Services &) = delete;
  Services &operator=(const Services &) = delete;

  // Removes every protocol it installed; a second call does nothing. The first failure of
  // the boot services is returned, but every protocol is tried.
  EFI_STATUS Uninstall();

  // The deferred-call store, for the host to queue or dispatch directly.
  DeferredCalls &Deferred() { return Deferred_; }
  // The settings store: overrides made here are what the driver reads. The store works even
  // when its protocol was left out, but the driver cannot reach it then.
  services::Settings &GetSettings() { return Settings_; }

  // The handle each protocol is on; nullptr when left out or uninstalled.
  EFI_HANDLE DeferredCallHandle() const { return DeferredCallHandle_; }
  EFI_HANDLE SettingsHandle() const { return SettingsHandle_; }
  EFI_HANDLE HttpUtilitiesHandle() const { return HttpUtilitiesHandle_; }

 private:
  friend EFI_STATUS Install(Platform &, const Options &, std::unique_ptr<Services> &);
  explicit Services(Platform &Host);

  Platform &Host_;
  DeferredCalls Deferred_;
  services::Settings Settings_;
  EFI_HANDLE DeferredCallHandle_ = nullptr;
  EFI_HANDLE SettingsHandle_ = nullptr;
  EFI_HANDLE HttpUtilitiesHandle_ = nullptr;
};

// Installs the chosen protocols, each on a new handle, and hands back their owner. On failure
// nothing stays installed and Installed is left empty. EFI_UNSUPPORTED when the platform
// cannot install protocols; EFI_ALREADY_STARTED when another settings store is active.
EFI_STATUS Install(Platform &Host, const Options &Opts, std::unique_ptr<Services> &Installed);
inline EFI_STATUS Install(Platform &Host, std::unique_ptr<Services> &Installed) {
  return Install(Host, Options{}, Installed);
}
// Uninstalls and destroys; Installed is empty afterwards. EFI_SUCCESS for an empty pointer.
EFI_STATUS Uninstall(std::unique_ptr<Services> &Installed);

}  // namespace quilvane::host::services
