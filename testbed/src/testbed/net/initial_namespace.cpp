#include "testbed/net/initial_namespace.hpp"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

namespace korvane::testbed::net {

namespace {

struct NamespaceId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const NamespaceId&, const NamespaceId&) = default;
};

std::optional<NamespaceId> namespace_of(const std::string& process) {
    struct stat seen {};
    if (::stat(("/proc/" + process + "/ns/net").c_str(), &seen) != 0) return std::nullopt;
    return NamespaceId{seen.st_dev, seen.st_ino};
}

// PID 2 is kthreadd on every kernel started the usual way; inside a PID
// namespace it is some other process, so its name is checked first.
std::optional<NamespaceId> kernel_thread_namespace() {
    std::ifstream name("/proc/2/comm");
    std::string text;
    if (!std::getline(name, text) || text != "kthreadd") return std::nullopt;
    return namespace_of("2");
}

}  // namespace

bool outside_initial_network_namespace() {
    const auto own = namespace_of("self");
    if (!own) return false;
    auto initial = namespace_of("1");
    if (!initial) initial = kernel_thread_namespace();
    return initial && *own != *initial;
}

}  // namespace korvane::testbed::net
