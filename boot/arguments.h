// QuilvaneBoot's arguments: URL [initrd=URL] [sha256=HEX] [-- kernel command line], as one text
// (the image's load options) or as the shell's words joined by spaces. A first word that names
// an .efi file is the program's own name and is skipped.
#pragma once

#include "platform/base.h"

namespace boot {

constexpr UINTN kUrlCapacity = 1024;
constexpr UINTN kCommandLineCapacity = 2048;

struct BootArguments {
  CHAR16 Url[kUrlCapacity];
  CHAR16 Initrd[kUrlCapacity];  // empty when none
  BOOLEAN HasSha256;
  UINT8 Sha256[32];
  CHAR16 CommandLine[kCommandLineCapacity];  // empty when none
};

// EFI_SUCCESS, or EFI_INVALID_PARAMETER with *Problem saying what is wrong.
EFI_STATUS ParseArguments(const CHAR16 *Text, UINTN Length, BootArguments *Out,
                          const CHAR8 **Problem);

}  // namespace boot
