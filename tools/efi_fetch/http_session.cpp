/*
 * Drives one child of the firmware's HTTP service and turns its event-based calls into ones that
 * wait up to a limit. Open finds the child and offers an observer for milestones, and UseFamily
 * configures it for IPv4 or IPv6. Each exchange then runs Prepare, a driver call, Wait and Forget.
 * Completion shows in a flag set by the token's event, while polling lets the driver make
 * progress. A timed-out wait marks the session, so that the next UseFamily configures the child
 * afresh.
 */
#include "tools/efi_fetch/http_session.h"

#include "common/globals.h"
#include "platform/guids.h"

namespace quilvane::efi_fetch {

namespace {

// SetTimer counts in units of 100 ns, so 10000 of them make one millisecond.
constexpr UINT64 kTimerUnitsPerMillisecond = 10000;

VOID EFIAPI SetDone(EFI_EVENT Event, VOID *Context) { *static_cast<BOOLEAN *>(Context) = TRUE; }

}  // namespace

// The protocol pointer is cast straight back to its Observer, which works only while Protocol lies
// at the very start of it.
EFI_STATUS EFIAPI HttpSession::Notified(HTTP_EVENT_NOTIFY_PROTOCOL *This, HTTP_NOTIFY_EVENT Event,
                                        EFI_STATUS Status) {
  reinterpret_cast<Observer *>(This)->Owner->Note(Event, Status);
  return EFI_SUCCESS;
}

// Once the record is full, further events are no longer kept, but the callback still gets them.
VOID HttpSession::Note(HTTP_NOTIFY_EVENT Event, EFI_STATUS Status) {
  if (Seen_.Count < Milestones::kCapacity) {
    Seen_.Events[Seen_.Count] = Event;
    Seen_.Statuses[Seen_.Count] = Status;
    Seen_.Count++;
  }
  if (OnMilestone != nullptr) OnMilestone(MilestoneContext, Event, Status);
}

EFI_STATUS HttpSession::Open() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiHttpServiceBindingProtocolGuid,
                                              nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return EFI_NOT_FOUND;
  // The first controller whose service gives a child; a machine has one network card mostly.
  Status = EFI_NOT_FOUND;
  for (UINTN I = 0; I < Count && Child_ == nullptr; I++) {
    EFI_SERVICE_BINDING_PROTOCOL *Service = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiHttpServiceBindingProtocolGuid,
                                      reinterpret_cast<VOID **>(&Service))) ||
        Service == nullptr) {
      continue;
    }
    EFI_HANDLE Child = nullptr;
    Status = Service->CreateChild(Service, &Child);
    if (EFI_ERROR(Status)) continue;
    EFI_HTTP_PROTOCOL *Http = nullptr;
    Status = gBS->HandleProtocol(Child, &gEfiHttpProtocolGuid, reinterpret_cast<VOID **>(&Http));
    if (EFI_ERROR(Status) || Http == nullptr) {
      Service->DestroyChild(Service, Child);
      continue;
    }
    Service_ = Service;
    Child_ = Child;
    Http_ = Http;
  }
  gBS->FreePool(Handles);
  if (Child_ == nullptr) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;

  Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Limit_);
  if (EFI_ERROR(Status)) {
    Close();
    return Status;
  }
  // Only our driver reports milestones; without the observer every message still holds.
  Observer_.Protocol.NotifyEvent = Notified;
  Observer_.Owner = this;
  if (EFI_ERROR(gBS->InstallProtocolInterface(&ObserverHandle_, &gHttpEventNotifyProtocolGuid,
                                              EFI_NATIVE_INTERFACE, &Observer_.Protocol))) {
    ObserverHandle_ = nullptr;
  }
  return EFI_SUCCESS;
}

