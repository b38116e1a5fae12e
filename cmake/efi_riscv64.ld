/* The layout of a RISC-V EFI image before cmake/elf_to_pe.py converts it: linked at 0 as a
   position-independent executable, headers in the first page, then code, read-only data and
   data (with the address table of functions whose addresses are taken, fixed up like any data),
   each starting a page of its own so that every PE section can be mapped with its rights. */
SECTIONS {
  . = 0x1000;
  .text : { *(.text .text.*) }
  . = ALIGN(0x1000);
  .rdata : { *(.rodata .rodata.* .srodata .srodata.*) }
  . = ALIGN(0x1000);
  .data : { *(.data .data.* .sdata .sdata.* .got .got.*) *(.sbss .sbss.* .bss .bss.* COMMON) }
  . = ALIGN(0x1000);
  .rela.dyn : { *(.rela.dyn .rela.*) }
  .dynamic : { *(.dynamic) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  /DISCARD/ : { *(.comment .note .note.* .riscv.attributes .eh_frame .eh_frame_hdr .interp) }
}
