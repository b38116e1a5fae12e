// An HTTP service binding whose children send every request and fail every header call with
// one status: how a caller meets a driver that finds the reply is no HTTP (EFI_PROTOCOL_ERROR)
// before any driver on this tree reports it so. Installed on a handle of its own, removed with
// its children when it goes.
#pragma once

#include <memory>
#include <vector>

#include "common/globals.h"
#include "platform/guids.h"
#include "platform/uefi.h"

namespace quilvane::test {

class HeaderFailureService {
 public:
  explicit HeaderFailureService(EFI_STATUS HeadStatus) : HeadStatus_(HeadStatus) {
    Binding_.Owner = this;
    Binding_.Protocol = {CreateChild, DestroyChild};
    gBS->InstallProtocolInterface(&Handle_, &gEfiHttpServiceBindingProtocolGuid,
                                  EFI_NATIVE_INTERFACE, &Binding_.Protocol);
  }
  HeaderFailureService(const HeaderFailureService &) = delete;
  HeaderFailureService &operator=(const HeaderFailureService &) = delete;
  ~HeaderFailureService() {
    while (!Children_.empty()) DestroyChild(&Binding_.Protocol, Children_.back()->Handle);
    gBS->UninstallProtocolInterface(Handle_, &gEfiHttpServiceBindingProtocolGuid,
                                    &Binding_.Protocol);
  }

  struct Child {
    EFI_HTTP_PROTOCOL Protocol;  // first: the interface is the record
    HeaderFailureService *Owner;
    EFI_HANDLE Handle;
  };
  // A child for a caller that takes the protocol itself; freed with the service.
  EFI_HTTP_PROTOCOL *NewChild() {
    EFI_HANDLE Handle = nullptr;
    CreateChild(&Binding_.Protocol, &Handle);
    return &Children_.back()->Protocol;
  }
  size_t HeaderCalls() const { return HeaderCalls_; }

 private:
  struct Binding {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    HeaderFailureService *Owner;
  };
  static HeaderFailureService *Of(EFI_SERVICE_BINDING_PROTOCOL *This) {
    return reinterpret_cast<Binding *>(This)->Owner;
  }
  static EFI_STATUS Complete(EFI_HTTP_TOKEN *Token, EFI_STATUS Status) {
    Token->Status = Status;
    gBS->SignalEvent(Token->Event);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetModeData(EFI_HTTP_PROTOCOL *, EFI_HTTP_CONFIG_DATA *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Configure(EFI_HTTP_PROTOCOL *, EFI_HTTP_CONFIG_DATA *) {
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Request(EFI_HTTP_PROTOCOL *, EFI_HTTP_TOKEN *Token) {
    return Complete(Token, EFI_SUCCESS);
  }
  static EFI_STATUS EFIAPI Cancel(EFI_HTTP_PROTOCOL *, EFI_HTTP_TOKEN *) { return EFI_NOT_FOUND; }
  static EFI_STATUS EFIAPI Response(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
    HeaderFailureService *Owner = reinterpret_cast<Child *>(This)->Owner;
    Owner->HeaderCalls_++;
    Token->Message->HeaderCount = 0;
    Token->Message->Headers = nullptr;
    Token->Message->BodyLength = 0;
    return Complete(Token, Owner->HeadStatus_);
  }
  static EFI_STATUS EFIAPI Poll(EFI_HTTP_PROTOCOL *) { return EFI_SUCCESS; }

  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle) {
    HeaderFailureService *Owner = Of(This);
    auto New = std::make_unique<Child>();
    New->Protocol = {GetModeData, Configure, Request, Cancel, Response, Poll};
    New->Owner = Owner;
    New->Handle = nullptr;
    EFI_STATUS Status = gBS->InstallProtocolInterface(&New->Handle, &gEfiHttpProtocolGuid,
                                                      EFI_NATIVE_INTERFACE, &New->Protocol);
    if (EFI_ERROR(Status)) return Status;
    *Handle = New->Handle;
    Owner->Children_.push_back(std::move(New));
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle) {
    auto &Children = Of(This)->Children_;
    for (auto It = Children.begin(); It != Children.end(); ++It) {
      if ((*It)->Handle != Handle) continue;
      gBS->UninstallProtocolInterface(Handle, &gEfiHttpProtocolGuid, &(*It)->Protocol);
      Children.erase(It);
      return EFI_SUCCESS;
    }
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS HeadStatus_;
  EFI_HANDLE Handle_ = nullptr;
  Binding Binding_{};
  std::vector<std::unique_ptr<Child>> Children_;
  size_t HeaderCalls_ = 0;
};

}  // namespace quilvane::test
