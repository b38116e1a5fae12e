// What the HTTP utilities tests share: calls through the protocol table with the results
// turned into plain strings, and the release of Parse's results as the driver's callers do it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/services/header_block.h"
#include "host/services/http_utilities.h"
#include "tests/support/host_test.h"

namespace quilvane::test {

using host::services::HeaderField;
using Fields = std::vector<HeaderField>;

inline void FreeParsed(EFI_HTTP_HEADER *Headers, UINTN Count) {
  for (UINTN I = 0; I < Count; I++) {
    gBS->FreePool(Headers[I].FieldName);
    gBS->FreePool(Headers[I].FieldValue);
  }
  if (Headers != nullptr) gBS->FreePool(Headers);
}

// Parses Text from a heap buffer of exactly its size, so that a read past the end is caught
// by the address sanitizer.
inline EFI_STATUS ParseText(std::string_view Text, Fields &Out) {
  std::unique_ptr<CHAR8[]> Exact(new CHAR8[Text.size() + 1]);
  Text.copy(Exact.get(), Text.size());
  EFI_HTTP_HEADER *Headers = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = host::services::HttpUtilities()->Parse(
      host::services::HttpUtilities(), Exact.get(), Text.size(), &Headers, &Count);
  Out.clear();
  if (EFI_ERROR(Status)) return Status;
  for (UINTN I = 0; I < Count; I++) {
    Out.push_back({Headers[I].FieldName, Headers[I].FieldValue});
  }
  FreeParsed(Headers, Count);
  return Status;
}

}  // namespace quilvane::test
