// Test helper: a stand-in for the Korvane VPN service on a real
// sequenced-packet socket. It listens at a path (usually in a temporary
// folder) and the test drives the accepted connection by hand: it reads the
// requests the client sent, answers with any bytes (flatc fixtures, replies
// our own encoder wrote, hostile bytes), with or without a descriptor, or
// closes. `answer_one` serves one request from another thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"
#include "mesh_vpn/home_helper/protocol/service_codec.hpp"
#include "mesh_vpn/home_helper/records/helper_socket.hpp"
#include "platform/io/owned_fd.hpp"

namespace korvane::test_support {

using Bytes = std::vector<std::uint8_t>;

class TestHelperServer {
public:
    // Binds and listens at `path` as the calling user.
    explicit TestHelperServer(std::string path) : path_(std::move(path)) {
        listener_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.data(), std::min(path_.size(), sizeof(address.sun_path) - 1));
        listening_ = listener_ &&
                     ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::listen(listener_.get(), 8) == 0;
        EXPECT_TRUE(listening_) << "cannot listen at " << path_ << ": " << std::strerror(errno);
    }

    // The endpoint a client of this server uses: its path and this user.
    mesh_vpn::home_helper::records::HelperEndpoint endpoint() const {
        return {path_, static_cast<std::uint32_t>(::geteuid())};
    }

    // Accepts the connection a client made (waits at most `wait_ms`).
    bool accept(int wait_ms = 5000) {
        if (!readable(listener_.get(), wait_ms)) return false;
        connection_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return static_cast<bool>(connection_);
    }

    // Every record the client has sent so far, without waiting.
    std::vector<Bytes> requests() {
        std::vector<Bytes> records;
        while (auto record = next_request(0))
            records.push_back(std::move(*record));
        return records;
    }

    // The next record, waiting at most `wait_ms`; nothing when none came or
    // the client closed.
    std::optional<Bytes> next_request(int wait_ms) {
        if (!readable(connection_.get(), wait_ms)) return std::nullopt;
        Bytes buffer(65536);
        const ssize_t got = ::recv(connection_.get(), buffer.data(), buffer.size(), 0);
        if (got <= 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }

    // Sends `bytes` as one record, with `descriptor` as SCM_RIGHTS when given.
    bool send(const Bytes& bytes, int descriptor = -1) {
        iovec vector{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
        if (descriptor >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
        }
        return ::sendmsg(connection_.get(), &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    void close_connection() { connection_.reset(); }

    // Accepts one connection, waits for one request and answers it with
    // `answer` (or closes without answering when it is empty), then waits
    // for the client to close. For a client in another process.
    void answer_one(const std::optional<Bytes>& answer, int wait_ms = 20000) {
        if (!accept(wait_ms)) return;
        if (!next_request(wait_ms)) return;
        if (!answer) {
            close_connection();
            return;
        }
        send(*answer);
        while (next_request(wait_ms)) {
        }
        close_connection();
    }

    bool listening() const { return listening_; }

private:
    static bool readable(int fd, int wait_ms) {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, wait_ms) == 1;
    }

    std::string path_;
    platform::io::OwnedFd listener_;
    platform::io::OwnedFd connection_;
    bool listening_ = false;
};

// A reply as the service's own encoder writes it.
inline Bytes encoded_reply(const mesh_vpn::home_helper::protocol::HelperReply& reply) {
    auto encoded = mesh_vpn::home_helper::protocol::encode_helper_reply(reply);
    EXPECT_TRUE(encoded.has_value());
    if (!encoded) return {};
    const auto bytes = encoded->bytes();
    return Bytes(bytes.begin(), bytes.end());
}

// The request a record carries, as the service reads it.
inline std::optional<mesh_vpn::home_helper::protocol::HelperRequest> read_request(const Bytes& bytes) {
    auto request = mesh_vpn::home_helper::protocol::read_helper_message(bytes);
    if (!request) return std::nullopt;
    return std::move(*request);
}

}  // namespace korvane::test_support
