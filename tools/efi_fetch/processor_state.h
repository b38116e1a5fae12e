// What the application needs of the processor before its first vector instruction. UEFI
// promises an x64 image SSE (CR4.OSFXSR), MXCSR 0x1F80 and the x87 control word 0x037F; U-Boot's
// 64-bit x86 build leaves CR4.OSFXSR clear, so the first SSE instruction (any record the
// compiler zeroes with XMM registers) faults, and U-Boot resets the machine. Nothing to do on the
// other architectures.
#pragma once

#include "platform/base.h"

#if defined(__x86_64__)
#define FETCH_GENERAL_REGS_ONLY __attribute__((target("general-regs-only")))
#else
#define FETCH_GENERAL_REGS_ONLY
#endif

namespace quilvane::efi_fetch {

FETCH_GENERAL_REGS_ONLY inline VOID EnableFloatingPoint() {
#if defined(__x86_64__)
  // Control registers are read in ring 0 only: a host that runs the image in a process of its
  // own has SSE on already.
  UINT16 CodeSegment;
  __asm__ volatile("mov %%cs, %0" : "=r"(CodeSegment));
  if ((CodeSegment & 3) != 0) return;
  UINT64 Cr4;
  __asm__ volatile("mov %%cr4, %0" : "=r"(Cr4));
  if ((Cr4 & (1ull << 9)) != 0) return;  // the firmware did it, as UEFI asks
  UINT64 Cr0;
  __asm__ volatile("mov %%cr0, %0" : "=r"(Cr0));
  Cr0 = (Cr0 & ~(1ull << 2)) | (1ull << 1);  // no x87 emulation; monitor coprocessor
  __asm__ volatile("mov %0, %%cr0" : : "r"(Cr0));
  Cr4 |= (1ull << 9) | (1ull << 10);  // OSFXSR, OSXMMEXCPT
  __asm__ volatile("mov %0, %%cr4" : : "r"(Cr4));
  UINT32 Mxcsr = 0x1F80;
  UINT16 ControlWord = 0x037F;
  __asm__ volatile("fninit\n\tfldcw %0\n\tldmxcsr %1" : : "m"(ControlWord), "m"(Mxcsr));
#endif
}

// The file names of this architecture's images, for the hints.
#if defined(__x86_64__)
constexpr const CHAR8 *kDriverImage = "QuilvaneX64.efi";
#elif defined(__aarch64__)
constexpr const CHAR8 *kDriverImage = "QuilvaneAA64.efi";
#elif defined(__riscv)
constexpr const CHAR8 *kDriverImage = "QuilvaneRISCV64.efi";
#else
constexpr const CHAR8 *kDriverImage = "Quilvane.efi";
#endif

}  // namespace quilvane::efi_fetch
