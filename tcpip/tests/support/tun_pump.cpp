/*
 * Drives an interface and its sockets from one thread, with an impairment stage on each direction
 * between the TUN and the stack. Packets go from the TUN through the first stage, admission and
 * the in-memory device into the poll; what the stack sends goes through the second stage back to
 * the TUN. The TUN is read outside the lock and the rest of a pass runs under it, so tests see the
 * stack only between passes. The SYN parser and the set-up helpers here also serve the
 * socket-driver harness.
 */
#include "support/tun_pump.hpp"

#include "support/packets.hpp"

#include "tcpip/stack/stack_builder.hpp"
#include "tcpip/tcp/packet_input/packet_input.hpp"

#include <algorithm>
#include <array>

namespace korvane::tcpip::test {

using namespace ip_wire;
using iface::SocketHandle;
using socket::tcp::TcpSocket;
using socket::tcp::TcpState;
using stack_buffers::RingBuffer;

ImpairmentStage::ImpairmentStage(const Impairment& impairment) : impairment_(impairment), rng_(impairment.seed) {}

// A zero probability draws no random number, so a disabled impairment does not shift the seeded
// sequence of the others. Draws lie in [0, 1), so a probability of 1 always hits.
bool ImpairmentStage::chance(double probability) {
    return probability > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < probability;
}

// Counts every packet queued behind the held one, duplicates included. With a depth of 3 and A
// held, B, C and D are queued and A follows right after D.
void ImpairmentStage::enqueue(std::vector<std::uint8_t> packet, Clock::time_point now) {
    queue_.push_back({now + impairment_.delay, std::move(packet)});
    if (held_ && ++held_behind_ >= impairment_.reorder_depth) {
        // Due times must not fall along the queue, because `take_due` stops at the first packet
        // that is not yet due.
        held_->due = std::max(held_->due, queue_.back().due);
        queue_.push_back(std::move(*held_));
        held_.reset();
    }
}

void ImpairmentStage::push(std::vector<std::uint8_t> packet, Clock::time_point now) {
    if (chance(impairment_.drop)) {
        ++dropped;
        return;
    }
    // The copy is queued first and the original goes on to the reorder draw, so the two can leave
    // far apart. Queuing the copy may also release the held packet, which frees the slot for this
    // one.
    if (chance(impairment_.duplicate)) {
        ++duplicated;
        enqueue(packet, now);
    }
    // Only one packet is held at a time; while one is, later packets are queued without a reorder
    // draw.
    if (!held_ && chance(impairment_.reorder)) {
        ++reordered;
        held_ = Queued{now + impairment_.delay, std::move(packet)};
        held_behind_ = 0;
        return;
    }
    enqueue(std::move(packet), now);
}

// The queue is emptied first, as a held packet leaves on its own only when nothing is queued that
// could still overtake it.
std::vector<std::vector<std::uint8_t>> ImpairmentStage::take_due(Clock::time_point now) {
    std::vector<std::vector<std::uint8_t>> due;
    while (!queue_.empty() && queue_.front().due <= now) {
        due.push_back(std::move(queue_.front().packet));
        queue_.pop_front();
    }
    // A held packet nothing overtook within 5 ms leaves on its own.
    if (held_ && queue_.empty() && held_->due + std::chrono::milliseconds(5) <= now) {
        due.push_back(std::move(held_->packet));
        held_.reset();
    }
    return due;
}

TunPump::TunPump(TunDevice tun, const PumpSettings& settings)
    : tun_(std::move(tun)),
      settings_(settings),
      iface_(settings.mtu, settings.seed),
      device_(settings.mtu),
      to_stack_(settings.to_stack),
      to_kernel_(settings.to_kernel) {
    configure_as_runner(iface_);
    // Started last, once the interface is configured and the members it uses exist.
    thread_ = std::thread([this] { run(); });
}

TunPump::~TunPump() {
    stop_ = true;
    thread_.join();
}

void TunPump::set_app(std::function<void(iface::Interface&, iface::SocketSet&)> app) {
    std::lock_guard lock(mutex_);
    app_ = std::move(app);
}

std::vector<SocketHandle> TunPump::admitted() {
    std::lock_guard lock(mutex_);
    return admitted_;
}

TunPump::Counts TunPump::impairment_counts() {
    std::lock_guard lock(mutex_);
    return {to_stack_.dropped + to_kernel_.dropped, to_stack_.duplicated + to_kernel_.duplicated,
            to_stack_.reordered + to_kernel_.reordered};
}

// Microseconds since the pump was built, so the stack's clock starts near zero.
stack_time::StackInstant TunPump::stack_now() const {
    return stack_time::instant_at(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_).count());
}

