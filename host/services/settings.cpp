/*
 * Keeps a sparse map of overrides on top of the built-in defaults and routes the protocol's
 * object-less calls to one store through a file-wide pointer. Activate claims that pointer, and
 * Deactivate or destruction gives it up.
 */
#include "host/services/settings.h"

#include "host/core/interrupts.h"

namespace quilvane::host::services {

namespace {

// Not owned; the store it points to clears it on destruction.
Settings *gActive = nullptr;

UINT32 EFIAPI SettingsGet(UINTN Number) {
  return gActive != nullptr ? gActive->Get(Number) : Settings::Default(Number);
}

EFI_STATUS EFIAPI SettingsSet(UINTN Number, UINT32 Value) {
  if (gActive == nullptr) return EFI_NOT_READY;
  gActive->Set(Number, Value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SettingsReset(UINTN Number) {
  if (gActive == nullptr) return EFI_NOT_READY;
  gActive->Reset(Number);
  return EFI_SUCCESS;
}

}  // namespace

Settings::Settings()
    : Protocol_{kRevision, Gated<SettingsSet>::Call, Gated<SettingsReset>::Call,
                Gated<SettingsGet>::Call} {}

// Without this, the protocol's functions would reach into a destroyed store.
Settings::~Settings() { Deactivate(); }

UINT32 Settings::Default(UINTN Number) { return DefaultSettingValue(Number); }

UINT32 Settings::Get(UINTN Number) const {
  // Presence decides, not the value, so an override of 0 still hides a non-zero default.
  auto It = Overrides_.find(Number);
  return It != Overrides_.end() ? It->second : Default(Number);
}

void Settings::Set(UINTN Number, UINT32 Value) { Overrides_[Number] = Value; }

void Settings::Reset(UINTN Number) { Overrides_.erase(Number); }

void Settings::ResetAll() { Overrides_.clear(); }

EFI_STATUS Settings::Activate() {
  if (gActive != nullptr && gActive != this) return EFI_ALREADY_STARTED;
  gActive = this;
  return EFI_SUCCESS;
}

void Settings::Deactivate() {
  // Does nothing when another store is active.
  if (gActive == this) gActive = nullptr;
}

Settings *Settings::Active() { return gActive; }

}  // namespace quilvane::host::services
