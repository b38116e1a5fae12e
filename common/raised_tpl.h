// Holds the task priority at TPL_CALLBACK for a scope. The completion work (deferred calls at
// TPL_CALLBACK) shares the token maps, the response cache and the body parser with the
// operations, and firmware may run it from a timer interrupt at any instruction of a caller
// below TPL_CALLBACK; an operation holds it off while it changes that state.
//
// A wait inside an operation must not hold it: the platform's own network timers run at
// TPL_CALLBACK. Each waiting loop polls inside an OpenedTpl, which lowers the level to the
// operation's caller's for the poll and raises it again after, so that the completion work and
// the platform's timers run there, at a point where the operation's state is whole.
//
// Callers of the HTTP protocol are at TPL_CALLBACK or below, so the raise never lowers. The
// completion work holds a RaisedTpl too: called at TPL_CALLBACK, it opens nothing.
#pragma once

#include "common/globals.h"

// The level the innermost RaisedTpl was entered from; TPL_CALLBACK outside any (nothing to
// open then).
extern EFI_TPL gOperationCallerTpl;

class RaisedTpl {
 public:
  RaisedTpl() : Old_(gBS->RaiseTPL(TPL_CALLBACK)), Outer_(gOperationCallerTpl) {
    gOperationCallerTpl = Old_;
  }
  ~RaisedTpl() {
    gOperationCallerTpl = Outer_;
    gBS->RestoreTPL(Old_);
  }
  RaisedTpl(const RaisedTpl &) = delete;
  RaisedTpl &operator=(const RaisedTpl &) = delete;

 private:
  EFI_TPL Old_;
  EFI_TPL Outer_;
};

class OpenedTpl {
 public:
  OpenedTpl() : Opened_(gOperationCallerTpl < TPL_CALLBACK) {
    if (Opened_) gBS->RestoreTPL(gOperationCallerTpl);
  }
  ~OpenedTpl() {
    if (Opened_) gBS->RaiseTPL(TPL_CALLBACK);
  }
  OpenedTpl(const OpenedTpl &) = delete;
  OpenedTpl &operator=(const OpenedTpl &) = delete;

 private:
  BOOLEAN Opened_;
};
