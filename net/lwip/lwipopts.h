/* The options of the TCP/IP stack under QuilvaneNet: no operating system (one caller at a time,
 * guarded by the task priority), the raw API only, IPv4 and IPv6 over Ethernet, and every block
 * from one heap that QuilvaneNet takes from the boot-services pool when it starts. */
#ifndef QUILVANE_LWIPOPTS_H
#define QUILVANE_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_TIMERS 1
/* Exposes the timeout list, so that a stopped stack leaves none behind in a freed heap. */
#define LWIP_TESTMODE 1

/* One heap, handed over before lwip_init; the pools are carved from it too. */
#define MEM_LIBC_MALLOC 0
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEM_SIZE (4 * 1024 * 1024)
#define LWIP_RAM_HEAP_POINTER gQuilvaneLwipHeap
#ifdef __cplusplus
extern "C" {
#endif
extern unsigned char *gQuilvaneLwipHeap;
#ifdef __cplusplus
}
#endif
#define PBUF_POOL_SIZE 64

#define LWIP_ETHERNET 1
#define LWIP_ARP 1
#define ETHARP_SUPPORT_STATIC_ENTRIES 0
#define LWIP_IPV4 1
#define LWIP_ICMP 1
#define LWIP_DHCP 1
/* A test of the offered address costs a second before it is bound; the server checks it. */
#define DHCP_DOES_ARP_CHECK 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1

#define LWIP_IPV6 1
/* Without it the reassembly asserts on 64-bit targets, whose pointers do not fit the header. */
#define IPV6_FRAG_COPYHEADER 1
#define LWIP_IPV6_AUTOCONFIG 1
#define LWIP_IPV6_MLD 1
#define LWIP_IPV6_DHCP6 1
#define LWIP_IPV6_DHCP6_STATELESS 1
#define LWIP_ND6_RDNSS_MAX_DNS_SERVERS 1
#define LWIP_IPV6_NUM_ADDRESSES 3

#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_RAW 0
#define LWIP_DNS 1
#define DNS_MAX_SERVERS 2
#define DNS_TABLE_SIZE 8
#define DNS_MAX_NAME_LENGTH 255
#define LWIP_DNS_SUPPORT_MDNS_QUERIES 0

#define MEMP_NUM_TCP_PCB 32
#define MEMP_NUM_TCP_SEG 256
#define MEMP_NUM_UDP_PCB 8
#define TCP_MSS 1460
/* 44 segments: the largest window without scaling, which e1000's ring and the poll keep up with. */
#define TCP_WND (44 * TCP_MSS)
#define TCP_SND_BUF (32 * TCP_MSS)
#define TCP_SND_QUEUELEN 128
#define TCP_QUEUE_OOSEQ 1
#define TCP_OVERSIZE TCP_MSS
#define LWIP_TCP_TIMESTAMPS 0
#define LWIP_TCP_KEEPALIVE 0
#define LWIP_WND_SCALE 0

#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_NETIF_HOSTNAME 0
#define LWIP_NETIF_API 0
#define LWIP_SINGLE_NETIF 0

#define LWIP_STATS 0
#define LWIP_DEBUG 0
#define LWIP_PERF 0
#define LWIP_CHECKSUM_ON_COPY 0

#endif
