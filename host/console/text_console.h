// The system table's console on the host: EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL as ConOut and StdErr,
// keeping every string written to it (as UTF-8) for a test or a tool to read, and copying it
// to a stdio stream when asked.
//
//   host::console::TextConsole Console;
//   Console.Install();          // gST->ConOut is the console now
//   ... an application prints ...
//   Console.Text();             // what it printed
#pragma once

#include <cstdio>
#include <string>

#include "platform/console.h"

namespace quilvane::host::console {

class TextConsole {
 public:
  explicit TextConsole(std::FILE *Echo = nullptr) : Echo_(Echo) {}
  TextConsole(const TextConsole &) = delete;
  TextConsole &operator=(const TextConsole &) = delete;
  ~TextConsole() { Uninstall(); }

  // On a new handle of the current platform, and into its system table.
  EFI_STATUS Install();
  EFI_STATUS Uninstall();

  const std::string &Text() const { return Text_; }
  void Clear() { Text_.clear(); }

 private:
  struct Record {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;  // first: the interface is the record
    TextConsole *Owner;
  };
  static TextConsole *From(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
  static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
  static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode,
                                     UINTN *Columns, UINTN *Rows);
  static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode);

  std::FILE *Echo_;
  std::string Text_;
  Record Record_{};
  SIMPLE_TEXT_OUTPUT_MODE Mode_{};
  EFI_HANDLE Handle_ = nullptr;
};

}  // namespace quilvane::host::console