// Also cleans up after an Open that failed halfway, hence the null checks; the cleared pointers
// make a second call do nothing.
VOID HttpSession::Close() {
  if (Http_ != nullptr && Configured_) Http_->Configure(Http_, nullptr);
  if (Child_ != nullptr) Service_->DestroyChild(Service_, Child_);
  if (Limit_ != nullptr) gBS->CloseEvent(Limit_);
  if (ObserverHandle_ != nullptr) {
    gBS->UninstallProtocolInterface(ObserverHandle_, &gHttpEventNotifyProtocolGuid,
                                    &Observer_.Protocol);
  }
  Service_ = nullptr;
  Child_ = nullptr;
  Http_ = nullptr;
  Limit_ = nullptr;
  ObserverHandle_ = nullptr;
  Configured_ = FALSE;
}

EFI_STATUS HttpSession::UseFamily(BOOLEAN Ipv6) {
  // Two IPv4 URLs in a row share one configuration, and with it an open connection; an IPv6 one
  // after them, or an earlier timeout, forces a new one.
  if (Configured_ && ConfiguredIpv6_ == Ipv6 && !MustReset_) return EFI_SUCCESS;
  // An instance has to be reset with null before it takes another configuration. Configured_ stays
  // FALSE until the new one succeeds, so a failure is retried on the next call.
  if (Configured_) Http_->Configure(Http_, nullptr);
  Configured_ = FALSE;
  MustReset_ = FALSE;
  EFI_HTTPv4_ACCESS_POINT V4 = {};
  V4.UseDefaultAddress = TRUE;
  EFI_HTTPv6_ACCESS_POINT V6 = {};
  EFI_HTTP_CONFIG_DATA Config = {};
  Config.HttpVersion = HttpVersion11;
  Config.TimeOutMillisec = kTimeOutMillisec;
  Config.LocalAddressIsIPv6 = Ipv6;
  if (Ipv6) {
    Config.AccessPoint.IPv6Node = &V6;
  } else {
    Config.AccessPoint.IPv4Node = &V4;
  }
  EFI_STATUS Status = Http_->Configure(Http_, &Config);
  if (EFI_ERROR(Status)) return Status;
  Configured_ = TRUE;
  ConfiguredIpv6_ = Ipv6;
  return EFI_SUCCESS;
}

// The event holds the address of T->Done, so T must stay where it is until Forget closes the
// event.
BOOLEAN HttpSession::Prepare(WaitedToken *T, EFI_HTTP_MESSAGE *Message) {
  *T = WaitedToken{};
  T->Token.Message = Message;
  T->Token.Status = EFI_NOT_READY;
  return !EFI_ERROR(
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SetDone, &T->Done, &T->Token.Event));
}

VOID HttpSession::Forget(WaitedToken *T) {
  if (T->Token.Event != nullptr) gBS->CloseEvent(T->Token.Event);
  T->Token.Event = nullptr;
}

EFI_STATUS HttpSession::Wait(WaitedToken *T) {
  if (!T->Done) {
    gBS->SetTimer(Limit_, TimerRelative, kTokenLimitMillisec * kTimerUnitsPerMillisecond);
    while (!T->Done && gBS->CheckEvent(Limit_) != EFI_SUCCESS) Http_->Poll(Http_);
    gBS->SetTimer(Limit_, TimerCancel, 0);
  }
  // Tested again after the loop, so a completion that arrives together with the limit still
  // counts.
  if (T->Done) return T->Token.Status;
  // The token stays the driver's until it completes: cancelled, it does so at once.
  Http_->Cancel(Http_, &T->Token);
  for (UINTN Polls = 0; !T->Done && Polls < 1000; Polls++) Http_->Poll(Http_);
  // A reset completes every token the child holds, so none outlives its event.
  if (!T->Done) {
    Http_->Configure(Http_, nullptr);
    Configured_ = FALSE;
  }
  // Set even when the cancelled token did complete: the caller gets EFI_TIMEOUT either way, and
  // the old connection is not used again.
  MustReset_ = TRUE;
  return EFI_TIMEOUT;
}

}  // namespace quilvane::efi_fetch
