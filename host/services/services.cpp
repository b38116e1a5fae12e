/*
 * Publishes the chosen host services as protocols, each on a handle of its own, and takes them
 * back. A handle field that is not null records that its protocol is installed; removal relies on
 * this, so it can run after a partial install or a second time. Installation builds the whole
 * object first and hands it to the caller only when each requested step has succeeded.
 */
#include "host/services/services.h"

namespace quilvane::host::services {

namespace {

EFI_STATUS InstallOne(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE *Handle, EFI_GUID *Guid,
                      VOID *Interface) {
  // Starting from a null handle makes the firmware create a new one. *Handle is set only on
  // success, so after a failure it still reads as not installed.
  EFI_HANDLE NewHandle = nullptr;
  EFI_STATUS Status =
      BootServices->InstallMultipleProtocolInterfaces(&NewHandle, Guid, Interface, nullptr);
  if (!EFI_ERROR(Status)) *Handle = NewHandle;
  return Status;
}

EFI_STATUS UninstallOne(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE *Handle, EFI_GUID *Guid,
                        VOID *Interface) {
  if (*Handle == nullptr) return EFI_SUCCESS;
  EFI_STATUS Status =
      BootServices->UninstallMultipleProtocolInterfaces(*Handle, Guid, Interface, nullptr);
  if (!EFI_ERROR(Status)) *Handle = nullptr;
  return Status;
}

}  // namespace

Services::Services(Platform &Host) : Host_(Host), Deferred_(Host) {}

Services::~Services() { Uninstall(); }

EFI_STATUS Services::Uninstall() {
  EFI_BOOT_SERVICES *BootServices = Host_.BootServices();
  EFI_STATUS Result = EFI_SUCCESS;
  // The initialisers run in order, the reverse of installation, and a failure in one does not stop
  // the others. The loop below then reports the first error.
  const EFI_STATUS Statuses[] = {
      UninstallOne(BootServices, &HttpUtilitiesHandle_, &gEfiHttpUtilitiesProtocolGuid,
                   HttpUtilities()),
      UninstallOne(BootServices, &SettingsHandle_, &gPlatformSettingsProtocolGuid,
                   Settings_.Protocol()),
      UninstallOne(BootServices, &DeferredCallHandle_, &gDeferredCallProtocolGuid,
                   Deferred_.Protocol()),
  };
  for (EFI_STATUS Status : Statuses) {
    if (EFI_ERROR(Status) && !EFI_ERROR(Result)) Result = Status;
  }
  // Settings_ stays active while its protocol is still installed; a handle that was never set also
  // leads to deactivation.
  if (SettingsHandle_ == nullptr) Settings_.Deactivate();
  return Result;
}

EFI_STATUS Install(Platform &Host, const Options &Opts, std::unique_ptr<Services> &Installed) {
  EFI_BOOT_SERVICES *BootServices = Host.BootServices();
  if (BootServices->InstallMultipleProtocolInterfaces == nullptr ||
      BootServices->UninstallMultipleProtocolInterfaces == nullptr) {
    return EFI_UNSUPPORTED;
  }
  std::unique_ptr<Services> Made(new Services(Host));
  if (Opts.Settings) {
    // Activated before its protocol is published, so nobody can find the settings before they are
    // active.
    EFI_STATUS Status = Made->Settings_.Activate();
    if (EFI_ERROR(Status)) return Status;
  }

  EFI_STATUS Status = EFI_SUCCESS;
  if (Opts.DeferredCalls) {
    Status = InstallOne(BootServices, &Made->DeferredCallHandle_, &gDeferredCallProtocolGuid,
                        Made->Deferred_.Protocol());
  }
  // Once a step fails, the later ones are skipped and Status keeps that first error.
  if (!EFI_ERROR(Status) && Opts.Settings) {
    Status = InstallOne(BootServices, &Made->SettingsHandle_, &gPlatformSettingsProtocolGuid,
                        Made->Settings_.Protocol());
  }
  if (!EFI_ERROR(Status) && Opts.HttpUtilities) {
    Status = InstallOne(BootServices, &Made->HttpUtilitiesHandle_, &gEfiHttpUtilitiesProtocolGuid,
                        HttpUtilities());
  }
  if (EFI_ERROR(Status)) return Status;  // Made's destructor takes back what was installed

  Installed = std::move(Made);
  return EFI_SUCCESS;
}

EFI_STATUS Uninstall(std::unique_ptr<Services> &Installed) {
  if (!Installed) return EFI_SUCCESS;
  // Called here for its status, which the destructor discards. The destructor's second pass skips
  // the handles already cleared and tries again those that failed.
  EFI_STATUS Status = Installed->Uninstall();
  Installed.reset();
  return Status;
}

}  // namespace quilvane::host::services
