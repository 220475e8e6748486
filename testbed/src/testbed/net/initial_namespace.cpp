#include "testbed/net/initial_namespace.hpp"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

namespace korvane::testbed::net {

namespace {

std::optional<NamespaceId> namespace_of(const std::string& process) {
    return namespace_id("/proc/" + process + "/ns/net");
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

std::optional<NamespaceId> namespace_id(const std::string& path) {
    struct stat seen {};
    if (::stat(path.c_str(), &seen) != 0) return std::nullopt;
    return NamespaceId{seen.st_dev, seen.st_ino};
}

bool outside_initial_network_namespace() {
    const auto own = namespace_of("self");
    if (!own) return false;
    auto initial = namespace_of("1");
    if (!initial) initial = kernel_thread_namespace();
    return initial && *own != *initial;
}

}  // namespace korvane::testbed::net
