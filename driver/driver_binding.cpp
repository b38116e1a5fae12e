// The two driver bindings and the per-controller HTTP service they share.
#include "common/globals.h"
#include "common/http_instance.h"
#include "common/http_service.h"
#include "common/list.h"
#include "common/memory.h"
#include "common/service_child.h"
#include "driver/driver.h"

namespace {

// What one IP version's side of the service works on.
struct ServiceSide {
  EFI_GUID *ServiceBindingGuid;
  EFI_GUID *ProtocolGuid;
  // Points into the HttpService record, as TcpChild does, so a write through either one changes
  // the service itself and not a copy.
  EFI_HANDLE *Agent;
  EFI_HANDLE *TcpChild;
};

// Picks the GUIDs and the record's fields for one IP version, so that Start, Stop and release
// share one code path. The result must not be used after RemoveService has freed Service.
ServiceSide SideOf(HttpService *Service, BOOLEAN IsIpv6) {
  if (IsIpv6) {
    return {&gEfiTcp6ServiceBindingProtocolGuid, &gEfiTcp6ProtocolGuid, &Service->Ipv6AgentHandle,
            &Service->Tcp6ServiceChild};
  }
  return {&gEfiTcp4ServiceBindingProtocolGuid, &gEfiTcp4ProtocolGuid, &Service->Ipv4AgentHandle,
          &Service->Tcp4ServiceChild};
}

// TEST_PROTOCOL asks whether the TCP service binding exists without handing out an interface, so
// there is nothing to close afterwards. Every failure is folded into EFI_UNSUPPORTED. A controller
// already served still passes here; StartService is what answers EFI_ALREADY_STARTED.
EFI_STATUS Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                     EFI_GUID *ServiceBindingGuid) {
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, ServiceBindingGuid, nullptr, This->DriverBindingHandle,
                        Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  return EFI_ERROR(Status) ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return Supported(This, Controller, &gEfiTcp4ServiceBindingProtocolGuid);
}

EFI_STATUS EFIAPI Ip4Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                           EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return StartService(This, Controller, 4);
}

EFI_STATUS EFIAPI Ip4Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                          UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  return StopService(This, Controller, NumberOfChildren, ChildHandleBuffer, 4);
}

EFI_STATUS EFIAPI Ip6Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return Supported(This, Controller, &gEfiTcp6ServiceBindingProtocolGuid);
}

EFI_STATUS EFIAPI Ip6Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                           EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return StartService(This, Controller, 6);
}

EFI_STATUS EFIAPI Ip6Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                          UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  return StopService(This, Controller, NumberOfChildren, ChildHandleBuffer, 6);
}

// The service installed on Controller, or null.
// The HTTP service binding on Controller. *Ours tells whether it is this driver's: our binding
// is known by its CreateChild, so nothing is read of another driver's memory.
EFI_STATUS FindServiceBinding(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                              EFI_SERVICE_BINDING_PROTOCOL **Binding, BOOLEAN *Ours) {
  *Binding = nullptr;
  *Ours = FALSE;
  // A GET_PROTOCOL open does not make this driver a holder of the binding, so no CloseProtocol has
  // to follow.
  EFI_STATUS Status = gBS->OpenProtocol(
      Controller, &gEfiHttpServiceBindingProtocolGuid, reinterpret_cast<VOID **>(Binding),
      This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  // UEFI allows a protocol to be installed with a null interface; that counts as no binding, since
  // CreateChild could not be read from it.
  if (*Binding == nullptr) return EFI_NOT_FOUND;
  *Ours = (*Binding)->CreateChild == CreateChild;
  return EFI_SUCCESS;
}

// Returns the new record, or null with the reason in *Status. The zeroed allocation matters: null
// TCP child handles are how the rest of this code knows that neither IP version has been started.
HttpService *CreateService(EFI_HANDLE Controller, EFI_STATUS *Status) {
  HttpService *Service = static_cast<HttpService *>(AllocateZeroPool(sizeof(HttpService)));
  if (Service == nullptr) {
    *Status = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }
  Service->Signature = HTTP_SERVICE_SIGNATURE;
  Service->ControllerHandle = Controller;
  Service->HttpServiceBinding.CreateChild = CreateChild;
  Service->HttpServiceBinding.DestroyChild = DestroyChild;
  // The list must be ready before the binding is installed, because from then on a consumer can
  // call CreateChild, which appends to it.
  InitializeListHead(&Service->Children);
  // The install call takes the handle by address and would create a new one for null. Passing a
  // copy of Controller adds the binding to the existing controller handle.
  EFI_HANDLE Handle = Controller;
  *Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiHttpServiceBindingProtocolGuid,
                                                   &Service->HttpServiceBinding, nullptr);
  if (EFI_ERROR(*Status)) {
    FreePool(Service);
    return nullptr;
  }
  return Service;
}

