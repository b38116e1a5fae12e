// QuilvaneFetch.efi inside U-Boot: started as the shell or a boot option starts an application
// (LoadImage from the check's volume, its command line in LoadOptions, StartImage), it fetches
// from a scripted peer through the driver and writes the file to the check's volume, which the
// check reads back through the firmware's own file system. Its exit status is its result.
#include "firmware/check/cases.h"
#include "firmware/check/scripted_dns.h"
#include "firmware/check/scripted_tcp.h"
#include "firmware/check/volume_file.h"
#include "tools/version.h"

namespace check {

namespace {

#if defined(__x86_64__)
CHAR16 kFetchFile[] = u"\\EFI\\BOOT\\QuilvaneFetchX64.efi";
#elif defined(__aarch64__)
CHAR16 kFetchFile[] = u"\\EFI\\BOOT\\QuilvaneFetchAA64.efi";
#elif defined(__riscv)
CHAR16 kFetchFile[] = u"\\EFI\\BOOT\\QuilvaneFetchRISCV64.efi";
#endif

constexpr CHAR16 kWritten[] = u"\\fetched.img";
// What the body is written under until it came whole; where the FAT driver renames nothing the
// application then copies it and deletes it.
constexpr CHAR16 kPartial[] = u"\\fetched.img.part";
constexpr UINTN kBodySize = 192 * 1024 + 7;
constexpr UINTN kSegmentSize = 8 * 1024;
constexpr UINTN kSteps = 1 + 1 + (kBodySize + kSegmentSize - 1) / kSegmentSize + 1;

// The peer's script lives as long as its connection: until the next case forgets it.
Step gScript[kSteps];
CHAR8 gHead[80];

// Bytes that no off-by-one or lost segment would reproduce.
VOID FillBody(UINT8 *Body, UINTN Size) {
  UINT32 State = 0x2545F491u;
  for (UINTN I = 0; I < Size; I++) {
    State ^= State << 13;
    State ^= State >> 17;
    State ^= State << 5;
    Body[I] = static_cast<UINT8>(State);
  }
}

VOID WriteScript(const UINT8 *Body) {
  Line Head;
  Head.Text("HTTP/1.1 200 OK\r\nContent-Length: ").Number(kBodySize).Text("\r\n\r\n");
  const UINTN HeadLength = TextLength(Head.Get());
  CopyBytes(gHead, Head.Get(), HeadLength + 1);
  UINTN S = 0;
  gScript[S++] = AwaitRequest();
  gScript[S++] = {StepSegment, gHead, static_cast<UINT32>(HeadLength)};
  for (UINTN At = 0; At < kBodySize; At += kSegmentSize) {
    const UINTN Length = kBodySize - At < kSegmentSize ? kBodySize - At : kSegmentSize;
    gScript[S++] = {StepSegment, reinterpret_cast<const CHAR8 *>(Body + At),
                    static_cast<UINT32>(Length)};
  }
  gScript[S++] = End();
}

// Loads the application and starts it with Options as its command line; its exit status.
EFI_STATUS RunFetch(Verdict &V, const CHAR16 *Options) {
  EFI_HANDLE App = nullptr;
  if (!V.Status("LoadImage of QuilvaneFetch.efi", LoadImageFile(kFetchFile, &App), EFI_SUCCESS)) {
    return EFI_LOAD_ERROR;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (!V.Status("its loaded image",
                gBS->HandleProtocol(App, &gEfiLoadedImageProtocolGuid,
                                    reinterpret_cast<VOID **>(&Loaded)),
                EFI_SUCCESS)) {
    gBS->UnloadImage(App);
    return EFI_LOAD_ERROR;
  }
  const UINTN Size = (TextLength(Options) + 1) * sizeof(CHAR16);
  CHAR16 *Copy = static_cast<CHAR16 *>(Allocate(Size));
  if (!V.True("memory for the load options", Copy != nullptr)) {
    gBS->UnloadImage(App);
    return EFI_OUT_OF_RESOURCES;
  }
  CopyBytes(Copy, Options, Size);
  Loaded->LoadOptions = Copy;
  Loaded->LoadOptionsSize = static_cast<UINT32>(Size);
  // An application is unloaded by the firmware once it returns.
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  const EFI_STATUS Status = gBS->StartImage(App, &ExitDataSize, &ExitData);
  if (ExitData != nullptr) gBS->FreePool(ExitData);
  Free(Copy);
  return Status;
}

}  // namespace

VOID FetchToTheVolume(Verdict &V) {
  UINT8 *Body = static_cast<UINT8 *>(Allocate(kBodySize));
  if (!V.True("memory for the body", Body != nullptr)) return;
  FillBody(Body, kBodySize);
  WriteScript(Body);
  const DnsAnswer Answers[] = {{"boot.example", FALSE, {192, 0, 2, 9}}};
  SetDnsAnswers(Answers, 1);
  // The second run meets a refusal.
  const ConnectPlan Plans[] = {{gScript}, {nullptr}};
  PlanConnections(Plans, 2);
  DeleteVolumeFile(kWritten);

  const EFI_STATUS Fetched =
      RunFetch(V, u"QuilvaneFetch.efi -v -o fetched.img http://boot.example:8080/fetched.img");
  V.Status("QuilvaneFetch.efi's exit status", Fetched, EFI_SUCCESS);
  Bytes Written = {nullptr, 0, 0};
  if (V.Status("reading the file back", ReadVolumeFile(kWritten, &Written), EFI_SUCCESS)) {
    V.Same("the file on the volume", Written.Data, Written.Length,
           reinterpret_cast<const CHAR8 *>(Body), kBodySize);
  }
  Release(&Written);
  V.Status("no temporary file left", DeleteVolumeFile(kPartial), EFI_NOT_FOUND);
  Bytes Request = {nullptr, 0, 0};
  AppendText(&Request, "GET /fetched.img HTTP/1.1\r\nHost: boot.example:8080\r\n");
  AppendText(&Request, "User-Agent: QuilvaneFetch/");
  AppendText(&Request, quilvane::tools::kQuilvaneVersion);
  AppendText(&Request, "\r\nAccept: */*\r\n\r\n");
  ExpectSent(V, 0, reinterpret_cast<const CHAR8 *>(Request.Data), Request.Length);
  Release(&Request);

  V.Status("QuilvaneFetch.efi's exit status on a refusal",
           RunFetch(V, u"QuilvaneFetch.efi http://192.0.2.1:81/x"), EFI_CONNECTION_REFUSED);
  V.Count("connect attempts", ConnectAttempts(), 2);
  V.Status("the file deleted", DeleteVolumeFile(kWritten), EFI_SUCCESS);
  ForgetConnections();
  Free(Body);
}

}  // namespace check
