#include "support/stream_io.hpp"

#include "support/kernel_namespace.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <memory>

namespace korvane::tcpip::test {

bool write_all(tcp::StackTcpStream& stream, std::span<const std::uint8_t> data, std::atomic<int>* blocked,
               std::chrono::seconds limit) {
    std::size_t at = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (at < data.size() && std::chrono::steady_clock::now() < until) {
        auto woken = std::make_shared<std::atomic<bool>>(false);
        auto taken = tcp::poll_write_tcp_stream(stream, data.subspan(at), [woken] { *woken = true; });
        if (!taken) {
            if (blocked != nullptr) ++*blocked;
            eventually([&] { return woken->load(); }, limit);
            continue;
        }
        if (!taken->has_value()) {
            return false;
        }
        at += **taken;
    }
    return at == data.size();
}

std::vector<std::uint8_t> read_to_end(tcp::StackTcpStream& stream, std::chrono::seconds limit) {
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 16384> chunk{};
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto woken = std::make_shared<std::atomic<bool>>(false);
        auto got = tcp::poll_read_tcp_stream(stream, chunk, [woken] { *woken = true; });
        if (!got) {
            eventually([&] { return woken->load(); }, limit);
            continue;
        }
        if (*got == 0) {
            return out;
        }
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    ADD_FAILURE() << "no end of stream";
    return out;
}

std::vector<std::uint8_t> receive_to_end(int fd, int* error) {
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 16384> chunk{};
    for (;;) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) {
            if (error != nullptr) *error = n < 0 ? errno : 0;
            return out;
        }
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
}

std::size_t send_all(int fd, std::span<const std::uint8_t> data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

}  // namespace korvane::tcpip::test
