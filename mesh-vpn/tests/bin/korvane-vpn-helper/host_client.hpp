// Test helper: korvane-host's client of the Korvane VPN service (the helper
// session library) in a forked child that runs as another user, driven one
// command at a time over a sequenced-packet socket pair. Each command gets
// one answer line; the child keeps the tunnel descriptor an Activated reply
// brought until it exits. Commands:
//   connect                  open the session
//   activate NAME            Prepare, then Activate with the named activation
//   activate-unprepared NAME Activate alone
//   leave-during NAME        Prepare, then send Activate on a plain connection
//                            of this user and close it without a reply
//   relays ADDRESS           keep one more relay out of the tunnel
//   echo ADDRESS             an ICMP echo to ADDRESS through the descriptor
//   watch                    wait for a record the service sends unasked
//   read-tunnel              read the tunnel descriptor as korvane-host's
//                            packet service does, beside the wait for a
//                            record the service sends unasked, until either
//                            ends; then Release and end the session as
//                            korvane-host's Home session does
//   release                  Release, then end the session
//   close                    end the session without a Release
// Answers start with "ok", "activated", "failed" or "changed", followed by
// the error's text where there is one.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/helper_client/helper_session.hpp"
#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"
#include "platform/records/value_types.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/service_caller.hpp"

