# quilvane_efi_image(<name> ARCH <X64|AA64|RISCV64> SUBSYSTEM <10|11> OUTPUT <file> SOURCES <file>...
#                    [ENTRY <symbol>] [INCLUDE_DIRS <dir>...] [DEFINES <NAME[=value]>...]
#                    [GENERAL_REGS_ONLY])
#
# Compiles SOURCES freestanding for the UEFI target of ARCH and links them into the PE32+ image
# OUTPUT: subsystem 10 (application) or 11 (boot-service driver), entry point ENTRY (default
# ImageEntry, called as EFIAPI with the image handle and the system table), relocatable, no
# imports, NX-compatible, 4 KiB section alignment, no section both writable and executable.
# Every image links platform/firmware_runtime.cpp itself when it needs memcpy and friends: pass it
# in SOURCES. The source folder is always on the include path. GENERAL_REGS_ONLY keeps the code
# off the floating-point and vector registers (X64 and AA64; RISCV64 never uses them): for code
# that must run before it can know those are enabled, such as U-Boot's x86-64, which leaves SSE
# off (CR4.OSFXSR clear) so that the first SSE instruction faults.
#
# X64 and AA64 are compiled for the Windows targets and linked by lld-link. RISCV64, which
# lld-link does not take, is compiled for ELF, linked by ld.lld as a position-independent image
# (cmake/efi_riscv64.ld) and converted to PE32+ by cmake/elf_to_pe.py, which fails on anything a
# PE loader could not handle.
#
# C sources (.c, such as the TCP/IP stack under QuilvaneNet) are compiled as C11 with the same
# target and freestanding flags, without the C++ ones and without warnings: they are not ours.
#
# Makes the target <name> (part of ALL). Object files land in ${CMAKE_BINARY_DIR}/firmware/<name>/
# and each is compiled with -fno-builtin on top of -ffreestanding, so that no loop is turned
# back into a call of the routine it implements.
set(QUILVANE_EFI_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")
get_filename_component(QUILVANE_EFI_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
find_program(QUILVANE_CLANG NAMES clang++-14 clang++ REQUIRED)
find_program(QUILVANE_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_program(QUILVANE_LD_LLD NAMES ld.lld ld.lld-14 REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(QUILVANE_EFI_COMMON_FLAGS
    -std=c++20 -ffreestanding -fno-builtin -fno-exceptions -fno-rtti -fno-stack-protector
    -mno-stack-arg-probe -fshort-wchar -nostdinc++ -fno-threadsafe-statics -Os -Wall -Wextra
    -Wno-unused-parameter -Werror=return-type)
set(QUILVANE_EFI_C_FLAGS
    -std=c11 -ffreestanding -fno-builtin -fno-stack-protector -mno-stack-arg-probe -Os -w)
# x86-64: the Microsoft convention is the target's own, the red zone is not safe in firmware.
set(QUILVANE_EFI_X64_FLAGS --target=x86_64-unknown-windows -mno-red-zone)
set(QUILVANE_EFI_X64_MACHINE x64)
# AArch64: the standard procedure-call convention; x18 is left alone by this target.
set(QUILVANE_EFI_AA64_FLAGS --target=aarch64-unknown-windows)
set(QUILVANE_EFI_AA64_MACHINE arm64)
# RISC-V: integer registers only (no floating-point state to own), code that runs at any address
# without a global offset table, and no linker relaxation (nothing may rely on gp, which the
# firmware keeps for itself).
set(QUILVANE_EFI_RISCV64_FLAGS
    --target=riscv64-unknown-elf -march=rv64imac -mabi=lp64 -mcmodel=medany -mno-relax -fPIE
    -fvisibility=hidden -fdirect-access-external-data -ffunction-sections -fdata-sections)

function(quilvane_efi_image name)
  cmake_parse_arguments(PARSE_ARGV 1 EFI "GENERAL_REGS_ONLY" "ARCH;SUBSYSTEM;OUTPUT;ENTRY"
                        "SOURCES;INCLUDE_DIRS;DEFINES")
  if(NOT DEFINED QUILVANE_EFI_${EFI_ARCH}_FLAGS)
    message(FATAL_ERROR "quilvane_efi_image(${name}): ARCH must be X64, AA64 or RISCV64")
  endif()
  if(EFI_SUBSYSTEM STREQUAL "10")
    set(subsystem efi_application)
  elseif(EFI_SUBSYSTEM STREQUAL "11")
    set(subsystem efi_boot_service_driver)
  else()
    message(FATAL_ERROR "quilvane_efi_image(${name}): SUBSYSTEM must be 10 or 11")
  endif()
  if(NOT EFI_OUTPUT OR NOT EFI_SOURCES)
    message(FATAL_ERROR "quilvane_efi_image(${name}): OUTPUT and SOURCES are required")
  endif()
  if(NOT EFI_ENTRY)
    set(EFI_ENTRY ImageEntry)
  endif()

  set(flags -I${QUILVANE_EFI_SOURCE_DIR})
  if(EFI_GENERAL_REGS_ONLY AND NOT EFI_ARCH STREQUAL "RISCV64")
    list(APPEND flags -mgeneral-regs-only)
  endif()
  foreach(dir IN LISTS EFI_INCLUDE_DIRS)
    list(APPEND flags -I${dir})
  endforeach()
  foreach(def IN LISTS EFI_DEFINES)
    list(APPEND flags -D${def})
  endforeach()
  set(cxx_flags ${QUILVANE_EFI_${EFI_ARCH}_FLAGS} ${QUILVANE_EFI_COMMON_FLAGS} ${flags})
  set(c_flags -x c ${QUILVANE_EFI_${EFI_ARCH}_FLAGS} ${QUILVANE_EFI_C_FLAGS} ${flags})

  set(objects "")
  foreach(src IN LISTS EFI_SOURCES)
    get_filename_component(src "${src}" ABSOLUTE)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
    # Sources outside the tree (the fetched stack) are named by their path from the build.
    if(rel MATCHES "^\\.\\./")
      file(RELATIVE_PATH rel "${CMAKE_BINARY_DIR}" "${src}")
      string(REPLACE "../" "" rel "${rel}")
    endif()
    string(REPLACE "/" "_" objname "${rel}")
    set(obj "${CMAKE_BINARY_DIR}/firmware/${name}/${objname}.obj")
    if(src MATCHES "\\.c$")
      set(src_flags ${c_flags})
    else()
      set(src_flags ${cxx_flags})
    endif()
    add_custom_command(
      OUTPUT "${obj}"
      COMMAND ${QUILVANE_CLANG} ${src_flags} -MD -MF "${obj}.d" -c "${src}" -o "${obj}"
      DEPENDS "${src}"
      DEPFILE "${obj}.d"
      COMMENT "${name}: ${rel}"
      VERBATIM)
    list(APPEND objects "${obj}")
  endforeach()

  get_filename_component(out "${EFI_OUTPUT}" NAME)
  if(EFI_ARCH STREQUAL "RISCV64")
    set(elf "${CMAKE_BINARY_DIR}/firmware/${name}/${name}.elf")
    set(script "${QUILVANE_EFI_CMAKE_DIR}/efi_riscv64.ld")
    set(convert "${QUILVANE_EFI_CMAKE_DIR}/elf_to_pe.py")
    add_custom_command(
      OUTPUT "${EFI_OUTPUT}"
      COMMAND ${QUILVANE_LD_LLD} -pie --no-dynamic-linker -z norelro --hash-style=sysv
              --gc-sections -e ${EFI_ENTRY} -T ${script} -o ${elf} ${objects}
      COMMAND ${Python3_EXECUTABLE} ${convert} --subsystem ${EFI_SUBSYSTEM} ${elf} ${EFI_OUTPUT}
      DEPENDS ${objects} ${script} ${convert}
      COMMENT "link ${out}"
      VERBATIM)
  else()
    add_custom_command(
      OUTPUT "${EFI_OUTPUT}"
      COMMAND ${QUILVANE_LLD_LINK} /nologo /subsystem:${subsystem} /entry:${EFI_ENTRY}
              /nodefaultlib /machine:${QUILVANE_EFI_${EFI_ARCH}_MACHINE} /dynamicbase /nxcompat
              /opt:ref /opt:icf /out:${EFI_OUTPUT} ${objects}
      DEPENDS ${objects}
      COMMENT "link ${out}"
      VERBATIM)
  endif()
  add_custom_target(${name} ALL DEPENDS "${EFI_OUTPUT}")
endfunction()
