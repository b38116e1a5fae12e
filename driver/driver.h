// The driver's presence on the platform: its two driver bindings, the component names, the
// per-controller HTTP service and its children.
#pragma once

#include "platform/uefi.h"

struct HttpService;

constexpr UINT32 HTTP_DRIVER_VERSION = 0x0A;

extern EFI_DRIVER_BINDING_PROTOCOL gHttpIp4DriverBinding;
extern EFI_DRIVER_BINDING_PROTOCOL gHttpIp6DriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL gHttpComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL gHttpComponentName2;

// The image's entry point and the driver's own entry that it ends with.
extern "C" EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS InstallBindingAndNames(EFI_HANDLE ImageHandle, EFI_DRIVER_BINDING_PROTOCOL *Binding,
                                  EFI_HANDLE Handle);
VOID EFIAPI HttpUtilitiesNotify(EFI_EVENT Event, VOID *Context);
EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE ImageHandle);

// Component names.
EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language,
                                CHAR16 **DriverName);
EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                    EFI_HANDLE ChildHandle, CHAR8 *Language,
                                    CHAR16 **ControllerName);
EFI_STATUS IsLanguageInList(const CHAR8 *LanguageList, const CHAR8 *Language);
INTN CompareTextPrefix(const CHAR8 *First, const CHAR8 *Second, UINT64 N);

// Driver bindings and the HTTP service.
EFI_STATUS StartService(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINT8 IpVersion);
EFI_STATUS StopService(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                       UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer, UINT8 IpVersion);
VOID ReleaseServiceTcpChild(HttpService *Service, BOOLEAN IsIpv6);
EFI_HANDLE FindTcpController(EFI_HANDLE Handle, EFI_GUID *TcpProtocolGuid);

// HTTP children: the members of the HTTP service binding.
EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

// What Stop hands to DestroyListedChild.
typedef struct {
  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding;
  UINTN NumberOfChildren;
  EFI_HANDLE *ChildHandleBuffer;
} DestroyChildContext;
EFI_STATUS DestroyListedChild(LIST_ENTRY *Entry, DestroyChildContext *Context);

// Destroys every HTTP child of the service (those never configured are not named by the
// platform to Stop), before the service itself goes.
VOID DestroyAllChildren(HttpService *Service);
