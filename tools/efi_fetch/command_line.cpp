/*
 * Turns the way the application was started into a list of words, and the words into fetch
 * options. ReadCommandLine takes the shell's argument array if there is one and otherwise splits a
 * private copy of the load options; ParseOptions then walks the words once and checks the
 * combination at the end. The parsed options point into the words instead of copying them, so a
 * CommandLine must outlive the FetchOptions made from it. Each record has its own release
 * function, which also empties it.
 */
#include "tools/efi_fetch/command_line.h"

#include "common/globals.h"
#include "common/memory.h"
#include "platform/shell_parameters.h"

namespace quilvane::efi_fetch {

namespace {

BOOLEAN IsBlank(CHAR16 C) { return C == u' ' || C == u'\t' || C == u'\r' || C == u'\n'; }

// Reading Word[1] and Word[2] stays within the word, because each test runs only when the
// character before it matched and so was not the NUL.
BOOLEAN HasSchemeSeparator(const CHAR16 *Word) {
  for (; Word[0] != 0; Word++) {
    if (Word[0] == u':' && Word[1] == u'/' && Word[2] == u'/') return TRUE;
  }
  return FALSE;
}

BOOLEAN IsProgramName(const CHAR16 *Word) { return Word[0] != u'-' && !HasSchemeSeparator(Word); }

// Stops at the first difference or at the end of A; the strings are equal only if both are then at
// their NUL.
BOOLEAN Same(const CHAR16 *A, const CHAR16 *B) {
  for (; *A != 0 && *A == *B; A++, B++) {
  }
  return *A == *B;
}

// EFI_NOT_FOUND is the one result that sends ReadCommandLine on to the load options. The words
// stay the shell's: Copy and OwnWords remain null, so nothing of the shell's is freed later.
EFI_STATUS FromShell(EFI_HANDLE Image, CommandLine *Line) {
  EFI_SHELL_PARAMETERS_PROTOCOL *Shell = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Image, &gEfiShellParametersProtocolGuid,
                                          reinterpret_cast<VOID **>(&Shell));
  if (EFI_ERROR(Status) || Shell == nullptr) return EFI_NOT_FOUND;
  if (Shell->Argc == 0 || Shell->Argv == nullptr) return EFI_SUCCESS;  // not even a name
  // Argv[0] is the program's name; with Argc 1 the count becomes 0.
  Line->Words = Shell->Argv + 1;
  Line->Count = Shell->Argc - 1;
  return EFI_SUCCESS;
}

// Splits Length characters of Text (ending early at a NUL; Text holds one more) into words at
// blanks, a pair of double quotes keeping blanks within one word; the quotes are dropped. Text
// is changed in place: each word ends with a NUL. Words is filled up to Capacity; the count of
// all is returned.
UINTN SplitWords(CHAR16 *Text, UINTN Length, CHAR16 **Words, UINTN Capacity) {
  UINTN Count = 0;
  UINTN Read = 0;
  while (Read < Length && Text[Read] != 0) {
    while (Read < Length && Text[Read] != 0 && IsBlank(Text[Read])) Read++;
    if (Read == Length || Text[Read] == 0) break;
    // The word is written over itself, without its quotes; it never grows.
    CHAR16 *Word = Text + Read;
    // Write falls behind Read by one for each quote dropped: "a b"c in the options ends up as the
    // single word a bc.
    UINTN Write = Read;
    BOOLEAN Quoted = FALSE;
    while (Read < Length && Text[Read] != 0 && (Quoted || !IsBlank(Text[Read]))) {
      if (Text[Read] == u'"') {
        // A quote may open or close in the middle of a word; one that is never closed takes in the
        // rest of the text.
        Quoted = !Quoted;
      } else {
        Text[Write++] = Text[Read];
      }
      Read++;
    }
    // Noted before the NUL is written, since that NUL can land on Text[Read] and would then look
    // like the end of the options.
    const BOOLEAN AtEnd = Read == Length || Text[Read] == 0;
    // In a word without quotes Write is exactly the position of this blank. If Read stayed there,
    // the outer loop would meet the new NUL and drop the words that follow.
    if (!AtEnd) Read++;  // past the blank, which the NUL may take
    // A word that runs to the end of the options has its NUL in the extra character.
    Text[Write] = 0;
    // Words past Capacity are still split and counted, just not stored.
    if (Count < Capacity) Words[Count] = Word;
    Count++;
    if (AtEnd) break;
  }
  return Count;
}

// On failure it may leave Copy allocated in Line; ReadCommandLine frees it.
EFI_STATUS FromLoadOptions(EFI_HANDLE Image, CommandLine *Line) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) return Status;
  // No options is not an error: the line is simply empty, and ParseOptions reports the absent URL.
  if (Loaded == nullptr || Loaded->LoadOptions == nullptr || Loaded->LoadOptionsSize < 2) {
    return EFI_SUCCESS;
  }
  // Options that are not 16-bit text cannot be a command line; a stray last byte is ignored.
  const UINTN Length = Loaded->LoadOptionsSize / sizeof(CHAR16);
  // SplitWords writes into its text, so it works on a copy and leaves the loaded image's options
  // unchanged. The extra character holds the NUL of a last word that fills the text.
  Line->Copy = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Line->Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(Line->Copy, Loaded->LoadOptions, Length * sizeof(CHAR16));
  Line->Copy[Length] = 0;
  // A word takes at least two characters (itself and the NUL or blank after it).
  const UINTN Capacity = Length / 2 + 1;
  // For "a b", Length is 3 and Capacity 2, which is just enough.
  Line->OwnWords = static_cast<CHAR16 **>(AllocatePool(Capacity * sizeof(CHAR16 *)));
  if (Line->OwnWords == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Count = SplitWords(Line->Copy, Length, Line->OwnWords, Capacity);
  if (Count > Capacity) Count = Capacity;
  Line->Words = Line->OwnWords;
  Line->Count = Count;
  if (Count != 0 && IsProgramName(Line->Words[0])) {
    // Only Words moves on; OwnWords keeps the start of the array, the address that has to be
    // freed.
    Line->Words++;
    Line->Count--;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ReadCommandLine(EFI_HANDLE Image, CommandLine *Line) {
  *Line = CommandLine{nullptr, 0, nullptr, nullptr};
  EFI_STATUS Status = FromShell(Image, Line);
  if (Status != EFI_NOT_FOUND) return Status;
  Status = FromLoadOptions(Image, Line);
  if (EFI_ERROR(Status)) ReleaseCommandLine(Line);
  return Status;
}

// Words itself is not freed: it points into the shell's array or into OwnWords.
VOID ReleaseCommandLine(CommandLine *Line) {
  FreePool(Line->OwnWords);
  FreePool(Line->Copy);
  *Line = CommandLine{nullptr, 0, nullptr, nullptr};
}

namespace {

// A decimal number of at most 9 digits.
BOOLEAN SmallNumber(const CHAR16 *Word, UINT32 *Out) {
  UINT32 Value = 0;
  UINTN Digits = 0;
  for (; *Word != 0; Word++, Digits++) {
    // Nine digits give at most 999999999, which fits 32 bits, so the sum needs no overflow test.
    if (*Word < u'0' || *Word > u'9' || Digits == 9) return FALSE;
    Value = Value * 10 + static_cast<UINT32>(*Word - u'0');
  }
  *Out = Value;
  // An empty word has no digits and is refused.
  return Digits != 0;
}

// Digits, '-' and ',': what a Range field's byte ranges are made of.
BOOLEAN RangeText(const CHAR16 *Word) {
  BOOLEAN Dash = FALSE;
  for (const CHAR16 *C = Word; *C != 0; C++) {
    if (*C == u'-') Dash = TRUE;
    if (!(*C == u'-' || *C == u',' || (*C >= u'0' && *C <= u'9'))) return FALSE;
  }
  // "500-" and "-500" pass; "500" has no dash and "-" alone no number. Dash is tested first, so
  // Word[1] is not read for an empty word.
  return Dash && Word[1] != 0;
}

}  // namespace

// One pass over the words, where an option with a value consumes the following word by advancing
// I. Any refusal frees and empties Options, so the caller gets either a complete set or none.
EFI_STATUS ParseOptions(const CommandLine &Line, FetchOptions *Options, const CHAR8 **Why,
                        const CHAR16 **Word) {
  *Options = FetchOptions{};
  *Why = nullptr;
  *Word = nullptr;
  if (Line.Count == 0) {
    *Why = "no URL given";
    return EFI_INVALID_PARAMETER;
  }
  // A word adds at most one entry to one of the arrays, so Line.Count entries each are enough and
  // the appends below need no bounds check.
  Options->Urls = static_cast<CHAR16 **>(AllocatePool(Line.Count * sizeof(CHAR16 *)));
  Options->Outputs = static_cast<CHAR16 **>(AllocatePool(Line.Count * sizeof(CHAR16 *)));
  if (Options->Urls == nullptr || Options->Outputs == nullptr) {
    ReleaseFetchOptions(Options);
    return EFI_OUT_OF_RESOURCES;
  }
  // About still points into the command line's words, so it stays valid after the options are
  // released.
  auto Refuse = [&](const CHAR8 *Reason, const CHAR16 *About) {
    *Why = Reason;
    *Word = About;
    ReleaseFetchOptions(Options);
    return EFI_INVALID_PARAMETER;
  };
  BOOLEAN OptionsEnded = FALSE;
  for (UINTN I = 0; I < Line.Count; I++) {
    CHAR16 *W = Line.Words[I];
    // A lone "-" is taken as a URL, and so is any word after "--", even one that starts with a
    // dash.
    if (OptionsEnded || W[0] != u'-' || W[1] == 0) {
      Options->Urls[Options->UrlCount++] = W;
      continue;
    }
    if (W[1] == u'-') {
      if (W[2] == 0) {
        OptionsEnded = TRUE;
      } else if (Same(W, u"--output")) {
        if (I + 1 == Line.Count) return Refuse("-o needs a file name", W);
        // The next word is taken as it is, so a file name may begin with a dash.
        Options->Outputs[Options->OutputCount++] = Line.Words[++I];
      } else if (Same(W, u"--include")) {
        Options->IncludeHeaders = TRUE;
      } else if (Same(W, u"--verbose")) {
        Options->Verbose = TRUE;
      } else if (Same(W, u"--help")) {
        Options->Help = TRUE;
      } else if (Same(W, u"--range")) {
        if (I + 1 == Line.Count || !RangeText(Line.Words[I + 1])) {
          return Refuse("-r takes byte ranges (0-499, 500-, -500)", W);
        }
        Options->Range = Line.Words[++I];
      } else if (Same(W, u"--continue-at")) {
        if (I + 1 == Line.Count || !Same(Line.Words[I + 1], u"-")) {
          return Refuse("-C takes '-': it continues the partial file of -o", W);
        }
        I++;
        Options->Resume = TRUE;
      } else if (Same(W, u"--retry")) {
        if (I + 1 == Line.Count || !SmallNumber(Line.Words[I + 1], &Options->Retries)) {
          return Refuse("--retry takes a count", W);
        }
        I++;
      } else if (Same(W, u"--retry-delay")) {
        if (I + 1 == Line.Count || !SmallNumber(Line.Words[I + 1], &Options->RetryDelaySeconds)) {
          return Refuse("--retry-delay takes whole seconds", W);
        }
        I++;
        Options->HasRetryDelay = TRUE;
      } else {
        return Refuse("unknown option", W);
      }
      continue;
    }
    for (const CHAR16 *Flag = W + 1; *Flag != 0; Flag++) {
      switch (*Flag) {
        case u'i':
          Options->IncludeHeaders = TRUE;
          break;
        case u'v':
          Options->Verbose = TRUE;
          break;
        case u'h':
          Options->Help = TRUE;
          break;
        case u'r':
          // Flags that take a value must be last in a bundle; "-r0-499" is refused, "-r 0-499"
          // accepted.
          if (Flag[1] != 0) return Refuse("-r takes its ranges as the next word", W);
          if (I + 1 == Line.Count || !RangeText(Line.Words[I + 1])) {
            return Refuse("-r takes byte ranges (0-499, 500-, -500)", W);
          }
          Options->Range = Line.Words[++I];
          break;
        case u'C':
          if (Flag[1] != 0 || I + 1 == Line.Count || !Same(Line.Words[I + 1], u"-")) {
            return Refuse("-C takes '-' as the next word: it continues the partial file of -o", W);
          }
          I++;
          Options->Resume = TRUE;
          break;
        case u'o':
          // The file name is the next word: -o ends a bundle.
          if (Flag[1] != 0) return Refuse("-o takes its file name as the next word", W);
          if (I + 1 == Line.Count) return Refuse("-o needs a file name", W);
          Options->Outputs[Options->OutputCount++] = Line.Words[++I];
          break;
        default:
          return Refuse("unknown option", W);
      }
    }
  }
  // Help skips the checks below, so "-h" without a URL succeeds; a malformed option anywhere on
  // the line has already been refused.
  if (Options->Help) return EFI_SUCCESS;
  if (Options->UrlCount == 0) return Refuse("no URL given", nullptr);
  // Outputs pair with URLs by position, so a surplus -o would have no URL to belong to.
  if (Options->OutputCount > Options->UrlCount) return Refuse("more -o than URLs", nullptr);
  if (Options->Resume && Options->Range != nullptr)
    return Refuse("-r and -C cannot be combined", nullptr);
  // One -o is enough here, even with several URLs.
  if (Options->Resume && Options->OutputCount == 0) {
    return Refuse("-C - continues a file: give -o FILE", nullptr);
  }
  return EFI_SUCCESS;
}

VOID ReleaseFetchOptions(FetchOptions *Options) {
  FreePool(Options->Urls);
  FreePool(Options->Outputs);
  *Options = FetchOptions{};
}

}  // namespace quilvane::efi_fetch
