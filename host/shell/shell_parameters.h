// EFI_SHELL_PARAMETERS_PROTOCOL as the UEFI shell installs it on the image handle of an
// application it starts, between LoadImage and StartImage: the command line's words, Argv[0]
// the program's name. The standard file handles are left NULL (the console).
#pragma once

#include <string>
#include <vector>

#include "platform/shell_parameters.h"

namespace quilvane::host::shell {

class ShellParameters {
 public:
  explicit ShellParameters(std::vector<std::u16string> Argv);
  ShellParameters(const ShellParameters &) = delete;
  ShellParameters &operator=(const ShellParameters &) = delete;
  ~ShellParameters() { Uninstall(); }

  EFI_STATUS Install(EFI_HANDLE Image);
  EFI_STATUS Uninstall();

 private:
  std::vector<std::u16string> Words_;
  std::vector<CHAR16 *> Argv_;
  EFI_SHELL_PARAMETERS_PROTOCOL Protocol_{};
  EFI_HANDLE Image_ = nullptr;
};

}  // namespace quilvane::host::shell
