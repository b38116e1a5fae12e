// QuilvaneFetch.efi: a UEFI shell application that fetches URLs through the HTTP driver the
// firmware has, as `quilvane fetch` does on the host. Its exit status is the EFI_STATUS of the
// last URL that failed, or EFI_SUCCESS.
#include "common/globals.h"
#include "tools/efi_fetch/command_line.h"
#include "tools/efi_fetch/console.h"
#include "tools/efi_fetch/fetch.h"
#include "tools/efi_fetch/processor_state.h"

namespace quilvane::efi_fetch {

namespace {

// Each row is a temporary Line that Print writes out whole, so a row must fit the Line buffer or
// its end is cut.
VOID ShowUsage() {
  Line().Text(kUsage).Print();
  Line().Text("  -o FILE  write the body of the next URL to FILE on this volume").Print();
  Line().Text("  -i       the status line and fields before the body").Print();
  Line().Text("  -v       the request and response lines and each milestone").Print();
  Line().Text("  -r RANGE ask for byte ranges (0-499, 500-, -500)").Print();
  Line().Text("  -C -     continue FILE.part, which a cut download with -C - keeps").Print();
  Line()
      .Text("  --retry N  try a time-out, a refused or lost connection, 408 429 500 502 503")
      .Print();
  Line()
      .Text("             504 again, waiting 1 s, 2 s, ... (--retry-delay SECONDS: fixed)")
      .Print();
}

// Opens one session and uses it for the URLs in turn. A URL that fails does not stop the ones
// after it.
EFI_STATUS FetchAll(EFI_HANDLE Image, const FetchOptions &Options) {
  HttpSession Session;
  EFI_STATUS Status = Session.Open();
  // Without a session no URL can be tried, so the user gets advice on loading a driver, and the
  // status of Open becomes the result.
  if (EFI_ERROR(Status)) {
    Line()
        .Text("QuilvaneFetch: no HTTP service to use: ")
        .Explained(Status)
        .Text("; load an HTTP driver and connect it (in a UEFI shell: load ")
        .Text(kDriverImage)
        .Text(", connect -r)")
        .Print();
    Line()
        .Text("QuilvaneFetch: a firmware without `connect` (U-Boot) must start ")
        .Text(kDriverImage)
        .Text(
            " and have a program call ConnectController on the network controller, which needs "
            "TCP4 or TCP6 there (U-Boot has neither: only raw frames)")
        .Print();
    return Status;
  }
  // Filled by position: the order has to match the fields of FetchSettings, and two swapped
  // BOOLEANs would compile without a complaint.
  const FetchSettings Settings = {
      Image,          Options.IncludeHeaders, Options.Verbose,       Options.Range,
      Options.Resume, Options.Retries,        Options.HasRetryDelay, Options.RetryDelaySeconds};
  EFI_STATUS Last = EFI_SUCCESS;
  for (UINTN I = 0; I < Options.UrlCount; I++) {
    // With two URLs and one -o, the first goes to the file and the second gets nullptr, which
    // means the console.
    const CHAR16 *Output = I < Options.OutputCount ? Options.Outputs[I] : nullptr;
    Status = FetchUrl(Session, Settings, Options.Urls[I], Output);
    // Kept apart from Status, which the next URL overwrites: if the second of three URLs times out
    // and the third succeeds, the result is still EFI_TIMEOUT.
    if (EFI_ERROR(Status)) Last = Status;
  }
  Session.Close();
  return Last;
}

// Reads the words, parses them, then either explains a usage error, shows the help or fetches. The
// status of the branch taken is returned after the clean-up.
EFI_STATUS Run(EFI_HANDLE Image) {
  CommandLine Words;
  EFI_STATUS Status = ReadCommandLine(Image, &Words);
  if (EFI_ERROR(Status)) {
    Line().Text("QuilvaneFetch: cannot read the command line: ").Explained(Status).Print();
    return Status;
  }
  FetchOptions Options;
  const CHAR8 *Why = nullptr;
  const CHAR16 *Word = nullptr;
  Status = ParseOptions(Words, &Options, &Why, &Word);
  // Why is set for this status alone; running out of memory leaves it nullptr, so that case goes
  // to the next branch.
  if (Status == EFI_INVALID_PARAMETER) {
    Line L;
    L.Text("QuilvaneFetch: ").Text(Why);
    // Some errors, such as more -o than URLs, concern no single word and leave Word null.
    if (Word != nullptr) L.Text(": ").Wide(Word);
    L.Print();
    Line().Text(kUsage).Print();
  } else if (EFI_ERROR(Status)) {
    Line().Text("QuilvaneFetch: ").Explained(Status).Print();
  } else if (Options.Help) {
    ShowUsage();
  } else {
    Status = FetchAll(Image, Options);
  }
  // The URLs, file names, range and Word point into Words, so the words are kept until the fetches
  // and messages are done.
  ReleaseFetchOptions(&Options);
  ReleaseCommandLine(&Words);
  return Status;
}

}  // namespace

}  // namespace quilvane::efi_fetch

// Declared ahead because FetchEntry calls it before its definition, which carries the noinline
// attribute.
extern "C" EFI_STATUS FetchMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The image's entry point. It is limited to general registers because the processor may not yet
// allow floating-point or vector instructions; its one task is to enable them and pass on to
// FetchMain.
extern "C" FETCH_GENERAL_REGS_ONLY EFI_STATUS EFIAPI FetchEntry(EFI_HANDLE ImageHandle,
                                                                EFI_SYSTEM_TABLE *SystemTable) {
  // Nothing may touch a vector register before this.
  quilvane::efi_fetch::EnableFloatingPoint();
  return FetchMain(ImageHandle, SystemTable);
}

// Apart from the entry, so that the compiler keeps its vector code out of the entry.
extern "C" __attribute__((noinline)) EFI_STATUS FetchMain(EFI_HANDLE ImageHandle,
                                                          EFI_SYSTEM_TABLE *SystemTable) {
  // Has to come before Run, whose first step, ReadCommandLine, already calls boot services through
  // gBS.
  SetSystemTables(ImageHandle, SystemTable);
  return quilvane::efi_fetch::Run(ImageHandle);
}
