// Holds the task priority at TPL_CALLBACK for a scope. The completion work (deferred calls at
// TPL_CALLBACK) shares the token maps, the response cache and the body parser with the
// operations, and firmware may run it from a timer interrupt at any instruction of a caller
// below TPL_CALLBACK; an operation holds it off while it changes that state. The waits inside
// an operation still progress: they poll, and their done flags are set at TPL_NOTIFY.
//
// Callers of the HTTP protocol are at TPL_CALLBACK or below, so the raise never lowers.
#pragma once

#include "common/globals.h"

class RaisedTpl {
 public:
  RaisedTpl() : Old_(gBS->RaiseTPL(TPL_CALLBACK)) {}
  ~RaisedTpl() { gBS->RestoreTPL(Old_); }
  RaisedTpl(const RaisedTpl &) = delete;
  RaisedTpl &operator=(const RaisedTpl &) = delete;

 private:
  EFI_TPL Old_;
};
