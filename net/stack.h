// The one TCP/IP stack of QuilvaneNet: its heap from the pool, its clock from a firmware timer,
// and the rule that only one caller is inside it at a time.
#pragma once

#include "net/net.h"

namespace net {

// Takes the heap, starts the stack and its periodic timer. Once per image.
EFI_STATUS StartStack();
// Stops the timer and frees the heap; every interface must be gone.
VOID StopStack();
BOOLEAN StackRunning();

// The stack is not reentrant, and the firmware runs timer notify functions inside its own
// services, which the stack calls. Every way in holds a StackEntry: it raises the priority to
// TPL_CALLBACK (where the caller is below it) and marks the stack busy. An entry made while the
// stack is busy is not Entered() and must not touch it. Leaving the outermost entry settles the
// protocols (tokens are completed and signalled there, outside the stack).
class StackEntry {
 public:
  StackEntry();
  ~StackEntry();
  StackEntry(const StackEntry &) = delete;
  StackEntry &operator=(const StackEntry &) = delete;
  BOOLEAN Entered() const { return Mine; }

 private:
  EFI_TPL Old;
  BOOLEAN Raised;
  BOOLEAN Mine;
};

// Receives what every interface has, then runs the stack's due timers. Inside a StackEntry.
VOID RunStack();

// Interfaces drained by RunStack.
struct Interface;
VOID AddInterface(Interface *Member);
VOID RemoveInterface(Interface *Member);

// Work done whenever the outermost StackEntry is left, such as token completion.
typedef VOID (*SettleFunction)();
VOID AddSettle(SettleFunction Function);

// The stack's clock in milliseconds.
UINT32 StackMilliseconds();

}  // namespace net
