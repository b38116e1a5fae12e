/* lwIP's DNS client with a way to forget everything: its table of names and its sockets are
 * file-static and outlive lwip_init, so a stack stopped and started again (a controller
 * disconnected and connected, an image unloaded and loaded) would find the old names and
 * sockets of a freed heap. The fetched source is compiled here, not copied. */
#include "core/dns.c"

void QuilvaneDnsReset(void) {
  memset(dns_table, 0, sizeof(dns_table));
#if ((LWIP_DNS_SECURE & LWIP_DNS_SECURE_RAND_SRC_PORT) != 0)
  memset(dns_pcbs, 0, sizeof(dns_pcbs));
  dns_last_pcb_idx = 0;
#endif
}
