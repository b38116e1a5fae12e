// The variable store behind GetVariable and SetVariable: in memory, keyed by name and vendor
// GUID, each variable with its attributes. Tests and tools fill it directly through Set.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/uefi.h"

namespace quilvane::host {

class VariableStore {
 public:
  static constexpr UINT32 kDefaultAttributes =
      EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

  struct Variable {
    UINT32 Attributes = 0;
    std::vector<uint8_t> Data;
  };

  // Direct access: Set stores (or, with no data, deletes) whatever attributes the variable had.
  void Set(std::u16string_view Name, const EFI_GUID &Guid, std::span<const uint8_t> Data,
           UINT32 Attributes = kDefaultAttributes);
  void SetText(std::u16string_view Name, const EFI_GUID &Guid, std::string_view Data,
               UINT32 Attributes = kDefaultAttributes);
  const Variable *Find(std::u16string_view Name, const EFI_GUID &Guid) const;
  bool Remove(std::u16string_view Name, const EFI_GUID &Guid);
  size_t Count() const { return Variables_.size(); }

  // The runtime services, with their statuses.
  EFI_STATUS GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                         UINTN *DataSize, VOID *Data) const;
  EFI_STATUS SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                         UINTN DataSize, const VOID *Data);

 private:
  using Key = std::pair<std::u16string, std::array<uint8_t, sizeof(EFI_GUID)>>;
  static Key MakeKey(std::u16string_view Name, const EFI_GUID &Guid);

  std::map<Key, Variable> Variables_;
};

}  // namespace quilvane::host