// Runs under the lock. A retransmitted SYN finds the socket made for the first one and adds no
// second.
void TunPump::admit(const std::vector<std::uint8_t>& packet) {
    const auto syn = opening_syn(packet);
    if (!syn || sockets_.find_for_segment(syn->first, syn->second)) {
        return;
    }
    const auto& [ip, tcp] = *syn;
    TcpSocket socket = front_end_socket(settings_.rx_buffer, settings_.tx_buffer);
    const auto listening =
        socket.listen_for(IpListenEndpoint{ip.dst_addr(), tcp.dst_port}, IpListenEndpoint{ip.src_addr(), tcp.src_port});
    if (listening) {
        admitted_.push_back(sockets_.add(std::move(socket)));
    }
}

void TunPump::run() {
    while (!stop_) {
        std::vector<std::vector<std::uint8_t>> arrived;
        for (auto packet = tun_.read(std::chrono::milliseconds(1)); packet;
             packet = tun_.read(std::chrono::milliseconds(0))) {
            arrived.push_back(std::move(*packet));
        }
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        for (auto& packet : arrived) {
            to_stack_.push(std::move(packet), now);
        }
        // One instant serves the timers and both polls, so time stands still for the stack within
        // a pass.
        const auto instant = stack_now();
        for (auto& due : to_stack_.take_due(now)) {
            // Admission comes after the impairment stage, so a dropped SYN creates no socket, and
            // before the push, so the poll finds the listener.
            admit(due);
            device_.push(std::move(due));
        }
        // Timers run before the poll, which then already sees their effect.
        sockets_.for_each_mut([&](TcpSocket& socket, const iface::SocketMeta&) { socket.service_timers(instant); });
        iface_.poll(instant, device_, sockets_);
        if (app_) {
            app_(iface_, sockets_);
            iface_.poll(instant, device_, sockets_);
        }
        for (auto& sent : device_.take_sent()) {
            to_kernel_.push(std::move(sent), now);
        }
        // With no delay configured, a packet pushed just above is due at this same `now` and
        // leaves in this pass.
        for (const auto& due : to_kernel_.take_due(now)) {
            (void)tun_.write(due);
        }
    }
}

std::optional<std::pair<IpRepr, TcpRepr>> opening_syn(std::span<const std::uint8_t> packet) {
    const auto parsed = parse_packet(packet);
    if (!parsed) {
        return std::nullopt;
    }
    const auto* tcp = std::get_if<TcpRepr>(&parsed->transport);
    // A SYN|ACK also has the control Syn; the acknowledgment number tells it apart.
    if (tcp == nullptr || tcp->control != SegmentControl::Syn || tcp->ack_number) {
        return std::nullopt;
    }
    return std::pair(parsed->ip, *tcp);
}

void configure_as_runner(iface::Interface& iface) {
    (void)stack::configure_stack_interface(iface);
}

TcpSocket front_end_socket(std::size_t rx_buffer, std::size_t tx_buffer) {
    return tcp::packet_input::make_admitted_socket(rx_buffer, tx_buffer);
}

void echo_app(iface::Interface&, iface::SocketSet& sockets) {
    std::array<std::uint8_t, 16384> chunk{};
    sockets.for_each_mut([&](TcpSocket& socket, const iface::SocketMeta&) {
        // Take only what fits back into the send buffer, so nothing waits
        // outside the socket.
        for (;;) {
            // With a capacity of 819,200 and 819,000 bytes queued, at most 200 are read; otherwise
            // a turn of the loop is limited by the 16,384-byte chunk.
            const std::size_t room = socket.send_capacity() - socket.send_queue();
            const auto got = socket.recv_slice(std::span(chunk).first(std::min(room, chunk.size())));
            if (!got) {
                // Reading reports Finished only as an error, and the state check keeps the close
                // from being repeated once the socket has left CLOSE-WAIT.
                if (got.error() == socket::tcp::TcpRecvError::Finished && socket.state() == TcpState::CloseWait) {
                    socket.begin_close();
                }
                break;
            }
            // Without this break the loop would spin: it runs on the pump's own thread, so no new
            // data or room could appear meanwhile.
            if (*got == 0) {
                break;
            }
            (void)socket.send_slice(std::span(chunk).first(*got));
        }
    });
}

}  // namespace korvane::tcpip::test
