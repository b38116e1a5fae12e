# The firmware check: a UEFI application of ours (subsystem 10) that U-Boot boots beside the
# driver image of its architecture (scripts/firmware-check.sh). Freestanding like the driver,
# from platform/, firmware/check/ and the services it shares with QuilvaneNet (firmware/services/), compiled and linked as the driver images are.
file(GLOB QUILVANE_CHECK_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/firmware/check/*.cpp"
     "${CMAKE_SOURCE_DIR}/firmware/services/*.cpp")
list(APPEND QUILVANE_CHECK_SOURCES "${CMAKE_SOURCE_DIR}/platform/firmware_runtime.cpp")

# The architectures whose U-Boot runs under QEMU here: FirmwareCheck<ARCH>.efi for each.
set(QUILVANE_CHECK_ARCHS X64 AA64 RISCV64)
foreach(arch IN LISTS QUILVANE_CHECK_ARCHS)
  string(TOLOWER "${arch}" lower)
  quilvane_efi_image(firmware_check_${lower} ARCH ${arch} SUBSYSTEM 10 ENTRY CheckEntry
                     OUTPUT "${CMAKE_BINARY_DIR}/FirmwareCheck${arch}.efi"
                     SOURCES ${QUILVANE_CHECK_SOURCES})
endforeach()
