// The processor state UEFI promises an x64 image and U-Boot's 64-bit x86 build does not give:
// SSE enabled (CR4.OSFXSR), MXCSR 0x1F80 and the x87 control word 0x037F. U-Boot 2023.01 leaves
// CR4.OSFXSR clear, so the first SSE instruction (any struct the compiler zeroes with XMM
// registers, in an application or in a driver it starts) faults with #UD. The applications of
// ours that U-Boot starts (the firmware check, QuilvaneBoot) set the state up before anything
// else runs; the drivers are not changed for it. Nothing to do on the other architectures.
#pragma once

#include "platform/base.h"

// For code that runs before anything may use vector registers.
#if defined(__x86_64__)
#define SERVICES_GENERAL_REGS_ONLY __attribute__((target("general-regs-only")))
#else
#define SERVICES_GENERAL_REGS_ONLY
#endif

namespace services {

SERVICES_GENERAL_REGS_ONLY inline VOID EnableFloatingPoint() {
#if defined(__x86_64__)
  UINT64 Cr4;
  __asm__ volatile("mov %%cr4, %0" : "=r"(Cr4));
  if ((Cr4 & (1ull << 9)) != 0) return;  // the firmware did it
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

}  // namespace services
