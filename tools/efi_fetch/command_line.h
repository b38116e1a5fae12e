// The application's command line: the words the UEFI shell split (EFI_SHELL_PARAMETERS_PROTOCOL
// on the image handle), or else the loaded image's LoadOptions split here, and what they ask:
//
//   QuilvaneFetch.efi [-o FILE] [-i] [-v] [-r RANGE] [-C -] [--retry N] [--retry-delay S] URL...
//
// The n-th -o names the file of the n-th URL, as curl's does; a URL without one goes to the
// console. Short flags may be bundled (-iv, -vo FILE); "--" ends the options.
#pragma once

#include "platform/uefi.h"

namespace quilvane::efi_fetch {

// The words after the program's name. They are the shell's, or lie in a copy of the load
// options that this record owns.
struct CommandLine {
  CHAR16 **Words;
  UINTN Count;
  CHAR16 *Copy;       // the load options split in place, when they were the source
  CHAR16 **OwnWords;  // the array of words into Copy
};

// Fills Line from the shell's parameters when the shell installed them on Image, or else from
// the load options, split at blanks (a pair of double quotes keeps blanks within a word). A
// first load-options word that is neither an option nor a URL is the program's name, as a boot
// option or the shell writes it, and is skipped.
EFI_STATUS ReadCommandLine(EFI_HANDLE Image, CommandLine *Line);
VOID ReleaseCommandLine(CommandLine *Line);

struct FetchOptions {
  BOOLEAN IncludeHeaders;  // -i: the status line and fields before the body
  BOOLEAN Verbose;         // -v: the request and response lines and the milestones
  BOOLEAN Help;            // -h
  CHAR16 **Urls;           // into the command line's words; the array is pool, freed by
  UINTN UrlCount;          // ReleaseFetchOptions
  CHAR16 **Outputs;
  UINTN OutputCount;
  const CHAR16 *Range;    // -r: byte ranges, as a Range field has them ("0-499", "500-")
  BOOLEAN Resume;         // -C -: continue FILE.part, which a cut download left
  UINT32 Retries;         // --retry
  BOOLEAN HasRetryDelay;  // --retry-delay: a fixed wait instead of the doubling one
  UINT32 RetryDelaySeconds;
};

// EFI_INVALID_PARAMETER for a usage error, with what is wrong in *Why and the word it concerns
// in *Word (nullptr when none); EFI_OUT_OF_RESOURCES.
EFI_STATUS ParseOptions(const CommandLine &Line, FetchOptions *Options, const CHAR8 **Why,
                        const CHAR16 **Word);
VOID ReleaseFetchOptions(FetchOptions *Options);

constexpr const CHAR8 *kUsage =
    "usage: QuilvaneFetch.efi [-o FILE] [-i] [-v] [-r RANGE] [-C -] [--retry N] "
    "[--retry-delay SECONDS] URL...";

}  // namespace quilvane::efi_fetch