namespace korvane::test_support {

namespace host_client_detail {

using mesh_vpn::helper_client::HelperSession;
using mesh_vpn::home_helper::protocol::HelperReply;
using mesh_vpn::home_helper::protocol::HelperRequest;
using mesh_vpn::home_helper::protocol::HomeActivation;
using platform::runtime::Task;

inline std::uint16_t checksum(const std::uint8_t* data, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Writes an ICMP echo from 10.77.0.1 to `own_address` into the tunnel's
// descriptor; true when the kernel's echo reply comes back through it.
inline bool echo_answered(int tunnel, const std::string& own_address) {
    std::array<std::uint8_t, 28> packet{};
    packet[0] = 0x45;
    packet[3] = packet.size();
    packet[8] = 64;
    packet[9] = IPPROTO_ICMP;
    ::inet_pton(AF_INET, "10.77.0.1", packet.data() + 12);
    if (::inet_pton(AF_INET, own_address.c_str(), packet.data() + 16) != 1) return false;
    const auto ip_sum = checksum(packet.data(), 20);
    packet[10] = static_cast<std::uint8_t>(ip_sum >> 8);
    packet[11] = static_cast<std::uint8_t>(ip_sum);
    packet[20] = ICMP_ECHO;
    packet[25] = 7;  // identifier 7, sequence 0
    const auto icmp_sum = checksum(packet.data() + 20, 8);
    packet[22] = static_cast<std::uint8_t>(icmp_sum >> 8);
    packet[23] = static_cast<std::uint8_t>(icmp_sum);
    if (::write(tunnel, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size())) return false;
    for (int attempt = 0; attempt < 20; ++attempt) {
        pollfd ready{tunnel, POLLIN, 0};
        if (::poll(&ready, 1, 200) != 1) return false;
        std::array<std::uint8_t, 2048> seen{};
        const auto got = ::read(tunnel, seen.data(), seen.size());
        if (got >= 28 && (seen[0] >> 4) == 4 && seen[9] == IPPROTO_ICMP && seen[20] == ICMP_ECHOREPLY) return true;
    }
    return false;
}

inline std::string failed(const mesh_vpn::errors::ServiceError& error) {
    return "failed " + mesh_vpn::errors::to_string(error);
}

// The child's side: the session, the descriptor it was given, and how to
// find an activation by name.
struct ClientState {
    std::string socket_path;
    std::function<HomeActivation(std::string_view)> activation;
    std::optional<HelperSession> session;
    platform::io::OwnedFd tunnel;
};

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

inline Task<std::expected<void, mesh_vpn::errors::ServiceError>> never_ending_packet_service() {
    const platform::runtime::CancellationToken never;
    co_await never.cancelled();
    co_return std::expected<void, mesh_vpn::errors::ServiceError>{};
}

// Reads packets from a copy of the tunnel's descriptor until a read fails,
// with the Tun error korvane-host's packet service gives.
inline Task<std::expected<void, mesh_vpn::errors::ServiceError>> read_tunnel_until_it_fails(int tunnel) {
    using mesh_vpn::errors::ServiceError;
    auto device = mesh_vpn::tun::TunDevice::adopt(platform::io::OwnedFd(::fcntl(tunnel, F_DUPFD_CLOEXEC, 0)));
    if (!device)
        co_return std::unexpected(ServiceError{ServiceError::Tun{mesh_vpn::errors::to_string(device.error())}});
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        auto read = co_await (*device)->read_packet(buffer);
        if (!read) {
            co_return std::unexpected(
                ServiceError{ServiceError::Tun{"packet read failed: " + mesh_vpn::errors::to_string(read.error())}});
        }
    }
}

// Prepare and Activate on a plain connection of this user, closed before
// the reply.
inline std::string leave_during_activate(const std::string& socket_path, const HomeActivation& activation) {
    auto [caller, error] = ServiceCaller::connect(socket_path);
    if (error != 0) return "failed " + std::string(std::strerror(error));
    for (const auto& request :
         {HelperRequest{HelperRequest::Prepare{}}, HelperRequest{HelperRequest::Activate{activation}}}) {
        auto encoded = mesh_vpn::home_helper::protocol::encode_helper_request(request);
        if (!encoded) return failed(encoded.error());
        if (::send(caller.fd.get(), encoded->bytes().data(), encoded->bytes().size(), MSG_NOSIGNAL) < 0)
            return "failed send";
        if (std::holds_alternative<HelperRequest::Prepare>(request.kind) && !caller.receive()) return "failed no reply";
    }
    return "ok";
}

inline Task<std::string> run_command(ClientState& state, std::string line) {
    using mesh_vpn::helper_client::call_helper_service;
    const auto space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (word == "connect") {
        mesh_vpn::home_helper::records::HelperEndpoint endpoint{state.socket_path, 0};
        auto opening = mesh_vpn::helper_client::open_helper_session(std::move(endpoint));
        auto opened = co_await std::move(opening);
        if (!opened) co_return failed(opened.error());
        state.session.emplace(std::move(*opened));
        co_return "ok";
    }
    if (word == "leave-during") co_return leave_during_activate(state.socket_path, state.activation(argument));
    if (word == "echo")
        co_return echo_answered(state.tunnel.get(), argument) ? std::string("ok") : std::string("failed no echo");
    if (!state.session) co_return "failed no session";
    auto& session = *state.session;
    if (word == "activate" || word == "activate-unprepared") {
        if (word == "activate") {
            HelperRequest prepare{HelperRequest::Prepare{}};
            auto preparing = call_helper_service(session, std::move(prepare));
            auto prepared = co_await std::move(preparing);
            if (!prepared) co_return failed(prepared.error());
            if (!prepared->reply.is<HelperReply::Prepared>())
                co_return failed(mesh_vpn::helper_client::unexpected_helper_answer(prepared->reply));
        }
        HelperRequest activate{HelperRequest::Activate{state.activation(argument)}};
        auto activating = call_helper_service(session, std::move(activate));
        auto activated = co_await std::move(activating);
        if (!activated) co_return failed(activated.error());
        const auto* reply = std::get_if<HelperReply::Activated>(&activated->reply.kind);
        if (reply == nullptr) {
            const bool descriptor = static_cast<bool>(activated->record.descriptor);
            co_return failed(mesh_vpn::helper_client::unexpected_helper_answer(activated->reply)) +
                (descriptor ? " (with a descriptor)" : "");
        }
        if (!activated->record.descriptor) co_return "failed no descriptor";
        state.tunnel = std::move(activated->record.descriptor);
        // As korvane-host's Home session does once activated (no other task
        // holds the relay set here).
        auto& relays = session.shared->relays;
        const auto& first = state.activation(argument).relays;
        relays.known.insert(first.begin(), first.end());
        relays.activated = true;
        co_return "activated " + reply->interface_name + " " + std::to_string(reply->interface_index);
    }
    if (word == "relays") {
        const auto address = platform::records::parse_ip_address(argument);
        if (!address) co_return "failed " + address.error();
        std::vector<platform::records::SocketAddress> relays{{*address, 443}};
        auto adding = mesh_vpn::helper_client::add_helper_relays(session.shared, std::move(relays));
        auto added = co_await std::move(adding);
        co_return added ? std::string("ok") : failed(added.error());
    }
    if (word == "watch") {
        auto packet_service = never_ending_packet_service();
        auto waiting = mesh_vpn::helper_client::wait_helper_state_change(session, std::move(packet_service));
        auto changed = co_await std::move(waiting);
        co_return changed ? std::string("ok") : "changed " + mesh_vpn::errors::to_string(changed.error());
    }
    if (word == "read-tunnel") {
        auto packet_service = read_tunnel_until_it_fails(state.tunnel.get());
        auto waiting = mesh_vpn::helper_client::wait_helper_state_change(session, std::move(packet_service));
        auto outcome = co_await std::move(waiting);
        auto taken = std::move(session);
        state.session.reset();
        auto releasing = mesh_vpn::helper_client::release_after_packet_service(std::move(taken), std::move(outcome));
        auto ended = co_await std::move(releasing);
        co_return ended ? std::string("ok") : "changed " + mesh_vpn::errors::to_string(ended.error());
    }
    if (word == "release") {
        auto taken = std::move(session);
        state.session.reset();
        auto releasing = mesh_vpn::helper_client::release_helper_session(std::move(taken));
        auto released = co_await std::move(releasing);
        co_return released ? std::string("ok") : failed(released.error());
    }
    if (word == "close") {
        state.session.reset();
        co_return "ok";
    }
    co_return "failed unknown command " + line;
}

#pragma GCC diagnostic pop

inline std::string receive_line(int fd, int limit_ms) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, limit_ms) != 1) return {};
    std::array<char, 4096> buffer{};
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    return got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : std::string();
}

