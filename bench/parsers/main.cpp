// The parser benchmarks run on one host platform, whose pool the driver's code allocates from.
#include <benchmark/benchmark.h>

#include "common/globals.h"
#include "host/core/platform.h"

int main(int Argc, char **Argv) {
  quilvane::host::Platform Host;
  SetSystemTables(nullptr, Host.SystemTable());
  benchmark::Initialize(&Argc, Argv);
  if (benchmark::ReportUnrecognizedArguments(Argc, Argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  SetSystemTables(nullptr, nullptr);
  return 0;
}
