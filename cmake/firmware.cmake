# Quilvane.efi: every driver source compiled freestanding for the UEFI x86-64 target and linked
# as a PE32+ boot-service driver with no imports.
find_program(QUILVANE_CLANG NAMES clang++-14 clang++ REQUIRED)
find_program(QUILVANE_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(QUILVANE_FIRMWARE_FLAGS
    --target=x86_64-unknown-windows -std=c++20 -ffreestanding -fno-exceptions -fno-rtti
    -mno-red-zone -fno-stack-protector -mno-stack-arg-probe -fshort-wchar -nostdinc++
    -fno-threadsafe-statics -Os -Wall -Wextra -Wno-unused-parameter -Werror=return-type
    -I${CMAKE_SOURCE_DIR})

set(QUILVANE_FIRMWARE_OBJECTS "")
foreach(src IN LISTS QUILVANE_DRIVER_SOURCES)
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
  string(REPLACE "/" "_" objname "${rel}")
  set(obj "${CMAKE_BINARY_DIR}/firmware/${objname}.obj")
  add_custom_command(
    OUTPUT "${obj}"
    COMMAND ${QUILVANE_CLANG} ${QUILVANE_FIRMWARE_FLAGS} -MD -MF "${obj}.d" -c "${src}" -o "${obj}"
    DEPENDS "${src}"
    DEPFILE "${obj}.d"
    COMMENT "firmware: ${rel}"
    VERBATIM)
  list(APPEND QUILVANE_FIRMWARE_OBJECTS "${obj}")
endforeach()

set(QUILVANE_EFI "${CMAKE_BINARY_DIR}/Quilvane.efi")
add_custom_command(
  OUTPUT "${QUILVANE_EFI}"
  COMMAND ${QUILVANE_LLD_LINK} /nologo /subsystem:efi_boot_service_driver /entry:ImageEntry
          /nodefaultlib /machine:x64 /dynamicbase /opt:ref /opt:icf
          /out:${QUILVANE_EFI} ${QUILVANE_FIRMWARE_OBJECTS}
  DEPENDS ${QUILVANE_FIRMWARE_OBJECTS}
  COMMENT "link Quilvane.efi"
  VERBATIM)
add_custom_target(firmware ALL DEPENDS "${QUILVANE_EFI}")
set(QUILVANE_EFI_PATH "${QUILVANE_EFI}" CACHE INTERNAL "the built image")