inline void send_line(int fd, const std::string& line) {
    static_cast<void>(::send(fd, line.data(), line.size(), MSG_NOSIGNAL));
}

[[noreturn]] inline void serve(int control, uid_t uid, ClientState state) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        send_line(control, "failed cannot change user");
        std::_Exit(1);
    }
    {
        platform::runtime::Runtime runtime(platform::runtime::Runtime::multi_thread(1, "host-client"));
        for (;;) {
            const std::string line = receive_line(control, -1);
            if (line.empty()) break;
            auto answer = runtime.block_on(run_command(state, line));
            send_line(control, answer ? *answer : std::string("failed the command's task ended"));
        }
        state.session.reset();
    }
    std::_Exit(0);
}

}  // namespace host_client_detail

class HostClient {
public:
    using Activations = std::function<mesh_vpn::home_helper::protocol::HomeActivation(std::string_view)>;

    // Forks the client, which runs as `uid` and serves commands until this
    // object goes (its descriptors, the tunnel's included, go with it).
    HostClient(uid_t uid, std::string socket_path, Activations activations) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pair[0]);
            host_client_detail::serve(
                pair[1], uid,
                host_client_detail::ClientState{std::move(socket_path), std::move(activations), std::nullopt, {}});
        }
        ::close(pair[1]);
        control_.reset(pair[0]);
    }
    HostClient(const HostClient&) = delete;
    HostClient& operator=(const HostClient&) = delete;
    ~HostClient() {
        control_.reset();
        for (int waited = 0; waited < 200; ++waited) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            ::usleep(50'000);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    void send(const std::string& command) { host_client_detail::send_line(control_.get(), command); }
    // The next answer; empty when none came within `limit`.
    std::string answer(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return host_client_detail::receive_line(control_.get(), static_cast<int>(limit.count()));
    }
    std::string ask(const std::string& command) {
        send(command);
        return answer();
    }

private:
    pid_t pid_ = -1;
    platform::io::OwnedFd control_;
};

}  // namespace korvane::test_support
