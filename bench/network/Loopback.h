// Small pieces that the benchmarks' child-process servers share: a loopback connection, a free
// loopback port, and a child's CPU time read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace bench {

// A connected TCP socket to 127.0.0.1:port with Nagle's delay off, or -1 when nothing listens.
int ConnectTo(std::uint16_t port);

// A loopback port that was free a moment ago; throws when there is none.
std::uint16_t FreePort();

// User and system CPU time of process `pid` so far (to the clock tick), from /proc.
double ProcessCpuSeconds(pid_t pid);

}  // namespace bench
