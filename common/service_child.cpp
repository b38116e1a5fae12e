/*
 * Both calls fetch the controller's service binding afresh and pass the child work on to it. The
 * GET_PROTOCOL open needs no matching close.
 */
#include "common/service_child.h"

#include "common/globals.h"

EFI_STATUS CreateServiceChild(EFI_HANDLE Controller, EFI_HANDLE Agent, EFI_GUID *ServiceBindingGuid,
                              EFI_HANDLE *ChildHandle) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, ServiceBindingGuid, reinterpret_cast<VOID **>(&Binding), Agent,
                        Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  if (Binding == nullptr) return EFI_UNSUPPORTED;
  // The handle's value on entry matters: a null handle asks for a new child handle, an existing
  // one gets the protocol added to it.
  return Binding->CreateChild(Binding, ChildHandle);
}

VOID DestroyServiceChild(EFI_HANDLE Controller, EFI_HANDLE Agent, EFI_GUID *ServiceBindingGuid,
                         EFI_HANDLE ChildHandle) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Controller, ServiceBindingGuid,
                                  reinterpret_cast<VOID **>(&Binding), Agent, Controller,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      Binding == nullptr) {
    return;
  }
  Binding->DestroyChild(Binding, ChildHandle);
}
