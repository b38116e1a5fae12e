// QuilvaneBoot: fetches an image over HTTP into memory, checks it, and starts it. On firmware
// without a network stack it brings its own (QuilvaneNet and Quilvane from its volume).
#include "boot/arguments.h"
#include "boot/download.h"
#include "boot/network.h"
#include "boot/sha256.h"
#include "boot/start.h"
#include "firmware/services/floating_point.h"
#include "platform/shell_parameters.h"

namespace boot {

namespace {

constexpr UINT64 kAddressLimit = 30000;

EFI_STATUS Fail(const CHAR8 *What, EFI_STATUS Status) {
  Line().Text("QuilvaneBoot: failed: ").Text(What).Text(" (").Status(Status).Text(")").Print();
  return Status;
}

// The arguments as one text: the shell's words joined, or the load options.
EFI_STATUS ReadArguments(BootArguments *Arguments, const CHAR8 **Problem) {
  static CHAR16 Joined[kUrlCapacity * 2 + kCommandLineCapacity];
  EFI_SHELL_PARAMETERS_PROTOCOL *Shell = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(gImage, &gEfiShellParametersProtocolGuid,
                                     reinterpret_cast<VOID **>(&Shell))) &&
      Shell != nullptr && Shell->Argc > 1) {
    UINTN Length = 0;
    const UINTN Capacity = sizeof(Joined) / sizeof(Joined[0]);
    for (UINTN I = 1; I < Shell->Argc; I++) {
      for (const CHAR16 *P = Shell->Argv[I]; *P != 0 && Length + 2 < Capacity; P++) {
        Joined[Length++] = *P;
      }
      Joined[Length++] = u' ';
    }
    return ParseArguments(Joined, Length, Arguments, Problem);
  }
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(gImage, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Self));
  if (EFI_ERROR(Status)) return *Problem = "no loaded image protocol", Status;
  return ParseArguments(static_cast<const CHAR16 *>(Self->LoadOptions),
                        Self->LoadOptions == nullptr ? 0 : Self->LoadOptionsSize / 2, Arguments,
                        Problem);
}

VOID PrintAddress(const EFI_IPv4_ADDRESS &A, UINT64 Waited) {
  Line()
      .Text("QuilvaneBoot: address ")
      .Number(A.Addr[0])
      .Text(".")
      .Number(A.Addr[1])
      .Text(".")
      .Number(A.Addr[2])
      .Text(".")
      .Number(A.Addr[3])
      .Text(" after ")
      .Hundredths(Waited / 10)
      .Text(" s")
      .Print();
}

// MiB/s in hundredths.
UINT64 Rate(UINTN Bytes, UINT64 Milliseconds) {
  if (Milliseconds == 0) Milliseconds = 1;
  return static_cast<UINT64>(Bytes) * 100 * 1000 / (1024 * 1024) / Milliseconds;
}

EFI_STATUS Fetch(EFI_HANDLE Controller, const CHAR16 *Url, Download *Out) {
  Line().Text("QuilvaneBoot: GET ").Text(Url).Print();
  const CHAR8 *Problem = "";
  EFI_STATUS Status = DownloadToMemory(Controller, Url, Out, &Problem);
  if (EFI_ERROR(Status)) return Fail(Problem, Status);
  Line()
      .Text("QuilvaneBoot: ")
      .Number(Out->Length)
      .Text(" bytes in ")
      .Hundredths(Out->Milliseconds / 10)
      .Text(" s, ")
      .Hundredths(Rate(Out->Length, Out->Milliseconds))
      .Text(" MiB/s")
      .Print();
  return EFI_SUCCESS;
}

EFI_STATUS Run() {
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  static BootArguments Arguments;
  const CHAR8 *Problem = "";
  EFI_STATUS Status = ReadArguments(&Arguments, &Problem);
  if (EFI_ERROR(Status)) return Fail(Problem, Status);
  if (EFI_ERROR(Status = StartClock())) return Fail("the processor's counter", Status);

  EFI_HANDLE Controller = nullptr;
  if (EFI_ERROR(Status = FindHttpService(&Controller, &Problem))) return Fail(Problem, Status);
  UINT64 Waited = 0;
  EFI_IPv4_ADDRESS Address;
  Status = WaitForAddress(Controller, kAddressLimit, &Waited, &Address);
  if (EFI_ERROR(Status)) {
    return Fail("no IPv4 address from DHCP within 30 s (is a DHCP server on the link?)", Status);
  }
  PrintAddress(Address, Waited);

  Download Image = {};
  if (EFI_ERROR(Status = Fetch(Controller, Arguments.Url, &Image))) return Status;
  if (Arguments.HasSha256) {
    Sha256 Hash;
    UINT8 Digest[32];
    Sha256Start(&Hash);
    Sha256Add(&Hash, Image.Data, Image.Length);
    Sha256Finish(&Hash, Digest);
    if (!SameBytes(Digest, Arguments.Sha256, sizeof(Digest))) {
      Free(Image.Data);
      return Fail("the image's SHA-256 is not the one given; nothing started",
                  EFI_SECURITY_VIOLATION);
    }
    Line().Text("QuilvaneBoot: SHA-256 matches").Print();
  }
  Download Initrd = {};
  if (Arguments.Initrd[0] != 0 &&
      EFI_ERROR(Status = Fetch(Controller, Arguments.Initrd, &Initrd))) {
    Free(Image.Data);
    return Status;
  }
  Line().Text("QuilvaneBoot: starting the image").Print();
  Status = StartDownloaded(Image, Arguments.CommandLine,
                           Arguments.Initrd[0] != 0 ? &Initrd : nullptr, &Problem);
  Free(Initrd.Data);
  Free(Image.Data);
  if (EFI_ERROR(Status)) return Fail(Problem, Status);
  Line().Text("QuilvaneBoot: the image returned ").Status(Status).Print();
  return Status;
}

__attribute__((noinline)) EFI_STATUS Main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SetTables(ImageHandle, SystemTable);
  return Run();
}

}  // namespace

}  // namespace boot

extern "C" SERVICES_GENERAL_REGS_ONLY EFI_STATUS EFIAPI BootEntry(EFI_HANDLE ImageHandle,
                                                                  EFI_SYSTEM_TABLE *SystemTable) {
  // Before anything may use a vector register: the drivers this starts use them too.
  services::EnableFloatingPoint();
  return boot::Main(ImageHandle, SystemTable);
}
