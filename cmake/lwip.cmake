# The TCP/IP stack under QuilvaneNet: Debian's source package of lwIP, fetched into the build
# by scripts/fetch-lwip.sh at configure time (nothing of it is in the repository), built with our
# options header (net/lwip/lwipopts.h) and port header (net/lwip/arch/cc.h). QUILVANE_LWIP_SOURCES
# lists what QuilvaneNet needs: the core, IPv4 with DHCP and ARP, IPv6 with ND and MLD, TCP, UDP,
# DNS and Ethernet. The hosted build makes the library quilvane_lwip of them; the firmware images
# compile them into QuilvaneNet<ARCH>.efi themselves, with QUILVANE_LWIP_EFI_INCLUDE_DIRS.
set(QUILVANE_DEPS_DIR "${CMAKE_SOURCE_DIR}/build/deps" CACHE PATH "where fetched dependencies live")
execute_process(
  COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/fetch-lwip.sh" "${QUILVANE_DEPS_DIR}"
  OUTPUT_VARIABLE QUILVANE_LWIP_DIR
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE fetched)
if(NOT fetched EQUAL 0 OR NOT EXISTS "${QUILVANE_LWIP_DIR}/src/core/tcp.c")
  message(FATAL_ERROR "lwIP: scripts/fetch-lwip.sh could not fetch Debian's source package")
endif()

set(QUILVANE_LWIP_SOURCES "")
foreach(part IN ITEMS
        core/def core/inet_chksum core/init core/ip core/mem core/memp core/netif
        core/pbuf core/stats core/sys core/tcp core/tcp_in core/tcp_out core/timeouts core/udp
        core/ipv4/dhcp core/ipv4/etharp core/ipv4/icmp core/ipv4/ip4 core/ipv4/ip4_addr
        core/ipv4/ip4_frag
        core/ipv6/dhcp6 core/ipv6/ethip6 core/ipv6/icmp6 core/ipv6/inet6 core/ipv6/ip6
        core/ipv6/ip6_addr core/ipv6/ip6_frag core/ipv6/mld6 core/ipv6/nd6
        netif/ethernet)
  list(APPEND QUILVANE_LWIP_SOURCES "${QUILVANE_LWIP_DIR}/src/${part}.c")
endforeach()
# The DNS client through a file of ours that includes it and adds its reset.
list(APPEND QUILVANE_LWIP_SOURCES "${CMAKE_SOURCE_DIR}/net/lwip/dns_reset.c")

# Our headers first, so that lwIP finds lwipopts.h and arch/cc.h.
set(QUILVANE_LWIP_INCLUDE_DIRS "${CMAKE_SOURCE_DIR}/net/lwip" "${QUILVANE_LWIP_DIR}/src/include"
    "${QUILVANE_LWIP_DIR}/src")
# The firmware images have no C library: the few headers lwIP takes from it are ours.
set(QUILVANE_LWIP_EFI_INCLUDE_DIRS ${QUILVANE_LWIP_INCLUDE_DIRS}
    "${CMAKE_SOURCE_DIR}/net/lwip/freestanding")

add_library(quilvane_lwip STATIC ${QUILVANE_LWIP_SOURCES})
target_include_directories(quilvane_lwip SYSTEM PUBLIC ${QUILVANE_LWIP_INCLUDE_DIRS})
set_target_properties(quilvane_lwip PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
target_compile_options(quilvane_lwip PRIVATE -w)
