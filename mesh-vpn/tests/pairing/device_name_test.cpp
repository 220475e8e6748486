// The proposed device name from host names that the kernel really holds:
// each case sets the host name in a UTS namespace of a thread of its own, so
// the machine's name is never touched, and reads it back through the
// program's own path.
#include "mesh_vpn/pairing/device_name.hpp"

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace korvane::mesh_vpn::pairing {
namespace {

struct HostNameCase {
    std::string host_name;
    std::string expected;
    const char* why;
};

// What `default_device_name` gave for each host name, set one after the
// other in a UTS namespace that only the helper thread enters (namespaces
// are per thread; it goes away with the thread). Empty with `error` set
// when the namespace or a name could not be set.
struct NamespaceRun {
    std::vector<std::string> names;
    std::string error;
};

NamespaceRun read_names_in_own_uts(const std::vector<HostNameCase>& cases) {
    NamespaceRun run;
    std::thread worker([&] {
        if (::unshare(CLONE_NEWUTS) != 0) {
            run.error = std::string("unshare(CLONE_NEWUTS): ") + std::strerror(errno);
            return;
        }
        for (const auto& row : cases) {
            if (::sethostname(row.host_name.data(), row.host_name.size()) != 0) {
                run.error = "sethostname(" + row.host_name + "): " + std::strerror(errno);
                return;
            }
            run.names.push_back(default_device_name());
        }
    });
    worker.join();
    return run;
}

std::string this_threads_host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "unreadable";
    return name;
}

TEST(DefaultDeviceName, UsesTheKernelsHostNameExactlyOrTheFallback) {
    if (::geteuid() != 0) GTEST_SKIP() << "a UTS namespace needs root";
    const std::string longest = "kitchen-laptop-" + std::string(49, 'k');
    ASSERT_EQ(longest.size(), 64U);
    const std::vector<HostNameCase> cases{
        {"localhost", "Linux computer", "the loopback name says nothing about the device"},
        {"LOCALHOST", "LOCALHOST", "only the exact text is replaced; a valid name keeps its case"},
        {longest, longest, "64 characters is the longest display name"},
        {"Den PC", "Den PC", "inner spaces are allowed"},
        {" den-pc", "Linux computer", "never trimmed into a valid name"},
        {"den-pc\t", "Linux computer", "a control character"},
        {"token=abc", "Linux computer", "looks like a credential"},
        {"https://den", "Linux computer", "looks like an address with a scheme"},
        {"10.0.0.5", "Linux computer", "a network address"},
        {"caf\xC3", "caf\xEF\xBF\xBD", "an invalid UTF-8 sequence becomes U+FFFD"},
        {"", "Linux computer", "an empty host name"},
    };
    const std::string machine_before = this_threads_host_name();
    const NamespaceRun run = read_names_in_own_uts(cases);
    ASSERT_EQ(run.error, "");
    ASSERT_EQ(run.names.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(run.names[i], cases[i].expected) << cases[i].why;
    }
    // The helper thread's names never reached this thread's namespace.
    EXPECT_EQ(this_threads_host_name(), machine_before);
}

TEST(DefaultDeviceName, ANameLongerThanTheKernelAllowsGivesTheFallback) {
    // The kernel refuses a 65-character host name, so this case can only be
    // given to the rule below the host-name read.
    const std::string too_long(65, 'k');
    if (::geteuid() == 0) {
        std::string error;
        std::thread worker([&] {
            if (::unshare(CLONE_NEWUTS) != 0) {
                error = "unshare";
                return;
            }
            if (::sethostname(too_long.data(), too_long.size()) == 0 || errno != EINVAL) error = "accepted";
        });
        worker.join();
        EXPECT_EQ(error, "");
    }
    EXPECT_EQ(device_name_from_host_name(too_long), "Linux computer");
    EXPECT_EQ(device_name_from_host_name(std::string(64, 'k')), std::string(64, 'k'));
}

}  // namespace
}  // namespace korvane::mesh_vpn::pairing
