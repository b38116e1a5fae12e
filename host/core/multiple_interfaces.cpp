// InstallMultipleProtocolInterfaces and UninstallMultipleProtocolInterfaces: all or nothing.
#include "host/core/platform.h"
#include "host/core/protocol_db.h"

namespace quilvane::host {

EFI_STATUS ProtocolDatabase::InstallMultiple(EFI_HANDLE *Handle, const InterfaceList &Interfaces) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  if (*Handle != nullptr && Find(*Handle) == nullptr) return EFI_INVALID_PARAMETER;
  // Every refusal is found before the first interface goes in, so a refusal leaves no trace,
  // not even a notification.
  for (size_t I = 0; I < Interfaces.size(); I++) {
    const EFI_GUID &Protocol = *Interfaces[I].first;
    if (*Handle != nullptr && FindInterface(*Handle, Protocol) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (size_t J = 0; J < I; J++) {
      if (GuidEquals(*Interfaces[J].first, Protocol)) return EFI_INVALID_PARAMETER;
    }
  }
  if (Interfaces.empty()) return EFI_SUCCESS;
  EFI_TPL Old = Owner_.Events().RaiseAtLeast(TPL_NOTIFY);
  EFI_HANDLE Target = *Handle != nullptr ? *Handle : NewHandle();
  for (const auto &[Protocol, Interface] : Interfaces) Add(Target, *Protocol, Interface);
  *Handle = Target;
  Owner_.Events().Restore(Old);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::UninstallMultiple(EFI_HANDLE Handle, const InterfaceList &Interfaces) {
  if (Find(Handle) == nullptr) return EFI_INVALID_PARAMETER;
  // The handle is kept while interfaces come off, so that a refusal can put them back on it.
  for (size_t I = 0; I < Interfaces.size(); I++) {
    EFI_STATUS Status = Remove(Handle, Interfaces[I].first, Interfaces[I].second, false);
    if (!EFI_ERROR(Status)) continue;
    if (Find(Handle) != nullptr) {
      EFI_TPL Old = Owner_.Events().RaiseAtLeast(TPL_NOTIFY);
      for (size_t J = I; J-- > 0;) Add(Handle, *Interfaces[J].first, Interfaces[J].second);
      Owner_.Events().Restore(Old);
    }
    return EFI_INVALID_PARAMETER;
  }
  DropIfEmpty(Handle);
  return EFI_SUCCESS;
}

}  // namespace quilvane::host
