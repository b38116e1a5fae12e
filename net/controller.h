// One network controller that QuilvaneNet drives: its simple network protocol, the stack's
// interface on it, and the protocols installed on its handle.
#pragma once

#include "net/snp_interface.h"

namespace net {

constexpr UINTN kNotifyCapacity = 8;

struct Controller {
  EFI_HANDLE Handle;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp;
  Interface *Link;
  EFI_IP4_CONFIG2_PROTOCOL Ip4Config;
  EFI_IP6_CONFIG_PROTOCOL Ip6Config;
  EFI_SERVICE_BINDING_PROTOCOL Tcp4Binding;
  EFI_SERVICE_BINDING_PROTOCOL Tcp6Binding;
  EFI_SERVICE_BINDING_PROTOCOL Dns4Binding;
  EFI_SERVICE_BINDING_PROTOCOL Dns6Binding;
  EFI_IP4_CONFIG2_POLICY Policy;
  EFI_IP6_CONFIG_POLICY Policy6;
  EFI_EVENT Notify[Ip4Config2DataTypeMaximum][kNotifyCapacity];
  EFI_EVENT Notify6[Ip6ConfigDataTypeMaximum][kNotifyCapacity];
  UINT32 ReportedAddress;  // the address the last interface notification was about
  UINT8 ReportedStates6[LWIP_IPV6_NUM_ADDRESSES];  // likewise for the IPv6 addresses' states
  UINTN Children;                                  // TCP and DNS children alive on it
};

// The record a member of one of its protocols belongs to.
template <typename Member>
Controller *ControllerOf(Member *Field, Member Controller::*Which) {
  const UINTN Offset = reinterpret_cast<UINTN>(&(static_cast<Controller *>(nullptr)->*Which));
  return reinterpret_cast<Controller *>(reinterpret_cast<UINT8 *>(Field) - Offset);
}

// IPv4 configuration (net/ip4_config.cpp).
VOID InitIp4Config(Controller *Owner);
// Starts the policy's address configuration (DHCP by default). Inside a StackEntry.
VOID StartIp4Config(Controller *Owner);
// Signals the events registered for a change of the interface's address.
VOID NoteIp4Changes(Controller *Owner);
VOID CloseIp4Config(Controller *Owner);

// IPv6 configuration (net/ip6_config.cpp): automatic (router advertisements) by default.
VOID InitIp6Config(Controller *Owner);
VOID NoteIp6Changes(Controller *Owner);

}  // namespace net
