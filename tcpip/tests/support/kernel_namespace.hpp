// The Linux kernel as a test peer: a network namespace made for one test
// (unique name, removed afterwards, and namespaces left behind by test
// processes that died are removed on the next creation), TUN and TAP devices
// inside it, kernel sockets opened inside it, and `ip` commands run against
// it. Tests that use it carry the CTest label `netns` and skip only when TUN
// or network namespaces are really unavailable on the machine.
#pragma once

#include "tcpip/ip_wire/ip_address.hpp"

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace korvane::tcpip::test {

// A file descriptor closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// An endpoint in the form the kernel's socket calls take.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SocketAddress socket_address(const ip_wire::IpEndpoint& endpoint);

// A TUN device (IFF_TUN | IFF_NO_PI: raw IP packets) or a TAP device
// (Ethernet frames) opened inside a namespace.
class TunDevice {
public:
    explicit TunDevice(Fd fd) : fd_(std::move(fd)) {}

    // Writes one packet (frame); the error text on failure.
    std::expected<void, std::string> write(std::span<const std::uint8_t> packet) const;
    // The next packet, or none when nothing arrives within `timeout`.
    std::optional<std::vector<std::uint8_t>> read(std::chrono::milliseconds timeout) const;
    // The same into `buffer`: the packet's length.
    std::optional<std::size_t> read_into(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) const;
    // Reads until `wanted` accepts a packet or `timeout` passes; every packet
    // read (wanted or not) goes to `seen` when given.
    std::optional<std::vector<std::uint8_t>> read_until(
        const std::function<bool(std::span<const std::uint8_t>)>& wanted, std::chrono::milliseconds timeout,
        std::vector<std::vector<std::uint8_t>>* seen = nullptr) const;

private:
    Fd fd_;
};

class KernelNamespace {
public:
    // Why a namespace could not be made: `skip` is true when the machine
    // has no TUN device or does not allow network namespaces (the test skips
    // with the reason); otherwise the test fails with it.
    struct Failure {
        bool skip = false;
        std::string reason;
    };

    static std::expected<std::unique_ptr<KernelNamespace>, Failure> create();
    ~KernelNamespace();
    KernelNamespace(const KernelNamespace&) = delete;
    KernelNamespace& operator=(const KernelNamespace&) = delete;

    const std::string& name() const { return name_; }

    // Runs `ip -n <name> <args...>`; the command and its output on failure.
    std::expected<void, std::string> ip(const std::vector<std::string>& args) const;
    // Writes a sysctl of the namespace (`net.ipv4.tcp_timestamps`, ...).
    std::expected<void, std::string> sysctl(const std::string& key, const std::string& value) const;
    // Creates the device `device` inside the namespace (not yet up).
    std::expected<TunDevice, std::string> open_tun(const std::string& device) const;
    std::expected<TunDevice, std::string> open_tap(const std::string& device) const;
    // A kernel socket of the namespace.
    std::expected<Fd, std::string> socket(int domain, int type, int protocol = 0) const;

private:
    KernelNamespace(std::string name, Fd handle) : name_(std::move(name)), handle_(std::move(handle)) {}
    std::expected<TunDevice, std::string> open_device(const std::string& device, short flags) const;

    std::string name_;
    Fd handle_;
};

// Waits up to `limit` for `done`, looking every few milliseconds; true once
// it holds.
template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

}  // namespace korvane::tcpip::test
