# The firmware check: a UEFI application of ours (subsystem 10) that U-Boot boots beside the
# driver image (scripts/firmware-check.sh). Freestanding like the driver, from platform/ and
# firmware/check/ alone, with the driver's compiler flags for each architecture.
file(GLOB QUILVANE_CHECK_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/firmware/check/*.cpp")
list(APPEND QUILVANE_CHECK_SOURCES "${CMAKE_SOURCE_DIR}/platform/firmware_runtime.cpp")

# FirmwareCheck<ARCH>.efi from the check's sources compiled with FLAGS, linked for MACHINE.
function(quilvane_firmware_check ARCH FLAGS MACHINE)
  set(objects "")
  foreach(src IN LISTS QUILVANE_CHECK_SOURCES)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
    string(REPLACE "/" "_" objname "${rel}")
    set(obj "${CMAKE_BINARY_DIR}/firmware-check/${ARCH}/${objname}.obj")
    add_custom_command(
      OUTPUT "${obj}"
      COMMAND ${QUILVANE_CLANG} ${FLAGS} -MD -MF "${obj}.d" -c "${src}" -o "${obj}"
      DEPENDS "${src}"
      DEPFILE "${obj}.d"
      COMMENT "firmware check ${ARCH}: ${rel}"
      VERBATIM)
    list(APPEND objects "${obj}")
  endforeach()
  set(image "${CMAKE_BINARY_DIR}/FirmwareCheck${ARCH}.efi")
  add_custom_command(
    OUTPUT "${image}"
    COMMAND ${QUILVANE_LLD_LINK} /nologo /subsystem:efi_application /entry:CheckEntry
            /nodefaultlib /machine:${MACHINE} /dynamicbase /opt:ref /opt:icf
            /out:${image} ${objects}
    DEPENDS ${objects}
    COMMENT "link FirmwareCheck${ARCH}.efi"
    VERBATIM)
  add_custom_target(firmware_check_${ARCH} ALL DEPENDS "${image}")
endfunction()

quilvane_firmware_check(X64 "${QUILVANE_FIRMWARE_FLAGS}" x64)
