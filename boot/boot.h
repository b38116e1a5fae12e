// What every part of QuilvaneBoot shares: the firmware's tables, pool memory, byte helpers and
// console lines. A freestanding UEFI application built from platform/ alone.
#pragma once

#include "platform/console.h"
#include "platform/guids.h"
#include "platform/uefi.h"

namespace boot {

extern EFI_HANDLE gImage;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;

VOID SetTables(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable);

// Zeroed pool memory; nullptr when the pool has none.
VOID *Allocate(UINTN Size);
VOID Free(VOID *Buffer);

UINTN TextLength(const CHAR8 *Text);
UINTN TextLength(const CHAR16 *Text);
VOID CopyBytes(VOID *To, const VOID *From, UINTN Length);
VOID ZeroBytes(VOID *To, UINTN Length);
BOOLEAN SameBytes(const VOID *A, const VOID *B, UINTN Length);

// Milliseconds as timer units of 100 ns.
constexpr UINT64 Milliseconds(UINT64 Count) { return Count * 10000; }

// One console line, built in pieces and printed with its line end; too long a line is cut.
class Line {
 public:
  Line &Text(const CHAR8 *Piece);
  Line &Text(const CHAR16 *Piece);
  Line &Number(UINT64 Value);
  // Hundredths as N.NN.
  Line &Hundredths(UINT64 Value);
  Line &Status(EFI_STATUS Value);
  VOID Print();
  // Prints without a line end, back at the start of the line: a progress line.
  VOID PrintOver();

 private:
  VOID Put(CHAR16 C);
  CHAR16 Buffer_[200] = {};
  UINTN Length_ = 0;
};

}  // namespace boot
