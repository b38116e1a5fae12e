// A notify function for tests: it records that it ran and at which level, and may act (close
// an event, signal another) so that re-entrant use of the services can be shown.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/globals.h"
#include "host/core/platform.h"
#include "platform/uefi.h"

namespace quilvane::test {

struct Probe {
  std::vector<int> *Log = nullptr;  // shared between probes: Id on entry, -Id on return
  int Id = 0;
  int Runs = 0;
  EFI_TPL SeenTpl = 0;
  std::function<void(EFI_EVENT)> Action;
};

inline VOID EFIAPI RunProbe(EFI_EVENT Event, VOID *Context) {
  auto *P = static_cast<Probe *>(Context);
  P->Runs++;
  P->SeenTpl = host::Platform::Current().CurrentTpl();
  if (P->Log != nullptr) P->Log->push_back(P->Id);
  if (P->Action) P->Action(Event);
  if (P->Log != nullptr) P->Log->push_back(-P->Id);
}

// An event whose notify function is RunProbe with the given probe.
inline EFI_EVENT ProbeEvent(UINT32 Type, EFI_TPL Tpl, Probe &P) {
  EFI_EVENT Event = nullptr;
  EXPECT_EQ(gBS->CreateEvent(Type, Tpl, RunProbe, &P, &Event), EFI_SUCCESS);
  return Event;
}

}  // namespace quilvane::test
