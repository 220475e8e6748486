// The interface driven against the kernel through a TUN device: a thread
// moves packets between the TUN and an in-memory device, polls the
// interface and services the sockets' timers, and stands in for the packet
// front end's admission by adding a socket that listens for exactly the
// sender of every SYN no socket takes. Each direction passes a seeded
// impairment stage (drop, hold-and-reorder, duplicate, delay). Tests reach
// the stack only through `with_stack`, which holds the pump's lock.
#pragma once

#include "tcpip/iface/interface.hpp"
#include "tcpip/iface/socket_set.hpp"

#include "support/kernel_namespace.hpp"
#include "support/memory_device.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace korvane::tcpip::test {

struct Impairment {
    // Probabilities per packet.
    double drop = 0.0;
    double duplicate = 0.0;
    // A packet held back until `reorder_depth` later packets have passed.
    double reorder = 0.0;
    std::size_t reorder_depth = 3;
    std::chrono::microseconds delay{0};
    std::uint64_t seed = 1;
};

// One direction's stage. Packets leave in order of their due time, a held
// packet after the packets that overtake it.
class ImpairmentStage {
public:
    using Clock = std::chrono::steady_clock;

    explicit ImpairmentStage(const Impairment& impairment);

    void push(std::vector<std::uint8_t> packet, Clock::time_point now);
    std::vector<std::vector<std::uint8_t>> take_due(Clock::time_point now);

    std::size_t dropped = 0;
    std::size_t duplicated = 0;
    std::size_t reordered = 0;

private:
    struct Queued {
        Clock::time_point due;
        std::vector<std::uint8_t> packet;
    };
    bool chance(double probability);
    void enqueue(std::vector<std::uint8_t> packet, Clock::time_point now);

    Impairment impairment_;
    std::mt19937_64 rng_;
    std::deque<Queued> queue_;
    std::optional<Queued> held_;
    std::size_t held_behind_ = 0;
};

// What the stack's sockets are set up with, as the front end sets them up.
struct PumpSettings {
    std::size_t mtu = 1500;
    std::size_t rx_buffer = 393'216;
    std::size_t tx_buffer = 819'200;
    std::uint64_t seed = 0x5eed;
    Impairment to_stack;
    Impairment to_kernel;
};

class TunPump {
public:
    // The interface is configured as the TCP runner configures it.
    TunPump(TunDevice tun, const PumpSettings& settings);
    ~TunPump();
    TunPump(const TunPump&) = delete;
    TunPump& operator=(const TunPump&) = delete;

    // Runs `work` on the stack between two passes of the pump.
    template <typename F>
    auto with_stack(F&& work) {
        std::lock_guard lock(mutex_);
        return work(iface_, sockets_);
    }
    // Called under the lock on every pass, after the interface's poll; what
    // it queues goes out in the same pass.
    void set_app(std::function<void(iface::Interface&, iface::SocketSet&)> app);
    // Handles of the sockets admitted so far, in order of their SYNs.
    std::vector<iface::SocketHandle> admitted();

    // What the two stages did so far, both directions together.
    struct Counts {
        std::size_t dropped = 0;
        std::size_t duplicated = 0;
        std::size_t reordered = 0;
    };
    Counts impairment_counts();

private:
    void run();
    void admit(const std::vector<std::uint8_t>& packet);
    stack_time::StackInstant stack_now() const;

    TunDevice tun_;
    PumpSettings settings_;
    std::mutex mutex_;
    iface::Interface iface_;
    iface::SocketSet sockets_;
    MemoryDevice device_;
    std::function<void(iface::Interface&, iface::SocketSet&)> app_;
    std::vector<iface::SocketHandle> admitted_;
    ImpairmentStage to_stack_;
    ImpairmentStage to_kernel_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The IP header and segment of a SYN without ACK (a connection's opening);
// none for any other packet. The segment borrows the packet's bytes.
std::optional<std::pair<ip_wire::IpRepr, ip_wire::TcpRepr>> opening_syn(std::span<const std::uint8_t> packet);

// The interface as the TCP runner sets it up: the addresses 0.0.0.1 and ::1
// as default routes, any-IP on, so it takes packets for every address.
void configure_as_runner(iface::Interface& iface);
// A socket as the packet input makes one (Nagle off, keep-alive 28 s, idle
// timeout 7,200 s, 16 quick ACKs).
socket::tcp::TcpSocket front_end_socket(std::size_t rx_buffer, std::size_t tx_buffer);

// The application side of an echo service on every admitted socket: what a
// socket receives it sends back; once the peer closed and everything was
// sent back, the socket closes too.
void echo_app(iface::Interface& iface, iface::SocketSet& sockets);

}  // namespace korvane::tcpip::test
