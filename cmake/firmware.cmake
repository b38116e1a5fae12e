# The driver images: every driver source compiled freestanding and linked as a PE32+ boot-service
# driver, once per architecture. Quilvane.efi is the X64 image under the name the quilvane
# command loads by default.
include(${CMAKE_CURRENT_LIST_DIR}/efi_image.cmake)

set(QUILVANE_EFI_ARCHS X64 AA64 RISCV64)
set(QUILVANE_EFI_IMAGES "")
foreach(arch IN LISTS QUILVANE_EFI_ARCHS)
  string(TOLOWER "${arch}" lower)
  set(path "${CMAKE_BINARY_DIR}/Quilvane${arch}.efi")
  quilvane_efi_image(quilvane_efi_${lower} ARCH ${arch} SUBSYSTEM 11 OUTPUT "${path}"
                     SOURCES ${QUILVANE_DRIVER_SOURCES})
  set(QUILVANE_EFI_${arch}_PATH "${path}" CACHE INTERNAL "the driver image for ${arch}")
  list(APPEND QUILVANE_EFI_IMAGES "${path}")
endforeach()

set(QUILVANE_EFI "${CMAKE_BINARY_DIR}/Quilvane.efi")
add_custom_command(
  OUTPUT "${QUILVANE_EFI}"
  COMMAND ${CMAKE_COMMAND} -E copy "${QUILVANE_EFI_X64_PATH}" "${QUILVANE_EFI}"
  DEPENDS "${QUILVANE_EFI_X64_PATH}"
  COMMENT "Quilvane.efi: the X64 image"
  VERBATIM)
add_custom_target(firmware ALL DEPENDS "${QUILVANE_EFI}" ${QUILVANE_EFI_IMAGES})
set(QUILVANE_EFI_PATH "${QUILVANE_EFI}" CACHE INTERNAL "the X64 image the quilvane command loads")
