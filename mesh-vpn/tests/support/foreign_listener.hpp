// Test helper: a sequenced-packet listener at a path made by a child process
// that runs as another user when it starts listening, so a client that
// connects sees that user in the peer credentials. The child stays until
// the object goes. Needs root.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/io/owned_fd.hpp"

namespace korvane::test_support {

struct ForeignListener {
    pid_t pid = -1;
    platform::io::OwnedFd release;
    bool listening = false;

    ForeignListener(const std::string& path, uid_t uid) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof(address.sun_path) - 1));
        int ready[2], gate[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(gate, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid = ::fork();
        if (pid == 0) {
            // Only system calls from here on.
            ::close(ready[0]);
            ::close(gate[1]);
            char ok = 0;
            const int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                ::setresuid(uid, uid, uid) == 0 && ::listen(s, 4) == 0) {
                ok = 1;
            }
            [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
            char c;
            [[maybe_unused]] auto r = ::read(gate[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(gate[0]);
        release.reset(gate[1]);
        char ok = 0;
        listening = ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
    }

    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    ~ForeignListener() {
        release.reset();
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

}  // namespace korvane::test_support
