// The outcome of one case: it holds until the first expectation that fails, whose reason is
// kept for the case's line on the console.
#pragma once

#include "firmware/check/console.h"

namespace check {

class Verdict {
 public:
  BOOLEAN Holds() const { return !Failed_; }
  const CHAR8 *Reason() const { return Reason_.Get(); }

  // Each returns whether the expectation held; only the first failure is reported.
  BOOLEAN True(const CHAR8 *What, BOOLEAN Condition);
  BOOLEAN Status(const CHAR8 *What, EFI_STATUS Got, EFI_STATUS Want);
  BOOLEAN Count(const CHAR8 *What, UINT64 Got, UINT64 Want);
  // Got against the Want text (Want may hold NUL bytes when its length is given).
  BOOLEAN Same(const CHAR8 *What, const VOID *Got, UINTN GotLength, const CHAR8 *Want,
               UINTN WantLength);
  BOOLEAN Same(const CHAR8 *What, const Bytes &Got, const CHAR8 *Want);
  BOOLEAN Same(const CHAR8 *What, const Bytes &Got, const Bytes &Want);

 private:
  Line &Fail(const CHAR8 *What);
  BOOLEAN Failed_ = FALSE;
  Line Reason_;
};

}  // namespace check
