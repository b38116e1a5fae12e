/*
 * Passes each lookup to its namesake in caller; StatusName alone adds to the answer, printing a
 * status that has no name there as a number.
 */
#include "tools/status_names.h"

#include <cstdio>

#include "tools/caller/status_text.h"

namespace quilvane::tools {

std::string StatusName(EFI_STATUS Status) {
  if (const char *Name = caller::StatusName(Status)) return Name;
  // "0x", sixteen padded digits and the NUL take 19 of the 32 bytes.
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%016llx", static_cast<unsigned long long>(Status));
  return Text;
}

const char *StatusMeaning(EFI_STATUS Status) { return caller::StatusMeaning(Status); }

const char *ResponseStatusMeaning(EFI_STATUS Status) {
  return caller::ResponseStatusMeaning(Status);
}

const char *NotifyEventName(uint32_t Event) { return caller::NotifyEventName(Event); }

unsigned StatusCodeNumber(EFI_HTTP_STATUS_CODE Code) { return caller::StatusCodeNumber(Code); }

}  // namespace quilvane::tools
