# QuilvaneBoot<ARCH>.efi: the UEFI application that fetches an image over HTTP and starts it
# (boot/), freestanding like the driver, for every architecture. The payload image of the
# firmware network test (firmware/payload/) is built beside it.
include(${CMAKE_CURRENT_LIST_DIR}/efi_image.cmake)

file(GLOB QUILVANE_BOOT_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/boot/*.cpp")
list(APPEND QUILVANE_BOOT_SOURCES "${CMAKE_SOURCE_DIR}/platform/firmware_runtime.cpp")
file(GLOB QUILVANE_PAYLOAD_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/firmware/payload/*.cpp")

foreach(arch IN ITEMS X64 AA64 RISCV64)
  string(TOLOWER "${arch}" lower)
  quilvane_efi_image(quilvane_boot_efi_${lower} ARCH ${arch} SUBSYSTEM 10 ENTRY BootEntry
                     OUTPUT "${CMAKE_BINARY_DIR}/QuilvaneBoot${arch}.efi"
                     SOURCES ${QUILVANE_BOOT_SOURCES})
  if(QUILVANE_PAYLOAD_SOURCES)
    quilvane_efi_image(boot_payload_efi_${lower} ARCH ${arch} SUBSYSTEM 10 ENTRY PayloadEntry
                       OUTPUT "${CMAKE_BINARY_DIR}/BootPayload${arch}.efi"
                       SOURCES ${QUILVANE_PAYLOAD_SOURCES}
                               "${CMAKE_SOURCE_DIR}/platform/firmware_runtime.cpp")
  endif()
endforeach()
