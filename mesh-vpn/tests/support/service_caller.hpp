// Test helper: a caller of the Korvane VPN service's socket that connects
// and reads records with time limits (blocking socket, poll), the failure
// kind of a Failed reply it got, the Status question, and a wait for a condition another thread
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
#include <string>
#include <string_view>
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

// Sends a Status request and gives the state of the StatusReport that
// answers it; nothing when the caller got anything else or nothing.
inline std::optional<mesh_vpn::home_helper::protocol::HelperServiceState> ask_status(ServiceCaller& caller) {
    using mesh_vpn::home_helper::protocol::HelperReply;
    using mesh_vpn::home_helper::protocol::HelperRequest;
    auto request = mesh_vpn::home_helper::protocol::encode_helper_request(HelperRequest{HelperRequest::Status{}});
    if (!request || ::send(caller.fd.get(), request->bytes().data(), request->bytes().size(), MSG_NOSIGNAL) < 0)
        return std::nullopt;
    auto record = caller.receive();
    if (!record || record->empty()) return std::nullopt;
    auto reply = mesh_vpn::home_helper::protocol::decode_helper_reply(*record);
    if (!reply) return std::nullopt;
    const auto* report = std::get_if<HelperReply::StatusReport>(&reply->kind);
    if (report == nullptr) return std::nullopt;
    return report->state;
}

// A Failed reply as "Kind: message", for comparing replies in one line.
inline std::string failure_line(mesh_vpn::home_helper::protocol::HelperFailureKind kind, std::string_view text) {
    return std::string(mesh_vpn::home_helper::protocol::debug_form(kind)) + ": " + std::string(text);
}

// The Failed reply in `record` as failure_line writes it, or what came
// instead: "no record", "closed", "undecodable", "not a failure".
inline std::string failure_line(const std::optional<std::vector<std::uint8_t>>& record) {
    if (!record) return "no record";
    if (record->empty()) return "closed";
    auto reply = mesh_vpn::home_helper::protocol::decode_helper_reply(*record);
    if (!reply) return "undecodable";
    const auto* failed = std::get_if<mesh_vpn::home_helper::protocol::HelperReply::Failed>(&reply->kind);
    if (failed == nullptr) return "not a failure";
    return failure_line(failed->failure.kind(), failed->failure.message());
}

}  // namespace korvane::test_support
