/*
 * Runs a socket driver on its own thread between a TUN and the tests. Each round drains the TUN
 * without the lock, then under the lock admits new connections, queues the packets for the driver
 * and runs one pass. Admission splits a connection in two: the driver gets the socket through a
 * channel, and the test gets the stream through a queue that is polled with a time limit. The lock
 * covers the driver, the inbound packets and the queue of accepted streams.
 */
#include "support/tun_driver.hpp"

#include "support/tun_pump.hpp"

#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

namespace korvane::tcpip::test {

using namespace ip_wire;
using socket::tcp::TcpSocket;

// Inbound packets wait here in arrival order until the driver takes them; outbound ones are
// written at once, without a queue. Since nothing is queued on the way out, there is always
// transmit room and waiting for it completes immediately.
class TunDriver::Device final : public tcp::DriverDevice {
public:
    Device(TunDevice tun, std::size_t mtu) : tun_(std::move(tun)), mtu_(mtu) {}

    std::size_t mtu() const override { return mtu_; }
    std::optional<iface::Received> receive() override {
        if (inbound_.empty()) {
            return std::nullopt;
        }
        iface::Received received{std::move(inbound_.front()), iface::TxToken(*this)};
        inbound_.pop_front();
        return received;
    }
    std::optional<iface::TxToken> transmit() override { return iface::TxToken(*this); }
    bool has_transmit_room() const override { return true; }
    bool has_more_ingress() const override { return !inbound_.empty(); }
    platform::runtime::Task<bool> wait_transmit_room() override { co_return true; }

    const TunDevice& tun() const { return tun_; }
    void push(std::vector<std::uint8_t> packet) { inbound_.push_back(std::move(packet)); }

protected:
    // The result is dropped, so a packet the TUN does not take is simply lost, as on a real link,
    // and it is left to TCP to send it again.
    void send(std::vector<std::uint8_t> packet) override { (void)tun_.write(packet); }

private:
    TunDevice tun_;
    std::size_t mtu_;
    std::deque<std::vector<std::uint8_t>> inbound_;
};

TunDriver::TunDriver(TunDevice tun, const TunDriverSettings& settings)
    : settings_(settings), device_(std::make_shared<Device>(std::move(tun), settings.mtu)) {
    auto [sender, receiver] = platform::runtime::mpsc::unbounded_channel<tcp::TcpSocketCreation>();
    creations_ = std::move(sender);
    iface::Interface interface(settings.mtu);
    configure_as_runner(interface);
    driver_.emplace(tcp::TcpSocketDriverParts{std::move(interface), device_, std::move(receiver), notifier_,
                                              platform::runtime::Notify{}, platform::runtime::system_clock(),
                                              settings.socket_send_buffer, 64});
    // Started last, because the thread uses the driver and the device from its first round.
    thread_ = std::thread([this] { run(); });
}

// The thread must be joined before the driver goes, as it may be in the middle of a pass. It sees
// the flag at the top of its next round; an idle read waits only 1 ms.
TunDriver::~TunDriver() {
    stop_ = true;
    thread_.join();
    std::lock_guard lock(mutex_);
    driver_.reset();
}

// Looks at least once, even with a limit of zero, and sleeps outside the lock so that the pump can
// go on admitting.
std::optional<tcp::AcceptedTcpStream> TunDriver::accept(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!accepted_.empty()) {
                auto next = std::move(accepted_.front());
                accepted_.pop_front();
                return next;
            }
        }
        if (std::chrono::steady_clock::now() >= until) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Runs under the lock. A packet that opens no connection, or whose tuple is already registered,
// leaves everything as it was.
void TunDriver::admit(const std::vector<std::uint8_t>& packet) {
    const auto syn = opening_syn(packet);
    if (!syn) {
        return;
    }
    const auto& [ip, tcp] = *syn;
    const IpEndpoint source{ip.src_addr(), tcp.src_port};
    const IpEndpoint destination{ip.dst_addr(), tcp.dst_port};
    // Seen from the stack: its own endpoint, the SYN's destination, comes first and the sender
    // second.
    const tcp::TcpTuple tuple{destination, source};
    if (tcp::tcp_tuple_registered(*tuples_, tuple)) {
        return;  // a retransmitted SYN
    }
    auto registration = tcp::register_tcp_tuple(tuples_, tuple);
    if (!registration) {
        return;
    }
    TcpSocket socket = front_end_socket(settings_.socket_receive_buffer, settings_.socket_send_buffer);
    if (!socket.listen_for(IpListenEndpoint{destination.address, destination.port},
                           IpListenEndpoint{source.address, source.port})) {
        return;
    }
    // The stream and the socket creation get the same control block, which is how data passes
    // between the test and the driver.
    auto control = std::make_shared<tcp::StreamControlBlock>(settings_.stream_buffer, settings_.stream_buffer);
    accepted_.push_back(tcp::AcceptedTcpStream{tcp::StackTcpStream(control, notifier_), source, destination});
    (void)creations_->send(tcp::TcpSocketCreation{std::move(socket), std::move(control), std::move(*registration)});
}

void TunDriver::run() {
    while (!stop_) {
        std::vector<std::vector<std::uint8_t>> arrived;
        // The first read waits up to 1 ms so that an idle loop does not spin; the following ones
        // do not wait and take what has already arrived.
        for (auto packet = device_->tun().read(std::chrono::milliseconds(1)); packet;
             packet = device_->tun().read(std::chrono::milliseconds(0))) {
            arrived.push_back(std::move(*packet));
        }
        std::lock_guard lock(mutex_);
        for (auto& packet : arrived) {
            // The creation has to be queued before the SYN reaches the device, so that the pass
            // below can find a listening socket for it. The packet is moved away only afterwards,
            // as admission still reads its bytes.
            admit(packet);
            device_->push(std::move(packet));
        }
        // A failed pass marks the test as failed and ends the thread; after that no packet is
        // moved and no connection is admitted.
        if (auto passed = driver_->pass(); !passed) {
            ADD_FAILURE() << "socket driver failed: " << passed.error();
            return;
        }
    }
}

}  // namespace korvane::tcpip::test
