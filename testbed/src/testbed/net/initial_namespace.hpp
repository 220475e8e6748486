// Whether this process runs outside the machine's initial network
// namespace. Test programs that would otherwise talk only to loopback may
// then use any address: whatever they reach is a namespace a test made,
// never another machine.
#pragma once

namespace korvane::testbed::net {

// True when this process's network namespace is known to differ from the
// initial one: the namespace of PID 1, or, where PID 1's namespace cannot
// be read (a PID 1 that is not dumpable), of the kernel's thread kthreadd,
// which always runs in the initial namespace. False when neither can be
// read, so the caller keeps to loopback.
bool outside_initial_network_namespace();

}  // namespace korvane::testbed::net
