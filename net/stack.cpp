#include "net/stack.h"

#include "lwip/dns.h"
#include "lwip/init.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#include "net/snp_interface.h"

extern "C" {
unsigned char *gQuilvaneLwipHeap = nullptr;
void QuilvaneDnsReset(void);  // net/lwip/dns_reset.c
}

namespace net {

namespace {

// The heap's size as the stack computes it, with room to align its start.
constexpr UINTN kHeapBytes = MEM_SIZE + 4096;
constexpr UINT64 kTickMilliseconds = 10;
constexpr UINTN kSettleCapacity = 4;

BOOLEAN gRunning = FALSE;
BOOLEAN gBusy = FALSE;
UINT32 gMilliseconds = 0;
UINT32 gRandom = 0x9e3779b9u;
EFI_EVENT gTick = nullptr;
Interface *gInterfaces = nullptr;
SettleFunction gSettle[kSettleCapacity];
UINTN gSettleCount = 0;

VOID Settle() {
  for (UINTN I = 0; I < gSettleCount; I++) gSettle[I]();
}

// The clock moves with the timer; the stack is run from it too, where no caller is inside.
VOID EFIAPI Tick(EFI_EVENT, VOID *) {
  gMilliseconds += kTickMilliseconds;
  StackEntry Entry;
  if (Entry.Entered()) RunStack();
}

// Every connection aborted and every timer fired until the stack holds nothing of its heap.
VOID EmptyStack() {
  while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  while (tcp_bound_pcbs != nullptr) tcp_close(tcp_bound_pcbs);
  while (tcp_listen_pcbs.pcbs != nullptr) tcp_close(tcp_listen_pcbs.pcbs);
  // Lookups in flight and reassembly age out over several runs of their timers (a lookup
  // then frees its own socket); the TCP timer stops once no connection is left.
  for (UINTN Round = 0; Round < 32; Round++) {
    gMilliseconds += 1000000;
    sys_check_timeouts();
  }
  while (udp_pcbs != nullptr) udp_remove(udp_pcbs);
  QuilvaneDnsReset();
  *sys_timeouts_get_next_timeout() = nullptr;
  // The server list outlives lwip_init: a stack started again would ask the old servers.
  for (u8_t I = 0; I < DNS_MAX_SERVERS; I++) dns_setserver(I, nullptr);
}

}  // namespace

StackEntry::StackEntry() : Old(CurrentTpl()), Raised(FALSE), Mine(FALSE) {
  if (Old < TPL_CALLBACK) {
    gBS->RaiseTPL(TPL_CALLBACK);
    Raised = TRUE;
  }
  if (!gBusy && gRunning) {
    gBusy = TRUE;
    Mine = TRUE;
  }
}

StackEntry::~StackEntry() {
  if (Mine) {
    Settle();
    gBusy = FALSE;
  }
  if (Raised) gBS->RestoreTPL(Old);
}

EFI_STATUS StartStack() {
  if (gRunning) return EFI_SUCCESS;
  gQuilvaneLwipHeap = static_cast<unsigned char *>(Allocate(kHeapBytes));
  if (gQuilvaneLwipHeap == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Tick, nullptr, &gTick);
  if (EFI_ERROR(Status)) {
    Free(gQuilvaneLwipHeap);
    gQuilvaneLwipHeap = nullptr;
    return Status;
  }
  UINT64 Seed = 0;
  gBS->GetNextMonotonicCount(&Seed);
  gRandom ^= static_cast<UINT32>(Seed) ^ static_cast<UINT32>(reinterpret_cast<UINTN>(gTick));
  lwip_init();
  gRunning = TRUE;
  gBS->SetTimer(gTick, TimerPeriodic, Milliseconds(kTickMilliseconds));
  return EFI_SUCCESS;
}

VOID StopStack() {
  if (!gRunning) return;
  gBS->SetTimer(gTick, TimerCancel, 0);
  gBS->CloseEvent(gTick);
  gTick = nullptr;
  {
    StackEntry Entry;
    EmptyStack();
  }
  gRunning = FALSE;
  gSettleCount = 0;
  Free(gQuilvaneLwipHeap);
  gQuilvaneLwipHeap = nullptr;
}

BOOLEAN StackRunning() { return gRunning; }

VOID RunStack() {
  for (Interface *Member = gInterfaces; Member != nullptr; Member = Member->Next) {
    ReceiveFrames(Member);
  }
  sys_check_timeouts();
}

VOID AddInterface(Interface *Member) {
  Member->Next = gInterfaces;
  gInterfaces = Member;
}

VOID RemoveInterface(Interface *Member) {
  for (Interface **At = &gInterfaces; *At != nullptr; At = &(*At)->Next) {
    if (*At == Member) {
      *At = Member->Next;
      return;
    }
  }
}

VOID AddSettle(SettleFunction Function) {
  for (UINTN I = 0; I < gSettleCount; I++) {
    if (gSettle[I] == Function) return;
  }
  if (gSettleCount < kSettleCapacity) gSettle[gSettleCount++] = Function;
}

UINT32 StackMilliseconds() { return gMilliseconds; }

}  // namespace net

extern "C" {

u32_t sys_now(void) { return net::StackMilliseconds(); }

unsigned int QuilvaneLwipRandom(void) {
  // xorshift: ports and sequence numbers need to differ between boots, not to be secret.
  UINT32 X = net::gRandom ^ net::gMilliseconds;
  X ^= X << 13;
  X ^= X >> 17;
  X ^= X << 5;
  net::gRandom = X;
  return X;
}

// A broken invariant stops here, where the firmware's exception report shows it.
void QuilvaneLwipAssert(const char *, const char *, int) { __builtin_trap(); }
}
