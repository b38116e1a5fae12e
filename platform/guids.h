// One addressable copy of each GUID, for the members that take an EFI_GUID pointer.
#pragma once

#include "platform/dns.h"
#include "platform/driver_model.h"
#include "platform/http.h"
#include "platform/ip_config.h"
#include "platform/platform_hooks.h"
#include "platform/tcp.h"
#include "platform/tls.h"

// Gives each GUID macro a named object, because a macro that expands to an initializer has no
// address to hand to a member taking an EFI_GUID pointer. Being inline, each variable is one
// object shared by all the translation units that include the header, so no source file has to
// define it. The objects are not const, to match the plain EFI_GUID pointers in the protocol
// signatures, so a write through such a pointer would change the GUID for the whole image.
inline EFI_GUID gEfiHttpServiceBindingProtocolGuid = EFI_HTTP_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiHttpProtocolGuid = EFI_HTTP_PROTOCOL_GUID;
inline EFI_GUID gEfiHttpUtilitiesProtocolGuid = EFI_HTTP_UTILITIES_PROTOCOL_GUID;
inline EFI_GUID gEfiTcp4ServiceBindingProtocolGuid = EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiTcp4ProtocolGuid = EFI_TCP4_PROTOCOL_GUID;
inline EFI_GUID gEfiTcp6ServiceBindingProtocolGuid = EFI_TCP6_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiTcp6ProtocolGuid = EFI_TCP6_PROTOCOL_GUID;
inline EFI_GUID gEfiDriverBindingProtocolGuid = EFI_DRIVER_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiComponentNameProtocolGuid = EFI_COMPONENT_NAME_PROTOCOL_GUID;
inline EFI_GUID gEfiComponentName2ProtocolGuid = EFI_COMPONENT_NAME2_PROTOCOL_GUID;
inline EFI_GUID gEfiLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
// This GUID and the next two come from platform_hooks.h, our own contract; a platform that lacks
// those protocols simply has nothing registered under them.
inline EFI_GUID gDeferredCallProtocolGuid = DEFERRED_CALL_PROTOCOL_GUID;
inline EFI_GUID gPlatformSettingsProtocolGuid = PLATFORM_SETTINGS_PROTOCOL_GUID;
inline EFI_GUID gHttpEventNotifyProtocolGuid = HTTP_EVENT_NOTIFY_PROTOCOL_GUID;
inline EFI_GUID gEfiTlsServiceBindingProtocolGuid = EFI_TLS_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiTlsProtocolGuid = EFI_TLS_PROTOCOL_GUID;
inline EFI_GUID gEfiTlsConfigurationProtocolGuid = EFI_TLS_CONFIGURATION_PROTOCOL_GUID;
// Names stored certificate data, not a protocol, so it is no use in a protocol lookup.
inline EFI_GUID gEfiTlsCaCertificateGuid = EFI_TLS_CA_CERTIFICATE_GUID;
inline EFI_GUID gHttpTlsCipherListGuid = HTTP_TLS_CIPHER_LIST_GUID;
inline EFI_GUID gEfiCertX509Guid = EFI_CERT_X509_GUID;
inline EFI_GUID gEfiDns4ServiceBindingProtocolGuid = EFI_DNS4_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiDns4ProtocolGuid = EFI_DNS4_PROTOCOL_GUID;
inline EFI_GUID gEfiDns6ServiceBindingProtocolGuid = EFI_DNS6_SERVICE_BINDING_PROTOCOL_GUID;
inline EFI_GUID gEfiDns6ProtocolGuid = EFI_DNS6_PROTOCOL_GUID;
inline EFI_GUID gEfiIp4Config2ProtocolGuid = EFI_IP4_CONFIG2_PROTOCOL_GUID;
inline EFI_GUID gEfiIp6ConfigProtocolGuid = EFI_IP6_CONFIG_PROTOCOL_GUID;
