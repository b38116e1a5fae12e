// Ports on the loopback interfaces for the real servers that tests start.
#pragma once

#include <cstdint>

namespace quilvane::test {

// A port free for TCP and UDP on both 127.0.0.1 and ::1 (0 when none was found).
uint16_t FreeLoopbackPort();
// Whether something accepts TCP connections on 127.0.0.1 at this port.
bool LoopbackAccepts(uint16_t Port);

}  // namespace quilvane::test
