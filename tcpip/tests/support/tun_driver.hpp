// The socket driver against the kernel through a TUN device: a thread moves
// packets from the TUN into the driver's device and runs the driver's
// passes on the system clock; packets the stack sends go straight to the
// TUN. It stands in for the packet input's admission: for every new SYN it
// hands the driver one socket creation (a socket listening for exactly
// that sender) before the SYN, and keeps the connection's stream for the
// test. Tests reach the driver only through `with_driver`, which holds the
// pump's lock; streams are used from any thread through their poll calls.
#pragma once

#include "tcpip/tcp/socket_driver.hpp"
#include "tcpip/tcp/stack_tcp_stream.hpp"

#include "support/kernel_namespace.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvane::tcpip::test {

struct TunDriverSettings {
    std::size_t mtu = 1500;
    std::size_t socket_receive_buffer = 262'144;
    std::size_t socket_send_buffer = 262'144;
    std::size_t stream_buffer = 65'536;
};

class TunDriver {
public:
    TunDriver(TunDevice tun, const TunDriverSettings& settings);
    ~TunDriver();
    TunDriver(const TunDriver&) = delete;
    TunDriver& operator=(const TunDriver&) = delete;

    template <typename F>
    auto with_driver(F&& work) {
        std::lock_guard lock(mutex_);
        return work(*driver_);
    }
    // The next admitted connection's stream, waiting up to `limit`.
    std::optional<tcp::AcceptedTcpStream> accept(std::chrono::milliseconds limit);

private:
    class Device;
    void run();
    void admit(const std::vector<std::uint8_t>& packet);

    TunDriverSettings settings_;
    std::shared_ptr<Device> device_;
    std::mutex mutex_;
    std::optional<platform::runtime::mpsc::UnboundedSender<tcp::TcpSocketCreation>> creations_;
    platform::runtime::Notify notifier_;
    std::optional<tcp::TcpSocketDriver> driver_;
    std::shared_ptr<tcp::TcpTupleIndex> tuples_ = std::make_shared<tcp::TcpTupleIndex>();
    std::deque<tcp::AcceptedTcpStream> accepted_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace korvane::tcpip::test
