// What the UEFI shell installs on the image handle of an application it starts: the command
// line split into words (Argv[0] the program's name) and the shell's standard file handles.
#pragma once

#include "platform/base.h"

#define EFI_SHELL_PARAMETERS_PROTOCOL_GUID \
  EFI_GUID_VALUE(0x752f3136, 0x4e16, 0x4fdc, 0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca)
inline EFI_GUID gEfiShellParametersProtocolGuid = EFI_SHELL_PARAMETERS_PROTOCOL_GUID;

typedef VOID *SHELL_FILE_HANDLE;

typedef struct {
  CHAR16 **Argv;
  UINTN Argc;
  SHELL_FILE_HANDLE StdIn;
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
} EFI_SHELL_PARAMETERS_PROTOCOL;
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, Argc) == 8);
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, StdErr) == 32);
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 40);
