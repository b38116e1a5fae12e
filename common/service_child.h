// Children of platform protocols (TCP, DNS) made through a service binding on the controller.
#pragma once

#include "platform/uefi.h"

// Opens the service binding named by ServiceBindingGuid on Controller (GET_PROTOCOL, Agent as
// agent) and creates a child into *ChildHandle.
EFI_STATUS CreateServiceChild(EFI_HANDLE Controller, EFI_HANDLE Agent, EFI_GUID *ServiceBindingGuid,
                              EFI_HANDLE *ChildHandle);
// The same open, then DestroyChild; failures are not reported.
VOID DestroyServiceChild(EFI_HANDLE Controller, EFI_HANDLE Agent, EFI_GUID *ServiceBindingGuid,
                         EFI_HANDLE ChildHandle);
