/*
 * Counts the times the task priority differed from the expected level and keeps the first label as
 * a bare pointer, so that text must outlive the report.
 */
#include "firmware/check/tpl_watch.h"

namespace check {

namespace {
UINTN gFaults = 0;
const CHAR8 *gFirst = nullptr;
}  // namespace

EFI_TPL CurrentTpl() {
  const EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  return Tpl;
}

VOID ExpectTpl(const CHAR8 *What, EFI_TPL Want) {
  if (CurrentTpl() == Want) return;
  if (gFaults++ == 0) gFirst = What;
}

UINTN TplFaults() { return gFaults; }
const CHAR8 *FirstTplFault() { return gFirst != nullptr ? gFirst : ""; }

VOID ResetTplFaults() {
  gFaults = 0;
  gFirst = nullptr;
}

}  // namespace check
