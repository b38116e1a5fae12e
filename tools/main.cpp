// quilvane: fetch URLs through the Quilvane driver on the host platform, and make the CA
// variable for enrolling in firmware.
#include <cstdio>
#include <fstream>
#include <string>

#include "tools/ca_variable.h"
#include "tools/fetch_command.h"
#include "tools/options.h"
#include "tools/version.h"

namespace {

// Reads every certificate and builds the variable's content in memory before the output is opened,
// so PEM input that cannot be read leaves an existing output file as it was. Returns the exit
// status: 0, or 1 after a message on standard error.
int CaVariable(const quilvane::tools::CaVariableOptions &Options) {
  std::vector<std::vector<uint8_t>> Certificates;
  std::string Error;
  if (!quilvane::tools::ReadPemCertificates(Options.PemFiles, &Certificates, &Error)) {
    std::fprintf(stderr, "quilvane: %s\n", Error.c_str());
    return 1;
  }
  const std::vector<uint8_t> Content = quilvane::tools::BuildCaVariable(Certificates);
  // Opening truncates the file, and binary mode keeps the bytes exactly as built. A failed open
  // leaves the stream in its fail state, so the one check after the write covers it too.
  std::ofstream Out(Options.Output, std::ios::binary);
  Out.write(reinterpret_cast<const char *>(Content.data()),
            static_cast<std::streamsize>(Content.size()));
  if (!Out) {
    std::fprintf(stderr, "quilvane: cannot write %s\n", Options.Output.c_str());
    return 1;
  }
  std::fprintf(stderr, "quilvane: %zu certificate(s), %zu bytes in %s\n", Certificates.size(),
               Content.size(), Options.Output.c_str());
  return 0;
}

}  // namespace

int main(int Argc, char **Argv) {
  quilvane::tools::CommandLine Command;
  std::string Error;
  if (!quilvane::tools::ParseCommandLine(Argc, Argv, &Command, &Error)) {
    // No newline ends this format because UsageHint brings its own.
    std::fprintf(stderr, "quilvane: %s\nquilvane: %s", Error.c_str(), quilvane::tools::UsageHint());
    return 2;
  }
  switch (Command.Which) {
    case quilvane::tools::CommandLine::Command::Help:
      // fputs rather than printf, since the usage text holds sequences such as %{http_code} that
      // printf would take for conversions.
      std::fputs(quilvane::tools::UsageText(), stdout);
      return 0;
    case quilvane::tools::CommandLine::Command::Version:
      std::printf("quilvane %s\n", quilvane::tools::kQuilvaneVersion);
      return 0;
    case quilvane::tools::CommandLine::Command::CaVariable:
      return CaVariable(Command.CaVariable);
    case quilvane::tools::CommandLine::Command::Fetch:
      return quilvane::tools::RunFetchCommand(Command.Fetch, Argv[0]);
  }
  return 1;
}
