#!/usr/bin/env python3
"""Turns a position-independent ELF64 image into a PE32+ EFI image.

lld-link has no RISC-V target, so RISC-V images are linked by ld.lld (with cmake/efi_riscv64.ld)
as a PIE at base 0 and converted here. The ELF must hold exactly the sections .text, .rdata and
.data (page aligned, in that order) plus the dynamic-link sections; every dynamic relocation must
be R_RISCV_RELATIVE, which becomes a 64-bit PE base relocation. Anything else (a symbol to import,
a constructor table, an unknown section) fails the conversion rather than the firmware.

Usage: elf_to_pe.py --subsystem 10|11 INPUT.elf OUTPUT.efi
"""
import argparse
import struct
import sys

PAGE = 0x1000
FILE_ALIGN = 0x200
MACHINE_RISCV64 = 0x5064
EM_RISCV = 243
SHF_ALLOC = 0x2
SHT_NOBITS = 8
R_RISCV_RELATIVE = 3

# name: PE section flags (code, initialised data, execute, read, write)
SECTIONS = {
    ".text": 0x60000020,
    ".rdata": 0x40000040,
    ".data": 0xC0000040,
}
RELOC_FLAGS = 0x42000040  # initialised data, discardable, read
# Allocated by the linker for a PIE, needed by no PE loader.
DYNAMIC_SECTIONS = {".rela.dyn", ".dynamic", ".dynsym", ".dynstr", ".hash", ".gnu.hash"}


def fail(message):
    sys.exit(f"elf_to_pe: {message}")


def align(value, to):
    return (value + to - 1) // to * to


def read_sections(elf):
    if elf[:4] != b"\x7fELF" or elf[4] != 2 or elf[5] != 1:
        fail("not a little-endian ELF64 file")
    machine, = struct.unpack_from("<H", elf, 18)
    if machine != EM_RISCV:
        fail(f"ELF machine {machine} is not RISC-V")
    entry, = struct.unpack_from("<Q", elf, 24)
    shoff, = struct.unpack_from("<Q", elf, 40)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 58)
    headers = [struct.unpack_from("<IIQQQQIIQQ", elf, shoff + i * shentsize) for i in range(shnum)]
    names_at = headers[shstrndx][4]

    def name(offset):
        end = elf.index(b"\0", names_at + offset)
        return elf[names_at + offset:end].decode()

    sections = {}
    for h in headers:
        sections[name(h[0])] = {"type": h[1], "flags": h[2], "addr": h[3], "offset": h[4],
                                "size": h[5]}
    return entry, sections


def relocations(elf, sections):
    rela = sections.get(".rela.dyn")
    if rela is None:
        return []
    sites = []
    for at in range(rela["offset"], rela["offset"] + rela["size"], 24):
        offset, info, addend = struct.unpack_from("<QQq", elf, at)
        if info & 0xFFFFFFFF != R_RISCV_RELATIVE or info >> 32 != 0:
            fail(f"dynamic relocation of type {info & 0xFFFFFFFF} at 0x{offset:x}: "
                 "only image-relative addresses can be fixed up by a PE loader")
        sites.append((offset, addend))
    return sites


def reloc_section(sites):
    """PE base-relocation blocks, one per page, 64-bit fixups, each block 4-byte aligned."""
    pages = {}
    for offset, _ in sites:
        pages.setdefault(offset & ~(PAGE - 1), []).append(offset & (PAGE - 1))
    out = bytearray()
    for page in sorted(pages):
        entries = [(10 << 12) | o for o in sorted(pages[page])]
        if len(entries) % 2:
            entries.append(0)
        out += struct.pack("<II", page, 8 + 2 * len(entries))
        out += struct.pack(f"<{len(entries)}H", *entries)
    return bytes(out)


def convert(elf, subsystem):
    entry, sections = read_sections(elf)
    for name, s in sections.items():
        if s["flags"] & SHF_ALLOC and name not in SECTIONS and name not in DYNAMIC_SECTIONS:
            fail(f"unexpected allocated section {name}")

    images = []  # (name, address, bytearray of its memory image, flags)
    for name, flags in SECTIONS.items():
        s = sections.get(name)
        if s is None or s["size"] == 0:
            continue
        if s["addr"] % PAGE:
            fail(f"{name} is not page aligned")
        data = bytearray(s["size"]) if s["type"] == SHT_NOBITS else \
            bytearray(elf[s["offset"]:s["offset"] + s["size"]])
        images.append((name, s["addr"], data, flags))
    if not images:
        fail("no sections")
    for (_, a, d, _), (n, b, _, _) in zip(images, images[1:]):
        if a + len(d) > b:
            fail(f"{n} overlaps the section before it")

    # A PIE linked at 0 keeps each addend in the relocation, not in the word: put it there, so
    # that the loader's fixup (adding the load address) yields the address.
    sites = relocations(elf, sections)
    for offset, addend in sites:
        for name, address, data, flags in images:
            if address <= offset and offset + 8 <= address + len(data):
                if flags & 0x20000000:
                    fail(f"relocation in code at 0x{offset:x}")
                struct.pack_into("<Q", data, offset - address, addend)
                break
        else:
            fail(f"relocation outside the image at 0x{offset:x}")
    relocs = reloc_section(sites)
    end = max(a + len(d) for _, a, d, _ in images)
    images.append((".reloc", align(end, PAGE), bytearray(relocs), RELOC_FLAGS))
    if not any(a <= entry < a + len(d) for n, a, d, _ in images if n == ".text"):
        fail(f"entry point 0x{entry:x} is not in .text")

    header_size = align(0x40 + 4 + 20 + 240 + 40 * len(images), FILE_ALIGN)
    if header_size > images[0][1]:
        fail("headers do not fit below the first section")
    table = bytearray()
    body = bytearray()
    raw_at = header_size
    code_size = data_size = 0
    for name, address, data, flags in images:
        raw_size = align(len(data), FILE_ALIGN)
        table += struct.pack("<8sIIIIIIHHI", name.encode(), len(data), address, raw_size, raw_at,
                             0, 0, 0, 0, flags)
        body += data + bytes(raw_size - len(data))
        raw_at += raw_size
        if flags & 0x20:
            code_size += raw_size
        else:
            data_size += raw_size
    image_size = align(images[-1][1] + len(images[-1][2]), PAGE)

    dirs = [(0, 0)] * 16
    dirs[5] = (images[-1][1], len(relocs))
    optional = struct.pack("<HBBIIIII", 0x20B, 0, 0, code_size, data_size, 0, entry, images[0][1])
    optional += struct.pack("<QIIHHHHHHIIIIHHQQQQII", 0, PAGE, FILE_ALIGN, 0, 0, 0, 0, 0, 0, 0,
                            image_size, header_size, 0, subsystem,
                            0x0160,  # high-entropy VA, dynamic base, NX compatible
                            0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    optional += b"".join(struct.pack("<II", *d) for d in dirs)
    coff = struct.pack("<HHIIIHH", MACHINE_RISCV64, len(images), 0, 0, 0, len(optional),
                       0x0022)  # executable image, large address aware
    dos = bytearray(0x40)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x40)
    headers = bytes(dos) + b"PE\0\0" + coff + optional + table
    return headers + bytes(header_size - len(headers)) + body


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--subsystem", type=int, choices=(10, 11), required=True)
    parser.add_argument("input")
    parser.add_argument("output")
    args = parser.parse_args()
    with open(args.input, "rb") as f:
        elf = f.read()
    image = convert(elf, args.subsystem)
    with open(args.output, "wb") as f:
        f.write(image)


if __name__ == "__main__":
    main()
