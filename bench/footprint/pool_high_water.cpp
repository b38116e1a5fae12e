// The pool footprint of one HTTP child during a download: the host platform with its services,
// the socket network on loopback and the linked-in driver, set up as a firmware caller finds
// them, and the tool's fetcher as the caller. The fetcher's body buffer is its own (heap, not
// pool), so what the pool's high-water mark shows beyond the level before CreateChild is the
// driver's: the child, its connection, its parsers and the TLS records when there is one (the
// host's OpenSSL session lives on the heap, as a firmware TLS driver's would in its own pool).
//
//   bench_footprint [--cacert FILE] [--buffer BYTES] URL
// prints one JSON object: {"high_water_bytes": N, "baseline_bytes": N, "allocations": N}.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/globals.h"
#include "host/core/platform.h"
#include "host/net/socket_network.h"
#include "host/services/services.h"
#include "host/tls/tls_service.h"
#include "platform/guids.h"
#include "tests/support/loaded_driver.h"
#include "tools/ca_variable.h"
#include "tools/fetcher.h"
#include "tools/options.h"

namespace {

int Fail(const char *What, EFI_STATUS Status) {
  std::fprintf(stderr, "bench_footprint: %s failed (status 0x%llx)\n", What,
               static_cast<unsigned long long>(Status));
  return 1;
}

int Measure(const quilvane::tools::FetchOptions &Options) {
  using namespace quilvane;
  host::Platform Host;
  SetSystemTables(nullptr, Host.SystemTable());
  std::unique_ptr<host::services::Services> Services;
  EFI_STATUS Status = host::services::Install(Host, {}, Services);
  if (EFI_ERROR(Status)) return Fail("installing the services", Status);
  if (!Options.CaCertFiles.empty()) {
    std::vector<std::vector<uint8_t>> Certificates;
    std::string Error;
    if (!tools::ReadPemCertificates(Options.CaCertFiles, &Certificates, &Error)) {
      std::fprintf(stderr, "bench_footprint: %s\n", Error.c_str());
      return 1;
    }
    Host.Variables().Set(u"TlsCaCertificate", gEfiTlsCaCertificateGuid,
                         tools::BuildCaVariable(Certificates));
  }
  host::net::SocketNetwork Net({.LoopbackOnly = true});
  if (EFI_ERROR(Status = Net.Install())) return Fail("installing the network", Status);
  host::tls::TlsService Tls;
  if (EFI_ERROR(Status = Tls.Install())) return Fail("installing TLS", Status);
  test::LoadedDriver Driver;
  if (EFI_ERROR(Status = Driver.Load(Host.SystemTable())))
    return Fail("the driver's entry", Status);
  if (EFI_ERROR(Status = gBS->ConnectController(Net.Controller(), nullptr, nullptr, FALSE))) {
    return Fail("ConnectController", Status);
  }
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (EFI_ERROR(Status = gBS->HandleProtocol(Net.Controller(), &gEfiHttpServiceBindingProtocolGuid,
                                             reinterpret_cast<VOID **>(&Binding)))) {
    return Fail("finding the HTTP service binding", Status);
  }

  host::Pool &Pool = Host.GetPool();
  const uint64_t Baseline = Pool.OutstandingBytes();
  Pool.ResetHighWater();
  const uint64_t AllocationsBefore = Pool.AllocationCount();

  EFI_HANDLE Child = nullptr;
  if (EFI_ERROR(Status = Binding->CreateChild(Binding, &Child))) return Fail("CreateChild", Status);
  EFI_HTTP_PROTOCOL *Http = nullptr;
  if (EFI_ERROR(Status = gBS->HandleProtocol(Child, &gEfiHttpProtocolGuid,
                                             reinterpret_cast<VOID **>(&Http)))) {
    return Fail("opening the HTTP protocol", Status);
  }
  int Code = 0;
  {
    tools::Fetcher Fetch(Options, gBS, Http);
    Code = Fetch.Run();
  }
  const uint64_t HighWater = Pool.HighWaterBytes();
  const uint64_t Allocations = Pool.AllocationCount() - AllocationsBefore;
  Http->Configure(Http, nullptr);
  Binding->DestroyChild(Binding, Child);
  gBS->DisconnectController(Net.Controller(), nullptr, nullptr);
  Driver.Reset();
  Tls.Uninstall();
  Net.Uninstall();
  Services->Uninstall();
  if (Code != 0) {
    std::fprintf(stderr, "bench_footprint: the fetch ended with exit status %d\n", Code);
    return Code;
  }
  std::printf("{\"high_water_bytes\": %llu, \"baseline_bytes\": %llu, \"allocations\": %llu}\n",
              static_cast<unsigned long long>(HighWater - Baseline),
              static_cast<unsigned long long>(Baseline),
              static_cast<unsigned long long>(Allocations));
  SetSystemTables(nullptr, nullptr);
  return 0;
}

}  // namespace

int main(int Argc, char **Argv) {
  quilvane::tools::FetchOptions Options;
  Options.Silent = true;
  for (int I = 1; I < Argc; I++) {
    if (std::strcmp(Argv[I], "--cacert") == 0 && I + 1 < Argc) {
      Options.CaCertFiles.push_back(Argv[++I]);
    } else if (std::strcmp(Argv[I], "--buffer") == 0 && I + 1 < Argc) {
      Options.BufferBytes = std::strtoull(Argv[++I], nullptr, 10);
    } else if (Argv[I][0] != '-') {
      Options.Urls.push_back(Argv[I]);
      Options.OutputFiles.push_back("/dev/null");
    } else {
      std::fprintf(stderr, "usage: bench_footprint [--cacert FILE] [--buffer BYTES] URL\n");
      return 2;
    }
  }
  if (Options.Urls.empty()) {
    std::fprintf(stderr, "usage: bench_footprint [--cacert FILE] [--buffer BYTES] URL\n");
    return 2;
  }
  return Measure(Options);
}
