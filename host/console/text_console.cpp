/*
 * Implements a text output protocol that records what is printed instead of drawing it. Install
 * fills a protocol record, puts it on a new handle and makes it the platform's console; from then
 * on callers reach the static entry points through the function table. Those that need the object
 * get it back through From, and OutputString converts the text to UTF-8, appends it to the log and
 * optionally echoes it. Uninstall undoes this in reverse order, and the object must stay in place
 * between the two because the platform holds pointers into it.
 */
#include "host/console/text_console.h"

#include "host/core/platform.h"

namespace quilvane::host::console {

namespace {

// The one mode every console has: 80 columns, 25 rows.
constexpr UINTN kColumns = 80;
constexpr UINTN kRows = 25;

// Accepted without effect, like the attribute, clear and cursor calls below: the log keeps text
// only, so clearing the screen does not erase it.
EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) { return EFI_SUCCESS; }
// Only checks the position against the 80 by 25 mode: column 79 and row 24 are the last accepted.
EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Column, UINTN Row) {
  return Column < kColumns && Row < kRows ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

// A char16_t is at most 0xFFFF, so three bytes are enough. For example 0x00E9 gives C3 A9, and
// 0x2500 gives E2 94 80.
void AppendUtf8(std::string *To, char16_t C) {
  if (C < 0x80) {
    To->push_back(static_cast<char>(C));
  } else if (C < 0x800) {
    To->push_back(static_cast<char>(0xC0 | (C >> 6)));
    To->push_back(static_cast<char>(0x80 | (C & 0x3F)));
  } else {
    To->push_back(static_cast<char>(0xE0 | (C >> 12)));
    To->push_back(static_cast<char>(0x80 | ((C >> 6) & 0x3F)));
    To->push_back(static_cast<char>(0x80 | (C & 0x3F)));
  }
}

}  // namespace

TextConsole *TextConsole::From(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  // The cast works only while Protocol is the first member of Record, so that both have the same
  // address.
  return This == nullptr ? nullptr : reinterpret_cast<Record *>(This)->Owner;
}

EFI_STATUS EFIAPI TextConsole::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  TextConsole *Self = From(This);
  if (Self == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  std::string Piece;
  for (const CHAR16 *C = String; *C != 0; C++) AppendUtf8(&Piece, *C);
  Self->Text_ += Piece;
  if (Self->Echo_ != nullptr) {
    // The flush keeps the echo in step with the program, even if it stops abruptly afterwards.
    std::fwrite(Piece.data(), 1, Piece.size(), Self->Echo_);
    std::fflush(Self->Echo_);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextConsole::TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  return From(This) == nullptr || String == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextConsole::QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode,
                                         UINTN *Columns, UINTN *Rows) {
  if (From(This) == nullptr || Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  // Mode 0 is the only one, matching the MaxMode of 1 that Install sets and the test in SetMode.
  if (Mode != 0) return EFI_UNSUPPORTED;
  *Columns = kColumns;
  *Rows = kRows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextConsole::SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode) {
  if (From(This) == nullptr) return EFI_INVALID_PARAMETER;
  return Mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS TextConsole::Install() {
  if (Handle_ != nullptr) return EFI_ALREADY_STARTED;
  Mode_ = {};
  Mode_.MaxMode = 1;
  Mode_.CursorVisible = TRUE;
  Record_.Protocol = {Reset,        OutputString, TestString,        QueryMode,    SetMode,
                      SetAttribute, ClearScreen,  SetCursorPosition, EnableCursor, &Mode_};
  // Set before the interface is published, since From reads it on the first call.
  Record_.Owner = this;
  Platform &Host = Platform::Current();
  const EFI_STATUS Status = Host.BootServices()->InstallProtocolInterface(
      &Handle_, &gEfiSimpleTextOutputProtocolGuid, EFI_NATIVE_INTERFACE, &Record_.Protocol);
  if (EFI_ERROR(Status)) {
    // Keeps a failed install from looking installed, so it can be tried again and the destructor's
    // Uninstall does nothing.
    Handle_ = nullptr;
    return Status;
  }
  Host.SetConsole(Handle_, &Record_.Protocol);
  return EFI_SUCCESS;
}

EFI_STATUS TextConsole::Uninstall() {
  if (Handle_ == nullptr) return EFI_NOT_STARTED;
  Platform &Host = Platform::Current();
  // The system table lets go first, so it does not point at an interface that is already
  // uninstalled.
  Host.SetConsole(nullptr, nullptr);
  const EFI_STATUS Status = Host.BootServices()->UninstallProtocolInterface(
      Handle_, &gEfiSimpleTextOutputProtocolGuid, &Record_.Protocol);
  // Cleared whatever the status, so a second Uninstall, such as the destructor's, returns
  // EFI_NOT_STARTED.
  Handle_ = nullptr;
  return Status;
}

}  // namespace quilvane::host::console
