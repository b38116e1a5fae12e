#include "tools/fetch_command.h"

#include <cstdio>

namespace quilvane::tools {

int RunFetchCommand(const FetchOptions &Options, const char *Argv0) {
  std::fprintf(stderr, "quilvane: fetch needs the host network, which is not wired in yet\n");
  return 1;
}

}  // namespace quilvane::tools
