// The firmware check's entry point: it plays the platform that U-Boot is not, runs the case
// table against the driver, prints a line per case and the tally, and shuts the machine down.
#include "firmware/check/cases.h"
#include "firmware/check/ip_config.h"
#include "firmware/check/platform_settings.h"
#include "firmware/check/pool_accounting.h"
#include "firmware/check/scripted_dns.h"
#include "firmware/check/scripted_tcp.h"
#include "firmware/check/scripted_tls.h"
#include "firmware/check/tpl_watch.h"
#include "firmware/services/deferred_calls.h"
#include "firmware/services/floating_point.h"
#include "firmware/services/http_utilities.h"

namespace check {

namespace {

#if defined(__x86_64__)
constexpr CHAR8 kArchitecture[] = "X64";
#elif defined(__aarch64__)
constexpr CHAR8 kArchitecture[] = "AA64";
#elif defined(__riscv)
constexpr CHAR8 kArchitecture[] = "RISCV64";
#endif

// Everything the driver needs and U-Boot lacks; the first failure's name in *What.
EFI_STATUS InstallPlatform(const CHAR8 **What) {
  EFI_STATUS Status;
  if (EFI_ERROR(Status = StartPoolAccounting())) return *What = "pool accounting", Status;
  // The shared services see the driver's memory as the check's accounting counts it.
  services::SetEnvironment({gBS, Allocate, Free, AllocateForDriver, FreeFromDriver});
  if (EFI_ERROR(Status = services::InstallDeferredCalls())) {
    return *What = "deferred calls", Status;
  }
  // The driver's completion work gives the level back as it found it.
  services::WatchDeferredCalls(
      [](EFI_TPL RanAt) { ExpectTpl("a deferred call left the task priority changed", RanAt); });
  if (EFI_ERROR(Status = services::InstallHttpUtilities())) {
    return *What = "HTTP utilities", Status;
  }
  if (EFI_ERROR(Status = InstallSettings())) return *What = "settings", Status;
  if (EFI_ERROR(Status = InstallTcp(&gRig.Controller))) return *What = "TCP", Status;
  if (EFI_ERROR(Status = InstallIpConfig(gRig.Controller))) return *What = "IP config", Status;
  if (EFI_ERROR(Status = InstallDns(gRig.Controller))) return *What = "DNS", Status;
  if (EFI_ERROR(Status = InstallTls())) return *What = "TLS", Status;
  return EFI_SUCCESS;
}

VOID RemovePlatform() {
  UninstallTls();
  UninstallDns();
  UninstallIpConfig();
  UninstallTcp();
  UninstallSettings();
  services::UninstallHttpUtilities();
  services::UninstallDeferredCalls();
  StopPoolAccounting();
}

// Each case starts from a clean platform: no planned peers, answers or TLS children of the
// case before, the check's own settings.
VOID ResetPlatform() {
  ForgetConnections();
  ForgetTlsChildren();
  SetDnsAnswers(nullptr, 0);
  ResetSettings();
}

// An exchange leaves the driver as it found it: only its service's blocks and TCP children.
VOID ExpectNothingLeft(Verdict &V, UINTN BlocksBefore, UINTN StrayBefore) {
  V.Count("TCP children left", LiveTcpChildren(), 2);
  V.Count("DNS children left", LiveDnsChildren(), 0);
  V.Count("TLS children left", LiveTlsChildren(), 0);
  V.Count("deferred calls left queued", services::DeferredCallsPending(), 0);
  V.Count("pool blocks of the driver left", DriverAllocationsOutstanding(), BlocksBefore);
  V.Count("frees of blocks that were no one's", StrayFrees() - StrayBefore, 0);
}

BOOLEAN RunCase(const CheckCase &Case) {
  Verdict V;
  ResetPlatform();
  const UINTN BlocksBefore = DriverAllocationsOutstanding();
  const UINTN StrayBefore = StrayFrees();
  ResetTplFaults();
  if (Case.Exchange && !V.True("the driver is running", gRig.HttpService != nullptr)) {
    // Nothing to exchange with.
  } else {
    Case.Run(V);
    if (Case.Exchange) ExpectNothingLeft(V, BlocksBefore, StrayBefore);
    V.True(FirstTplFault(), TplFaults() == 0);
    V.Count("task priority after the case", CurrentTpl(), TPL_APPLICATION);
  }
  Line Out;
  Out.Text("check: ").Text(V.Holds() ? "hold  " : "FAIL  ").Text(Case.Name);
  if (!V.Holds()) Out.Text(": ").Text(V.Reason());
  Out.Print();
  return V.Holds();
}

// The whole check, after the processor is as UEFI has it.
__attribute__((noinline)) EFI_STATUS RunCheck(EFI_HANDLE ImageHandle,
                                              EFI_SYSTEM_TABLE *SystemTable) {
  SetTables(ImageHandle, SystemTable);
  // The boot manager's watchdog would reset the machine in the middle of a slow emulation.
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  Line().Text("check: the driver in U-Boot's UEFI on ").Text(kArchitecture).Print();

  UINTN Count = 0;
  const CheckCase *Cases = CheckCases(&Count);
  UINTN Held = 0;
  const CHAR8 *What = "";
  EFI_STATUS Status = InstallPlatform(&What);
  if (EFI_ERROR(Status)) {
    Line()
        .Text("check: FAIL  the platform of the check: ")
        .Text(What)
        .Text(": ")
        .Status(Status)
        .Print();
  } else {
    for (UINTN I = 0; I < Count; I++) Held += RunCase(Cases[I]) ? 1 : 0;
  }
  Line()
      .Text("check: the driver had ")
      .Number(DriverAllocations())
      .Text(" pool blocks, at most ")
      .Number(DriverAllocationsPeak())
      .Text(" at once")
      .Print();
  ResetPlatform();
  if (gRig.Driver.Handle != nullptr && gRig.Started) gBS->UnloadImage(gRig.Driver.Handle);
  RemovePlatform();

  Line().Text("firmware check: ").Number(Held).Text("/").Number(Count).Text(" hold").Print();
  gRT->ResetSystem(EfiResetShutdown, Held == Count ? EFI_SUCCESS : EFI_ABORTED, 0, nullptr);
  return Held == Count ? EFI_SUCCESS : EFI_ABORTED;
}

}  // namespace

}  // namespace check

extern "C" SERVICES_GENERAL_REGS_ONLY EFI_STATUS EFIAPI CheckEntry(EFI_HANDLE ImageHandle,
                                                                   EFI_SYSTEM_TABLE *SystemTable) {
  // Nothing here may touch a vector register before this: both the check and the driver are
  // compiled as UEFI allows, with SSE.
  services::EnableFloatingPoint();
  return check::RunCheck(ImageHandle, SystemTable);
}
