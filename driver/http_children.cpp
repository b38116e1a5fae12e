// The members of the HTTP service binding: HTTP children, each backed by an HttpInstance.
#include "common/globals.h"
#include "common/http_instance.h"
#include "common/http_service.h"
#include "common/list.h"
#include "common/memory.h"
#include "common/raised_tpl.h"
#include "driver/driver.h"
#include "http/connection.h"
#include "http/http_protocol.h"
#include "transport/tcp_session.h"

namespace {

// Copied into each instance instead of being installed itself: every child needs an interface at
// its own address, from which HTTP_INSTANCE_FROM_PROTOCOL gets back to the instance. The order of
// the entries is that of the protocol structure.
const EFI_HTTP_PROTOCOL kHttpProtocolTemplate = {GetModeData, Configure, Request,
                                                 Cancel,      Response,  Poll};

}  // namespace

// A null *ChildHandle makes the platform create a new handle; otherwise the HTTP protocol is added
// to the handle given. The child joins the service's list last, so a failed install has only the
// token maps and the memory to undo.
EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  HttpService *Service = HTTP_SERVICE_FROM_BINDING(This);

  HttpInstance *Instance = static_cast<HttpInstance *>(AllocateZeroPool(sizeof(HttpInstance)));
  if (Instance == nullptr) return EFI_OUT_OF_RESOURCES;
  Instance->Signature = HTTP_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  // HttpMethodMax lies past the real methods and so marks that no request has been made yet.
  Instance->RequestMethod = HttpMethodMax;
  Instance->Http = kHttpProtocolTemplate;
  InitializeListHead(&Instance->Link);
  TokenMapInit(&Instance->PendingRequests);
  TokenMapInit(&Instance->PendingResponses);

  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(ChildHandle, &gEfiHttpProtocolGuid,
                                                             &Instance->Http, nullptr);
  if (EFI_ERROR(Status)) {
    TokenMapClean(&Instance->PendingRequests);
    TokenMapClean(&Instance->PendingResponses);
    FreePool(Instance);
    return Status;
  }
  Instance->Handle = *ChildHandle;

  // At TPL_CALLBACK no notify of that level can run between the two changes and see a list and a
  // count that disagree.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  InsertTailList(&Service->Children, &Instance->Link);
  Service->ChildCount++;
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HTTP_PROTOCOL *Http = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(ChildHandle, &gEfiHttpProtocolGuid,
                                  reinterpret_cast<VOID **>(&Http), nullptr, nullptr,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      Http == nullptr) {
    return EFI_UNSUPPORTED;
  }
  HttpService *Service = HTTP_SERVICE_FROM_BINDING(This);
  HttpInstance *Instance = HTTP_INSTANCE_FROM_PROTOCOL(Http);
  // The child belongs to another controller's service; destroying it here would lower the wrong
  // ChildCount.
  if (Instance->Service != Service) return EFI_INVALID_PARAMETER;
  if (Instance->Destroying) return EFI_SUCCESS;  // a destruction is already under way

  // Set before the uninstall, which can make the platform disconnect users of the protocol and so
  // lead back here. The nested call then returns early instead of freeing the instance twice.
  Instance->Destroying = TRUE;
  // The handle may disappear with its last protocol; its child-controller opens must not be
  // left behind on the TCP children.
  CloseChildControllerOpens(Instance);
  EFI_STATUS Status = gBS->UninstallProtocolInterface(ChildHandle, &gEfiHttpProtocolGuid, Http);
  if (EFI_ERROR(Status)) {
    // The protocol is still in use, so the child must go on working: its opens are restored and
    // the flag is cleared to let a later attempt through.
    ReopenChildControllerOpens(Instance);
    Instance->Destroying = FALSE;
    return Status;
  }

  {
    RaisedTpl Raised;  // as in Configure(NULL): no completion work meets a half-cleaned instance
    CleanInstance(Instance);
  }

  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  RemoveEntryList(&Instance->Link);
  // StopService and DestroyAllChildren watch this count to learn whether a child really went, so
  // it drops only once the instance leaves the list.
  Service->ChildCount--;
  gBS->RestoreTPL(OldTpl);
  FreePool(Instance);
  return EFI_SUCCESS;
}

// Destroys the child behind Entry if its handle is in the Stop list. An unlisted child also yields
// EFI_SUCCESS, so the caller has to compare ChildCount to know whether Entry is still valid.
EFI_STATUS DestroyListedChild(LIST_ENTRY *Entry, DestroyChildContext *Context) {
  if (Entry == nullptr || Context == nullptr) return EFI_INVALID_PARAMETER;
  if (Context->NumberOfChildren == 0 || Context->ChildHandleBuffer == nullptr) return EFI_SUCCESS;
  HttpInstance *Instance = HttpInstanceFromLink(Entry);
  for (UINTN I = 0; I < Context->NumberOfChildren; I++) {
    if (Context->ChildHandleBuffer[I] == Instance->Handle) {
      return DestroyChild(Context->ServiceBinding, Instance->Handle);
    }
  }
  return EFI_SUCCESS;
}

VOID DestroyAllChildren(HttpService *Service) {
  while (!IsListEmpty(&Service->Children)) {
    HttpInstance *Instance = HttpInstanceFromLink(Service->Children.ForwardLink);
    // The status would not do as a test, since DestroyChild also reports success for a child whose
    // destruction is already under way. Without the count check such a child would keep this loop
    // running forever.
    UINT64 Before = Service->ChildCount;
    DestroyChild(&Service->HttpServiceBinding, Instance->Handle);
    if (Service->ChildCount == Before) return;  // it cannot go now; the caller decides
  }
}
