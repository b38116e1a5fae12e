# QuilvaneFetch.efi: the fetch of the quilvane command as a UEFI shell application (subsystem
# 10), freestanding, for every architecture the driver is built for. It links the part of the
# driver's toolkit a caller needs (URL parser, header fields, body parser) and what it shares
# with the command (tools/caller/). QuilvaneFetch.efi is the X64 one.
include(${CMAKE_CURRENT_LIST_DIR}/efi_image.cmake)

file(GLOB QUILVANE_FETCH_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tools/efi_fetch/*.cpp"
     "${CMAKE_SOURCE_DIR}/tools/caller/*.cpp")
foreach(part IN ITEMS common/globals common/memory message/url_parser message/header_fields
                      message/body_parser message/text_conversion platform/firmware_runtime)
  list(APPEND QUILVANE_FETCH_SOURCES "${CMAKE_SOURCE_DIR}/${part}.cpp")
endforeach()

set(QUILVANE_FETCH_IMAGES "")
foreach(arch IN ITEMS X64 AA64 RISCV64)
  string(TOLOWER "${arch}" lower)
  set(path "${CMAKE_BINARY_DIR}/QuilvaneFetch${arch}.efi")
  quilvane_efi_image(quilvane_fetch_efi_${lower} ARCH ${arch} SUBSYSTEM 10 ENTRY FetchEntry
                     OUTPUT "${path}" SOURCES ${QUILVANE_FETCH_SOURCES})
  set(QUILVANE_FETCH_EFI_${arch}_PATH "${path}" CACHE INTERNAL "QuilvaneFetch for ${arch}")
  list(APPEND QUILVANE_FETCH_IMAGES "${path}")
endforeach()

set(QUILVANE_FETCH_EFI "${CMAKE_BINARY_DIR}/QuilvaneFetch.efi")
add_custom_command(
  OUTPUT "${QUILVANE_FETCH_EFI}"
  COMMAND ${CMAKE_COMMAND} -E copy "${QUILVANE_FETCH_EFI_X64_PATH}" "${QUILVANE_FETCH_EFI}"
  DEPENDS "${QUILVANE_FETCH_EFI_X64_PATH}"
  COMMENT "QuilvaneFetch.efi: the X64 image"
  VERBATIM)
add_custom_target(fetch_efi ALL DEPENDS "${QUILVANE_FETCH_EFI}" ${QUILVANE_FETCH_IMAGES})
set(QUILVANE_FETCH_EFI_PATH "${QUILVANE_FETCH_EFI}" CACHE INTERNAL "the X64 QuilvaneFetch image")
