/*
 * Holds variables in a map ordered by name and GUID bytes, with two ways in. Set, SetText, Find
 * and Remove work on the map directly and apply no attribute rules. GetVariable and SetVariable
 * check raw firmware-style arguments first, turn them into views and then go through those same
 * methods, so both ways share one state.
 */
#include "host/core/variables.h"

#include <cstring>

namespace quilvane::host {

namespace {

constexpr UINT32 kSupportedAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr size_t kMaxNameLength = 1024;  // characters; a longer name is taken as unterminated

// The name's length, or kMaxNameLength + 1 when no terminator comes within the bound.
size_t NameLength(const CHAR16 *Name) {
  // Exactly 1024 characters still pass. The scan reads at most Name[1024], and a result of 1025
  // tells the callers that no terminator was found.
  size_t Length = 0;
  while (Length <= kMaxNameLength && Name[Length] != 0) Length++;
  return Length;
}

}  // namespace

// The GUID is stored as a byte array because std::map needs an ordering, which the array has and
// EFI_GUID lacks. Names compare exactly, case included.
VariableStore::Key VariableStore::MakeKey(std::u16string_view Name, const EFI_GUID &Guid) {
  Key Made{std::u16string(Name), {}};
  std::memcpy(Made.second.data(), &Guid, sizeof(EFI_GUID));
  return Made;
}

void VariableStore::Set(std::u16string_view Name, const EFI_GUID &Guid,
                        std::span<const uint8_t> Data, UINT32 Attributes) {
  if (Data.empty()) {
    Remove(Name, Guid);
    return;
  }
  // Replaces attributes as well as data; the rule that a rewrite must repeat the attributes is
  // applied in SetVariable only.
  Variables_[MakeKey(Name, Guid)] = Variable{Attributes, {Data.begin(), Data.end()}};
}

void VariableStore::SetText(std::u16string_view Name, const EFI_GUID &Guid, std::string_view Data,
                            UINT32 Attributes) {
  Set(Name, Guid, {reinterpret_cast<const uint8_t *>(Data.data()), Data.size()}, Attributes);
}

// The pointer refers into the map. It stays good while other variables come and go, but not past
// the removal of this one.
const VariableStore::Variable *VariableStore::Find(std::u16string_view Name,
                                                   const EFI_GUID &Guid) const {
  auto It = Variables_.find(MakeKey(Name, Guid));
  return It == Variables_.end() ? nullptr : &It->second;
}

bool VariableStore::Remove(std::u16string_view Name, const EFI_GUID &Guid) {
  return Variables_.erase(MakeKey(Name, Guid)) != 0;
}

EFI_STATUS VariableStore::GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                      UINTN *DataSize, VOID *Data) const {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  size_t Length = NameLength(Name);
  if (Length > kMaxNameLength) return EFI_INVALID_PARAMETER;
  const Variable *Found = Find({Name, Length}, *Guid);
  if (Found == nullptr) return EFI_NOT_FOUND;
  // The attributes come back with a size answer too, so a caller learns both in one query.
  if (Attributes != nullptr) *Attributes = Found->Attributes;
  // For an 8-byte value and a *DataSize of 4, the caller gets 8 back and can retry with a larger
  // buffer.
  if (*DataSize < Found->Data.size()) {
    *DataSize = Found->Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // Tested only after the size, so a null Data with a size of 0 works as a size query.
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Data, Found->Data.data(), Found->Data.size());
  *DataSize = Found->Data.size();
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                      UINTN DataSize, const VOID *Data) {
  if (Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  size_t Length = NameLength(Name);
  if (Length == 0 || Length > kMaxNameLength) return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  // Refused before anything changes; an append write, for one, ends here.
  if ((Attributes & ~kSupportedAttributes) != 0) return EFI_UNSUPPORTED;
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 &&
      (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;  // runtime access implies boot-services access
  }
  std::u16string_view View(Name, Length);
  const Variable *Existing = Find(View, *Guid);
  // Attributes with neither access bit delete the variable even when data is given. This comes
  // before the attribute comparison, so a delete need not repeat the stored attributes.
  const bool Delete =
      DataSize == 0 ||
      (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0;
  if (Delete) return Remove(View, *Guid) ? EFI_SUCCESS : EFI_NOT_FOUND;
  // A variable keeps the attributes it was made with; a rewrite must repeat them.
  if (Existing != nullptr && Existing->Attributes != Attributes) return EFI_INVALID_PARAMETER;
  // DataSize is not 0 here, so Set stores and cannot take its delete branch.
  Set(View, *Guid, {static_cast<const uint8_t *>(Data), DataSize}, Attributes);
  return EFI_SUCCESS;
}

}  // namespace quilvane::host
