// Test helper for the tests that run Home connections inside an isolated
// host (support/isolated_host.hpp): overlays on /etc and /usr/bin in its
// mount namespace, with /etc/resolv.conf linked to the systemd-resolved stub
// file and the stand-in resolvectl (native_home/linux/resolver) at
// /usr/bin/resolvectl, where the service and its route guardian both find
// it. The stand-in keeps its state and reads its knobs in /usr/bin.
#pragma once

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvane::test_support {

inline const std::filesystem::path kStandInResolvectl = "/usr/bin/resolvectl";

inline void write_file(const std::filesystem::path& path, const std::string& text,
                       std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write) {
    std::ofstream(path) << text;
    std::filesystem::permissions(path, perms);
}

inline void overlay_system_files() {
    namespace fs = std::filesystem;
    for (const char* folder : {"/run/overlay/etc", "/run/overlay/etc-work", "/run/overlay/bin", "/run/overlay/bin-work",
                               "/run/systemd/resolve"})
        fs::create_directories(folder);
    ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0,
                      "lowerdir=/etc,upperdir=/run/overlay/etc,workdir=/run/overlay/etc-work"),
              0)
        << std::strerror(errno);
    ASSERT_EQ(::mount("overlay", "/usr/bin", "overlay", 0,
                      "lowerdir=/usr/bin,upperdir=/run/overlay/bin,workdir=/run/overlay/bin-work"),
              0)
        << std::strerror(errno);
    write_file("/run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.53\n");
    fs::remove("/etc/resolv.conf");
    fs::create_symlink("/run/systemd/resolve/stub-resolv.conf", "/etc/resolv.conf");
    fs::remove(kStandInResolvectl);
    fs::copy_file(std::string(KORVANE_TEST_DIR) + "/native_home/linux/resolver/resolvectl_stand_in.sh",
                  kStandInResolvectl);
    fs::permissions(kStandInResolvectl, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

}  // namespace korvane::test_support
