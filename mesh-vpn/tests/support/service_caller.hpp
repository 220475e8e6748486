// Test helper: a caller of the Korvane VPN service's socket that connects
// and reads records with time limits (blocking socket, poll), the failure
// kind of a Failed reply it got, and a wait for a condition another thread
// or process brings about.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"
#include "platform/io/owned_fd.hpp"

namespace korvane::test_support {

// Polls `done` every millisecond until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class ServiceCaller {
public:
    // A connected caller, or the connect's error number.
    static std::pair<ServiceCaller, int> connect(const std::filesystem::path& socket_path) {
        ServiceCaller caller;
        caller.fd.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(caller.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            const int error = errno;
            caller.fd.reset();
            return {std::move(caller), error};
        }
        return {std::move(caller), 0};
    }

    // The next record; empty at the end of the stream, nothing when none
    // came within `limit`.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        pollfd ready{fd.get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        std::vector<std::uint8_t> buffer(65536);
        const ssize_t received = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (received < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(received));
        return buffer;
    }

    platform::io::OwnedFd fd;
};

// The kind of the Failed reply in `record`; nothing for anything else.
inline std::optional<mesh_vpn::home_helper::protocol::HelperFailureKind> failure_kind(
    const std::optional<std::vector<std::uint8_t>>& record) {
    if (!record || record->empty()) return std::nullopt;
    auto reply = mesh_vpn::home_helper::protocol::decode_helper_reply(*record);
    if (!reply) return std::nullopt;
    const auto* failed = std::get_if<mesh_vpn::home_helper::protocol::HelperReply::Failed>(&reply->kind);
    if (failed == nullptr) return std::nullopt;
    return failed->failure.kind();
}

}  // namespace korvane::test_support
