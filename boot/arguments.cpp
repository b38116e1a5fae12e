#include "boot/arguments.h"

namespace boot {

namespace {

struct Word {
  const CHAR16 *Data;
  UINTN Length;
};

BOOLEAN IsBlank(CHAR16 C) { return C == u' ' || C == u'\t' || C == u'\r' || C == u'\n'; }

CHAR16 Lower(CHAR16 C) { return C >= u'A' && C <= u'Z' ? static_cast<CHAR16>(C + 32) : C; }

BOOLEAN StartsWith(Word W, const CHAR8 *Prefix, BOOLEAN IgnoreCase) {
  UINTN I = 0;
  for (; Prefix[I] != 0; I++) {
    if (I == W.Length) return FALSE;
    CHAR16 C = IgnoreCase ? Lower(W.Data[I]) : W.Data[I];
    if (C != static_cast<UINT8>(Prefix[I])) return FALSE;
  }
  return TRUE;
}

BOOLEAN EndsWithEfi(Word W) {
  if (W.Length < 4) return FALSE;
  Word Tail = {W.Data + W.Length - 4, 4};
  return StartsWith(Tail, ".efi", TRUE);
}

BOOLEAN Is(Word W, const CHAR8 *Text) {
  UINTN I = 0;
  while (Text[I] != 0) I++;
  return I == W.Length && StartsWith(W, Text, FALSE);
}

BOOLEAN CopyText(Word W, CHAR16 *To, UINTN Capacity) {
  if (W.Length >= Capacity) return FALSE;
  for (UINTN I = 0; I < W.Length; I++) To[I] = W.Data[I];
  To[W.Length] = 0;
  return TRUE;
}

INTN HexValue(CHAR16 C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  C = Lower(C);
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  return -1;
}

BOOLEAN ParseSha256(Word W, UINT8 *Digest) {
  if (W.Length != 64) return FALSE;
  for (UINTN I = 0; I < 32; I++) {
    const INTN High = HexValue(W.Data[2 * I]);
    const INTN Low = HexValue(W.Data[2 * I + 1]);
    if (High < 0 || Low < 0) return FALSE;
    Digest[I] = static_cast<UINT8>(High * 16 + Low);
  }
  return TRUE;
}

BOOLEAN IsUrl(Word W) { return StartsWith(W, "http://", TRUE) || StartsWith(W, "https://", TRUE); }

}  // namespace

EFI_STATUS ParseArguments(const CHAR16 *Text, UINTN Length, BootArguments *Out,
                          const CHAR8 **Problem) {
  *Out = BootArguments{};
  // Load options may carry their terminating NUL inside the given size.
  for (UINTN I = 0; I < Length; I++) {
    if (Text[I] == 0) {
      Length = I;
      break;
    }
  }
  UINTN At = 0;
  BOOLEAN First = TRUE;
  BOOLEAN HaveUrl = FALSE;
  for (;;) {
    while (At < Length && IsBlank(Text[At])) At++;
    if (At == Length) break;
    Word W = {Text + At, 0};
    while (At + W.Length < Length && !IsBlank(Text[At + W.Length])) W.Length++;
    At += W.Length;
    if (First && EndsWithEfi(W) && !IsUrl(W)) {
      First = FALSE;
      continue;
    }
    First = FALSE;
    if (Is(W, "--")) {
      while (At < Length && IsBlank(Text[At])) At++;
      UINTN End = Length;
      while (End > At && IsBlank(Text[End - 1])) End--;
      if (!CopyText({Text + At, End - At}, Out->CommandLine, kCommandLineCapacity)) {
        return *Problem = "the kernel command line is too long", EFI_INVALID_PARAMETER;
      }
      break;
    }
    if (StartsWith(W, "initrd=", FALSE)) {
      Word Url = {W.Data + 7, W.Length - 7};
      if (!IsUrl(Url))
        return *Problem = "initrd= needs an http:// or https:// URL", EFI_INVALID_PARAMETER;
      if (!CopyText(Url, Out->Initrd, kUrlCapacity)) {
        return *Problem = "the initrd URL is too long", EFI_INVALID_PARAMETER;
      }
      continue;
    }
    if (StartsWith(W, "sha256=", FALSE)) {
      if (!ParseSha256({W.Data + 7, W.Length - 7}, Out->Sha256)) {
        return *Problem = "sha256= needs 64 hexadecimal digits", EFI_INVALID_PARAMETER;
      }
      Out->HasSha256 = TRUE;
      continue;
    }
    if (IsUrl(W) && !HaveUrl) {
      if (!CopyText(W, Out->Url, kUrlCapacity)) {
        return *Problem = "the URL is too long", EFI_INVALID_PARAMETER;
      }
      HaveUrl = TRUE;
      continue;
    }
    return *Problem = HaveUrl ? "an argument that is no option (the command line follows --)"
                              : "the first argument must be an http:// or https:// URL",
           EFI_INVALID_PARAMETER;
  }
  if (!HaveUrl) {
    return *Problem = "usage: QuilvaneBoot.efi URL [initrd=URL] [sha256=HEX] [-- command line]",
           EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

}  // namespace boot
