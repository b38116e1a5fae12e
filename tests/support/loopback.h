// Ports on the loopback interfaces for the real servers that tests start.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace quilvane::test {

// A port free for TCP and UDP on both 127.0.0.1 and ::1 (0 when none was found).
uint16_t FreeLoopbackPort();
// Whether something accepts TCP connections on 127.0.0.1 at this port.
bool LoopbackAccepts(uint16_t Port);

enum class ServerStart { Accepting, Exited, TimedOut };
// Waits up to five seconds for a server process just started to accept on 127.0.0.1:Port.
// When the process ended meanwhile (most likely the port was taken), *Pid becomes -1.
ServerStart WaitUntilAccepting(pid_t *Pid, uint16_t Port);

}  // namespace quilvane::test
