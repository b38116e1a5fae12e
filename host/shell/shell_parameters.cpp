/*
 * Turns a list of words into the Argc and Argv of a shell parameters protocol and puts that on one
 * image handle at a time. The protocol points into this object's own vectors, so the object must
 * outlive the installation; the destructor uninstalls.
 */
#include "host/shell/shell_parameters.h"

#include "host/core/platform.h"

namespace quilvane::host::shell {

ShellParameters::ShellParameters(std::vector<std::u16string> Argv) : Words_(std::move(Argv)) {
  // The pointers are taken after Words_ has its final contents; changing it later would leave them
  // dangling.
  for (std::u16string &Word : Words_) Argv_.push_back(Word.data());
  Argv_.push_back(nullptr);
  Protocol_.Argv = Argv_.data();
  // Leaves out the closing null: two words give Argc 2 and three entries in Argv_.
  Protocol_.Argc = Words_.size();
}

EFI_STATUS ShellParameters::Install(EFI_HANDLE Image) {
  if (Image_ != nullptr) return EFI_ALREADY_STARTED;
  if (Image == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE Handle = Image;
  const EFI_STATUS Status = Platform::Current().BootServices()->InstallProtocolInterface(
      &Handle, &gEfiShellParametersProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol_);
  if (!EFI_ERROR(Status)) Image_ = Image;
  return Status;
}

EFI_STATUS ShellParameters::Uninstall() {
  if (Image_ == nullptr) return EFI_NOT_STARTED;
  const EFI_STATUS Status = Platform::Current().BootServices()->UninstallProtocolInterface(
      Image_, &gEfiShellParametersProtocolGuid, &Protocol_);
  Image_ = nullptr;
  return Status;
}

}  // namespace quilvane::host::shell
