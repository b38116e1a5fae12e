# QuilvaneNet: the network stack a firmware without one lacks (net/ over lwIP, cmake/lwip.cmake),
# as the hosted library quilvane_net and as the boot-service driver image QuilvaneNet<ARCH>.efi
# for each architecture, built as the driver images are.
include(${CMAKE_CURRENT_LIST_DIR}/lwip.cmake)

file(GLOB QUILVANE_NET_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/net/*.cpp"
     "${CMAKE_SOURCE_DIR}/firmware/services/*.cpp")
# The image's entry point and runtime are the firmware image's; hosted callers (tests) call
# net::StartDriver, which leaves the name ImageEntry to the HTTP driver they link too.
set(QUILVANE_NET_FIRMWARE_ONLY "${CMAKE_SOURCE_DIR}/net/lwip_runtime.cpp"
    "${CMAKE_SOURCE_DIR}/net/image_entry.cpp")
set(QUILVANE_NET_HOSTED_SOURCES ${QUILVANE_NET_SOURCES})
list(REMOVE_ITEM QUILVANE_NET_HOSTED_SOURCES ${QUILVANE_NET_FIRMWARE_ONLY})

add_library(quilvane_net STATIC ${QUILVANE_NET_HOSTED_SOURCES})
target_include_directories(quilvane_net PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(quilvane_net PRIVATE ${QUILVANE_DRIVER_FLAGS})
target_link_libraries(quilvane_net PUBLIC quilvane_lwip)

if(QUILVANE_FIRMWARE)
  include(${CMAKE_CURRENT_LIST_DIR}/efi_image.cmake)
  set(QUILVANE_NET_EFI_IMAGES "")
  foreach(arch IN ITEMS X64 AA64 RISCV64)
    string(TOLOWER "${arch}" lower)
    set(path "${CMAKE_BINARY_DIR}/QuilvaneNet${arch}.efi")
    quilvane_efi_image(quilvane_net_efi_${lower} ARCH ${arch} SUBSYSTEM 11 OUTPUT "${path}"
                       INCLUDE_DIRS ${QUILVANE_LWIP_EFI_INCLUDE_DIRS}
                       DEFINES QUILVANE_LWIP_FREESTANDING=1
                       SOURCES ${QUILVANE_NET_SOURCES} ${QUILVANE_LWIP_SOURCES}
                               "${CMAKE_SOURCE_DIR}/platform/firmware_runtime.cpp")
    set(QUILVANE_NET_EFI_${arch}_PATH "${path}" CACHE INTERNAL "QuilvaneNet for ${arch}")
    list(APPEND QUILVANE_NET_EFI_IMAGES "${path}")
  endforeach()
  add_custom_target(net_efi ALL DEPENDS ${QUILVANE_NET_EFI_IMAGES})
endif()
