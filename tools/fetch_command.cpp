/*
 * Turns the parsed command line into a running platform and one fetch. Options become
 * EnvironmentOptions, certificate and cipher arguments are converted first, and a Fetcher then
 * runs on the environment made from them. A failure before the fetch prints its reason and returns
 * kExitOther; after that the exit code is the Fetcher's.
 */
#include "tools/fetch_command.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "tools/ca_variable.h"
#include "tools/environment.h"
#include "tools/fetcher.h"

namespace quilvane::tools {

namespace {

// The image next to the build of this command, unless the build said where it is.
std::string DefaultImagePath(const char *Argv0) {
#ifdef QUILVANE_DEFAULT_EFI
  if (std::filesystem::exists(QUILVANE_DEFAULT_EFI)) return QUILVANE_DEFAULT_EFI;
#endif
  std::error_code Ignored;
  // Two levels up from the executable: /build/tools/quilvane gives /build/Quilvane.efi. If the
  // link cannot be read, Self is empty and the result is Quilvane.efi in the current folder.
  const auto Self = std::filesystem::read_symlink("/proc/self/exe", Ignored);
  const auto Beside = Self.parent_path().parent_path() / "Quilvane.efi";
  return Beside.string();
}

}  // namespace

int RunFetchCommand(const FetchOptions &Options, const char *Argv0) {
  EnvironmentOptions Env;
  Env.Builtin = Options.Builtin;
  // The default is worked out even when a file was given, and Create ignores the path for a
  // linked-in driver.
  Env.ImagePath = Options.EfiFile.value_or(DefaultImagePath(Argv0));
  Env.DnsServers = Options.DnsServers;
  Env.IoTimeoutMs = Options.TimeoutMs;
  Env.Resolves = Options.Resolves;
  Env.Interrupts = Options.Interrupts.value_or("");
  std::string Error;
  if (!Options.CaCertFiles.empty()) {
    std::vector<std::vector<uint8_t>> Certificates;
    if (!ReadPemCertificates(Options.CaCertFiles, &Certificates, &Error)) {
      std::fprintf(stderr, "quilvane: %s\n", Error.c_str());
      return kExitOther;
    }
    Env.CaVariable = BuildCaVariable(Certificates);
  }
  if (Options.Ciphers && !ParseCipherList(*Options.Ciphers, &Env.CipherSuites, &Error)) {
    std::fprintf(stderr, "quilvane: %s\n", Error.c_str());
    return kExitOther;
  }
  std::unique_ptr<Environment> Platform = Environment::Create(Env, &Error);
  if (!Platform) {
    std::fprintf(stderr, "quilvane: %s\n", Error.c_str());
    return kExitOther;
  }
  FetchPlatform View;
  // The callbacks keep this plain pointer, which holds because Platform is declared before Fetch
  // and so is destroyed after it.
  Environment *Host = Platform.get();
  View.LatestHandshake = [Host] { return &Host->LatestHandshake(); };
  View.ForgetHandshake = [Host] { Host->ForgetHandshake(); };
  View.ResolveFor = [Host](const std::string &Name, uint16_t Port) {
    Host->ResolveFor(Name, Port);
  };
  View.CaConfigured = !Env.CaVariable.empty();
  // The first server's port, the same one InstallDns uses for all servers.
  if (!Options.DnsServers.empty()) View.DnsPort = Options.DnsServers.front().Port;
  Fetcher Fetch(Options, Platform->BootServices(), Platform->Http(), View);
  return Fetch.Run();
}

}  // namespace quilvane::tools
