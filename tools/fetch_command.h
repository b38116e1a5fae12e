#pragma once

#include "tools/options.h"

namespace quilvane::tools {

// Builds the host platform with its real network, loads the driver (the built Quilvane.efi,
// --efi FILE, or the linked-in driver with --builtin), and fetches. Returns the exit status.
int RunFetchCommand(const FetchOptions &Options, const char *Argv0);

}  // namespace quilvane::tools
