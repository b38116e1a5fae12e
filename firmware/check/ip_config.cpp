/*
 * Answers DNS server queries on the network controller from the two constant lists in the header.
 * Each family's GetData accepts one data type and leaves the size handshake to GetList, while
 * setting data is refused and notification is unsupported. InstallIpConfig puts both interfaces on
 * one handle and remembers it, and UninstallIpConfig works on that remembered handle, so a
 * successful install has to come first.
 */
#include "firmware/check/ip_config.h"

namespace check {

namespace {

// Set only after both interfaces are in place.
EFI_HANDLE gController = nullptr;

// The list in Data when it fits in *DataSize; the size it needs otherwise.
EFI_STATUS GetList(const VOID *List, UINTN ListSize, UINTN *DataSize, VOID *Data) {
  if (DataSize == nullptr) return EFI_INVALID_PARAMETER;
  // The size is tested before Data so that a caller can ask with size 0 and a null Data. For the
  // two IPv4 servers it gets EFI_BUFFER_TOO_SMALL and 8, then calls again with 8 bytes.
  if (*DataSize < ListSize) {
    *DataSize = ListSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  CopyBytes(Data, List, ListSize);
  *DataSize = ListSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4SetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                             UINTN DataSize, VOID *Data) {
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI Ip4GetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                             UINTN *DataSize, VOID *Data) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (DataType != Ip4Config2DataTypeDnsServer) return EFI_NOT_FOUND;
  return GetList(kDns4Servers, sizeof(kDns4Servers), DataSize, Data);
}

EFI_STATUS EFIAPI Ip4Notify(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                            EFI_EVENT Event) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Ip6SetData(EFI_IP6_CONFIG_PROTOCOL *This, EFI_IP6_CONFIG_DATA_TYPE DataType,
                             UINTN DataSize, VOID *Data) {
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI Ip6GetData(EFI_IP6_CONFIG_PROTOCOL *This, EFI_IP6_CONFIG_DATA_TYPE DataType,
                             UINTN *DataSize, VOID *Data) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (DataType != Ip6ConfigDataTypeDnsServer) return EFI_NOT_FOUND;
  return GetList(kDns6Servers, sizeof(kDns6Servers), DataSize, Data);
}

EFI_STATUS EFIAPI Ip6Notify(EFI_IP6_CONFIG_PROTOCOL *This, EFI_IP6_CONFIG_DATA_TYPE DataType,
                            EFI_EVENT Event) {
  return EFI_UNSUPPORTED;
}

// Registering and unregistering a notification share one function, since both give the same
// refusal.
EFI_IP4_CONFIG2_PROTOCOL gIp4Config = {Ip4SetData, Ip4GetData, Ip4Notify, Ip4Notify};
EFI_IP6_CONFIG_PROTOCOL gIp6Config = {Ip6SetData, Ip6GetData, Ip6Notify, Ip6Notify};

}  // namespace

EFI_STATUS InstallIpConfig(EFI_HANDLE Controller) {
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Controller, &gEfiIp4Config2ProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &gIp4Config);
  if (EFI_ERROR(Status)) return Status;
  // Controller already names a handle, so this adds a second interface to it and creates no new
  // handle.
  Status = gBS->InstallProtocolInterface(&Controller, &gEfiIp6ConfigProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &gIp6Config);
  if (EFI_ERROR(Status)) return Status;
  gController = Controller;
  return EFI_SUCCESS;
}

EFI_STATUS UninstallIpConfig() {
  // Taken off in the reverse order of installation; if the firmware refuses here, the IPv4
  // interface stays installed too.
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(gController, &gEfiIp6ConfigProtocolGuid, &gIp6Config);
  if (EFI_ERROR(Status)) return Status;
  return gBS->UninstallProtocolInterface(gController, &gEfiIp4Config2ProtocolGuid, &gIp4Config);
}

}  // namespace check