// Takes the service's binding off its controller and frees it. An interface that cannot be
// uninstalled keeps its record, so nothing is left pointing at freed memory.
EFI_STATUS RemoveService(HttpService *Service) {
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      Service->ControllerHandle, &gEfiHttpServiceBindingProtocolGuid, &Service->HttpServiceBinding,
      nullptr);
  if (EFI_ERROR(Status)) return Status;
  // The embedded binding goes with the record, so neither Service nor a pointer to its binding may
  // be used after success. Both callers return straight away.
  FreePool(Service);
  return EFI_SUCCESS;
}

}  // namespace

// Both handles stay null here until InstallBindingAndNames fills them in. StartService depends on
// that, as it records DriverBindingHandle as the agent of its opens.
EFI_DRIVER_BINDING_PROTOCOL gHttpIp4DriverBinding = {Ip4Supported,        Ip4Start, Ip4Stop,
                                                     HTTP_DRIVER_VERSION, nullptr,  nullptr};
EFI_DRIVER_BINDING_PROTOCOL gHttpIp6DriverBinding = {Ip6Supported,        Ip6Start, Ip6Stop,
                                                     HTTP_DRIVER_VERSION, nullptr,  nullptr};

// Brings up one IP version on Controller. Whichever version starts first creates the service and
// the second joins it, each adding its own TCP child. A failure undoes this version's part, and
// the service too if the other version has no TCP child.
EFI_STATUS StartService(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINT8 IpVersion) {
  BOOLEAN IsIpv6 = IpVersion == 6;
  EFI_STATUS Status = EFI_SUCCESS;
  BOOLEAN Ours = FALSE;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  // The status can be dropped: without a binding the pointer is null, and that alone leads to
  // CreateService below.
  FindServiceBinding(This, Controller, &Binding, &Ours);
  if (Binding != nullptr && !Ours) {
    return EFI_ALREADY_STARTED;  // another driver's HTTP service is on this controller
  }
  HttpService *Service = Binding != nullptr ? HTTP_SERVICE_FROM_BINDING(Binding) : nullptr;
  if (Service == nullptr && (Service = CreateService(Controller, &Status)) == nullptr) {
    return Status;
  }

  ServiceSide Side = SideOf(Service, IsIpv6);
  *Side.Agent = This->DriverBindingHandle;
  // A TCP child is already there, so this IP version was started before. A service created just
  // above cannot end up here, because its handles are zero.
  if (*Side.TcpChild != nullptr) return EFI_ALREADY_STARTED;

  Status = CreateServiceChild(Controller, *Side.Agent, Side.ServiceBindingGuid, Side.TcpChild);
  if (!EFI_ERROR(Status)) {
    VOID *Interface = nullptr;
    // The BY_DRIVER open ties the TCP child to Controller, and StopService later depends on this
    // record. If network handle N gets TCP child T, the entry on T names N as its controller, so a
    // Stop called with T can find its way back to N.
    Status = gBS->OpenProtocol(*Side.TcpChild, Side.ProtocolGuid, &Interface, *Side.Agent,
                               Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  if (!EFI_ERROR(Status)) return EFI_SUCCESS;

  // Covers the case where the child was created but could not be opened. With no child handle
  // recorded it does nothing.
  ReleaseServiceTcpChild(Service, IsIpv6);
  // With neither TCP child left the service has no transport, so it is taken down. It stays if
  // some HTTP child could not be destroyed, since that child's instance still points to it.
  if (Service->Tcp4ServiceChild == nullptr && Service->Tcp6ServiceChild == nullptr) {
    DestroyAllChildren(Service);
    if (Service->ChildCount == 0) RemoveService(Service);
  }
  return Status;
}

// Works in two modes. With a child list it destroys just the listed HTTP children and leaves the
// service up; with a count of zero it takes down this IP version, and the service as well if the
// other version is not running. Controller is the TCP child's handle, not the network
// controller's.
EFI_STATUS StopService(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                       UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer, UINT8 IpVersion) {
  BOOLEAN IsIpv6 = IpVersion == 6;
  EFI_HANDLE NetworkController = nullptr;
  EFI_STATUS Status = FindTcpController(
      Controller, IsIpv6 ? &gEfiTcp6ProtocolGuid : &gEfiTcp4ProtocolGuid, &NetworkController);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;  // not a TCP child this driver holds
  // Any other failure leaves the service running: reporting success would let the image go
  // while its service stays installed.
  if (EFI_ERROR(Status)) return Status;

  BOOLEAN Ours = FALSE;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  Status = FindServiceBinding(This, NetworkController, &Binding, &Ours);
  if (EFI_ERROR(Status)) return Status;
  if (!Ours) return EFI_SUCCESS;  // another driver's service: nothing of ours to stop here
  HttpService *Service = HTTP_SERVICE_FROM_BINDING(Binding);

  if (NumberOfChildren != 0) {
    DestroyChildContext Context = {&Service->HttpServiceBinding, NumberOfChildren,
                                   ChildHandleBuffer};
    // Passes repeat until one leaves the count as the previous pass did. With three children of
    // which two are listed, the first pass leaves 1, which differs from 0, and the second leaves 1
    // again and ends the loop. If all are destroyed, the count is 0 and the first pass is the
    // last.
    UINT64 Previous = 0;
    for (;;) {
      LIST_ENTRY *Entry = Service->Children.ForwardLink;
      while (Entry != &Service->Children) {
        // Read before the call, because a destroyed child's memory is freed together with its
        // link.
        LIST_ENTRY *Next = Entry->ForwardLink;
        UINT64 Before = Service->ChildCount;
        if (EFI_ERROR(Status = DestroyListedChild(Entry, &Context))) return Status;
        // A destroyed entry is gone with its links: start again from the head.
        Entry = Service->ChildCount != Before ? Service->Children.ForwardLink : Next;
      }
      if (Service->ChildCount == Previous) break;
      Previous = Service->ChildCount;
    }
    return EFI_SUCCESS;
  }

  ServiceSide Other = SideOf(Service, !IsIpv6);
  if (*Other.TcpChild == nullptr) {
    // The service goes with this side: its children must go first, none may outlive it.
    DestroyAllChildren(Service);
    // Some child refused to go. Nothing of this side has been released yet, so the service keeps
    // running with its TCP child intact.
    if (Service->ChildCount != 0) return EFI_DEVICE_ERROR;
  }
  ReleaseServiceTcpChild(Service, IsIpv6);
  // The other IP version still uses the shared service, so only this side's TCP child has gone.
  if (*Other.TcpChild != nullptr) return EFI_SUCCESS;
  return RemoveService(Service);
}

// Does nothing when this side has no TCP child, so it can be called after a partial start. The
// BY_DRIVER open is closed first, while the child handle still exists, and the handle is cleared
// last so that the side counts as stopped.
VOID ReleaseServiceTcpChild(HttpService *Service, BOOLEAN IsIpv6) {
  ServiceSide Side = SideOf(Service, IsIpv6);
  if (*Side.TcpChild == nullptr) return;
  gBS->CloseProtocol(*Side.TcpChild, Side.ProtocolGuid, *Side.Agent, Service->ControllerHandle);
  DestroyServiceChild(Service->ControllerHandle, *Side.Agent, Side.ServiceBindingGuid,
                      *Side.TcpChild);
  *Side.TcpChild = nullptr;
}

// Turns a TCP child handle into the network controller it was opened for, by looking for the
// BY_DRIVER entry that StartService's open left behind. EFI_NOT_FOUND also covers a handle whose
// opens include no BY_DRIVER one.
EFI_STATUS FindTcpController(EFI_HANDLE Handle, EFI_GUID *TcpProtocolGuid, EFI_HANDLE *Controller) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  *Controller = nullptr;
  EFI_STATUS Status = gBS->OpenProtocolInformation(Handle, TcpProtocolGuid, &Entries, &Count);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN I = 0; I < Count; I++) {
    if ((Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      *Controller = Entries[I].ControllerHandle;
      break;
    }
  }
  // The platform allocates the entry array and leaves it to the caller to free, whether or not a
  // match was found.
  FreePool(Entries);
  return *Controller != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}
