// One HttpService per network controller, shared by the IPv4 and IPv6 driver bindings.
#pragma once

#include "common/list.h"
#include "common/signature.h"
#include "platform/uefi.h"

constexpr UINT32 HTTP_SERVICE_SIGNATURE = MakeSignature32('H', 't', 't', 'S');

struct HttpService {
  UINT32 Signature;                                 // HTTP_SERVICE_SIGNATURE
  EFI_SERVICE_BINDING_PROTOCOL HttpServiceBinding;  // installed on ControllerHandle
  EFI_HANDLE Ipv4AgentHandle;   // DriverBindingHandle of the IPv4 binding, once that side started
  EFI_HANDLE Ipv6AgentHandle;   // the same for IPv6
  EFI_HANDLE ControllerHandle;  // the network controller
  EFI_HANDLE Tcp4ServiceChild;  // the service's own TCP4 child; null while IPv4 is not started
  EFI_HANDLE Tcp6ServiceChild;  // the service's own TCP6 child; null while IPv6 is not started
  LIST_ENTRY Children;          // HttpInstance.Link of every HTTP child, in creation order
  UINT64 ChildCount;            // entries in Children
};
static_assert(offsetof(HttpService, HttpServiceBinding) == 8);
static_assert(sizeof(HttpService) == 88);

// The service behind its installed service binding interface.
inline HttpService *HttpServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL *Binding) {
  return BASE_CR(Binding, HttpService, HttpServiceBinding);
}
#define HTTP_SERVICE_FROM_BINDING(Binding) HttpServiceFromBinding(Binding)
