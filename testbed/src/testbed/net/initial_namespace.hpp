// Which network namespace a namespace file stands for, and whether this
// process runs outside the machine's initial one. Test programs that would
// otherwise talk only to loopback may then use any address: whatever they
// reach is a namespace a test made, never another machine.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace korvane::testbed::net {

// Which namespace a namespace file (/proc/<pid>/ns/net, /run/netns/<name>)
// stands for: its device and inode.
struct NamespaceId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const NamespaceId&, const NamespaceId&) = default;
};

// None when the file cannot be read (a process that is gone, or one this
// process may not look into).
std::optional<NamespaceId> namespace_id(const std::string& path);

// True when this process's network namespace is known to differ from the
// initial one: the namespace of PID 1, or, where PID 1's namespace cannot
// be read (a PID 1 that is not dumpable), of the kernel's thread kthreadd,
// which always runs in the initial namespace. False when neither can be
// read, so the caller keeps to loopback.
bool outside_initial_network_namespace();

}  // namespace korvane::testbed::net
