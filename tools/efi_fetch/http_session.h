// One HTTP child of whatever HTTP driver the firmware has, driven as a firmware caller drives
// one: the first controller with EFI_HTTP_SERVICE_BINDING_PROTOCOL, CreateChild, Configure for
// the family of each URL, tokens whose events set a flag, Poll until they do. The milestones a
// driver reports to HTTP_EVENT_NOTIFY_PROTOCOL observers are kept for the messages; a driver
// that reports none is served as well.
#pragma once

#include "platform/uefi.h"

namespace quilvane::efi_fetch {

// The driver's I/O time-out is what bounds its own waits; a token that takes much longer than
// that (a body that stalls) is given up on, as the quilvane command does.
constexpr UINT32 kTimeOutMillisec = kDefaultIoTimeoutMillisec;
constexpr UINT32 kTokenLimitMillisec = 2 * kTimeOutMillisec + 1000;

// The milestones of the current request, in order.
struct Milestones {
  static constexpr UINTN kCapacity = 8;
  HTTP_NOTIFY_EVENT Events[kCapacity];
  EFI_STATUS Statuses[kCapacity];
  UINTN Count;
};

// A token with its event, which sets Done when signalled.
struct WaitedToken {
  EFI_HTTP_TOKEN Token;
  BOOLEAN Done;
};

class HttpSession {
 public:
  // Finds the service binding and makes the child; EFI_NOT_FOUND when no controller has one.
  EFI_STATUS Open();
  // Configure(NULL) and DestroyChild, and whatever else Open made.
  VOID Close();

  // Configures the child for IPv4 or IPv6, resetting it first when it served the other family
  // or was left in the middle of a response.
  EFI_STATUS UseFamily(BOOLEAN Ipv6);
  // The next URL must not meet what is left of this one's response.
  VOID Abandon() { MustReset_ = TRUE; }
  EFI_HTTP_PROTOCOL *Http() { return Http_; }

  // A token whose event is the caller's own; FALSE when the firmware gives no event.
  BOOLEAN Prepare(WaitedToken *T, EFI_HTTP_MESSAGE *Message);
  VOID Forget(WaitedToken *T);
  // Polls until the token is done and returns its status; after kTokenLimitMillisec on the
  // firmware's timer the token is cancelled and EFI_TIMEOUT returned.
  EFI_STATUS Wait(WaitedToken *T);

  // Milestones since the last ForgetMilestones.
  const Milestones &Seen() const { return Seen_; }
  VOID ForgetMilestones() { Seen_.Count = 0; }
  VOID Note(HTTP_NOTIFY_EVENT Event, EFI_STATUS Status);

  // Called with each milestone as it happens, for -v.
  VOID (*OnMilestone)(VOID *Context, HTTP_NOTIFY_EVENT Event, EFI_STATUS Status) = nullptr;
  VOID *MilestoneContext = nullptr;

 private:
  struct Observer {
    HTTP_EVENT_NOTIFY_PROTOCOL Protocol;  // first: the interface is the record
    HttpSession *Owner;
  };
  static EFI_STATUS EFIAPI Notified(HTTP_EVENT_NOTIFY_PROTOCOL *This, HTTP_NOTIFY_EVENT Event,
                                    EFI_STATUS Status);

  EFI_SERVICE_BINDING_PROTOCOL *Service_ = nullptr;
  EFI_HANDLE Child_ = nullptr;
  EFI_HTTP_PROTOCOL *Http_ = nullptr;
  EFI_EVENT Limit_ = nullptr;
  Observer Observer_ = {};
  EFI_HANDLE ObserverHandle_ = nullptr;
  BOOLEAN Configured_ = FALSE;
  BOOLEAN ConfiguredIpv6_ = FALSE;
  BOOLEAN MustReset_ = FALSE;
  Milestones Seen_ = {};
};

}  // namespace quilvane::efi_fetch
