// Test helper: runs a test body in a forked child with a private mount
// namespace, after `arrange` (run as root in the child) has mounted what
// the body needs; nothing mounted there is seen outside the child. The
// child's failures fail the calling test.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

namespace korvane::test_support {

// Empty when the body ran, else why it could not.
inline std::string in_private_mounts(const std::function<bool()>& arrange, const std::function<void()>& body) {
    if (::geteuid() != 0) return "a private mount namespace needs root";
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return std::string("fork: ") + std::strerror(errno);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        if (!arrange()) ::_exit(77);
        try {
            body();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the test body threw: " << error.what();
        }
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return "the private mount namespace could not be made";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ADD_FAILURE() << "the test body in the namespace failed";
    return {};
}

// A tmpfs of `size` (as mount(8) reads it, e.g. "80m") on `folder`.
inline bool mount_small_tmpfs(const std::string& folder, const std::string& size) {
    const std::string options = "size=" + size + ",mode=0700";
    return ::mount("korvane-test-tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

}  // namespace korvane::test_support

// Variadic: the body's commas reach the macro as separate arguments.
#define RUN_IN_PRIVATE_MOUNTS(arrange, ...)                                                       \
    do {                                                                                          \
        const std::string why = ::korvane::test_support::in_private_mounts(arrange, __VA_ARGS__); \
        if (!why.empty()) GTEST_SKIP() << why;                                                    \
    } while (false)
