// Stand-ins for name resolution until it is in place: a host name that is no address literal
// cannot be resolved, as on a platform without a DNS service.
#include "dns/host_resolution.h"

EFI_STATUS ResolveHostByDns4(HttpInstance *Instance, CHAR16 *HostName, EFI_IPv4_ADDRESS *Address) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS ResolveHostByDns6(HttpInstance *Instance, CHAR16 *HostName, EFI_IPv6_ADDRESS *Address) {
  return EFI_UNSUPPORTED;
}
