// A whole user-space stack as a Home connection runs it, fed raw packets as
// from the tunnel: TCP (with ICMP) and UDP on, a TCP echo behind every
// accepted connection and a UDP echo, on a manual clock, one instance for
// the whole process so that connections, timers and queues carry over from
// input to input. The input is a script: TCP segments from a few peers
// (sequence and acknowledgement numbers relative to what each side last
// sent, so that handshakes complete and data flows), UDP datagrams, raw
// packets, time passing, and the owner reading the stack's packets or
// leaving them queued (the outbound queue is small, so it fills). After
// every step the runtime runs until nothing is ready: a pass that spins
// never returns, which the engine reports as a slow input.
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "harness/round_trip.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/packets.hpp"
#include "tcpip/stack/stack_builder.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace korvane::tcpip;
using namespace korvane::tcpip::ip_wire;
using korvane::fuzz::Input;
using korvane::fuzz::require;
using korvane::platform::runtime::ManualClock;
using korvane::platform::runtime::Runtime;
using korvane::platform::runtime::Task;

constexpr std::size_t kMaxSteps = 128;
constexpr std::size_t kOutboundCapacity = 8;
constexpr std::uint32_t kPeerIsn = 1000;
const Ipv4Address kPeer{10, 77, 0, 2};
const Ipv4Address kServer{192, 168, 1, 10};

enum Op : std::uint8_t { Segment, Datagram, Raw, Wait, Drain, kOps };
enum : std::uint8_t { kFin = 1, kSyn = 2, kRst = 4, kPsh = 8, kAck = 16 };

class Script {
public:
    explicit Script(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool done() const { return at_ >= bytes_.size(); }
    std::uint8_t u8() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
    std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
    std::span<const std::uint8_t> take(std::size_t count) {
        const auto from = std::min(at_, bytes_.size());
        const auto n = std::min(count, bytes_.size() - from);
        at_ = from + n;
        return bytes_.subspan(from, n);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// One peer connection as the script sees it.
struct Peer {
    SeqNumber next_seq = SeqNumber::from_u32(kPeerIsn);  // ours
    std::optional<SeqNumber> stack_next;                 // theirs, once seen
};

Task<void> echo_stream(tcp::AcceptedTcpStream accepted) {
    std::array<std::uint8_t, 2048> buffer{};
    for (;;) {
        const auto got = co_await accepted.stream.read(buffer);
        if (got == 0) break;
        auto put = co_await accepted.stream.write(std::span<const std::uint8_t>(buffer.data(), got));
        if (!put) break;
    }
    co_await accepted.stream.shutdown();
}

Task<void> accept_all(tcp::StackTcpListener listener) {
    for (;;) {
        auto next = co_await listener.accept();
        if (!next) break;
        korvane::platform::runtime::spawn(echo_stream(std::move(*next)));
    }
}

Task<void> echo_datagrams(udp::StackUdpSocket socket) {
    for (;;) {
        auto datagram = co_await socket.receiver.receive_stack_datagram();
        if (!datagram) break;
        if (!co_await socket.sender.ready()) break;
        static_cast<void>(
            socket.sender.send_udp_datagram_to_stack(datagram->payload, datagram->destination, datagram->source));
    }
}

Task<void> run_runner(stack::StackTcpRunner runner) {
    static_cast<void>(co_await std::move(runner));
}

struct Stack {
    Runtime runtime{Runtime::current_thread()};
    std::shared_ptr<ManualClock> clock = ManualClock::create();
    std::optional<stack::StackPort> port;
    std::map<std::uint16_t, Peer> peers;
    std::size_t emitted = 0;

    Stack() {
        auto settings = stack::default_stack_settings();
        settings.tcp_enabled = true;
        settings.udp_enabled = true;
        settings.icmp_enabled = true;
        settings.stack_queue_capacity = kOutboundCapacity;
        settings.udp_queue_capacity = 8;
        settings.tcp_queue_capacity = 8;
        settings.tcp_socket_limit = 32;
        settings.tcp_socket_rx_buffer = 8192;
        settings.tcp_socket_tx_buffer = 8192;
        auto built = stack::build_user_space_stack(std::move(settings), clock);
        require(built.has_value());
        port.emplace(std::move(built->port));
        runtime.spawn(run_runner(std::move(*built->tcp_runner)));
        runtime.spawn(accept_all(std::move(*built->tcp_listener)));
        runtime.spawn(echo_datagrams(std::move(*built->udp_socket)));
        runtime.run_until_idle();
    }

    void send(Input packet) {
        if (!port->slot_empty()) {
            // The port holds one packet until its queue has room.
            const auto flushed = port->port_flush();
            if (!flushed || *flushed != stack::FlushOutcome::Done) return;
        }
        static_cast<void>(port->port_start_send(std::move(packet)));
        static_cast<void>(port->port_flush());
    }

    // Reads every packet the stack queued, noting each peer's next
    // acknowledgement; no packet is above the MTU.
    void drain() {
        while (auto packet = port->port_poll_next()) {
            require(packet->size() <= 1504);
            ++emitted;
            const auto parsed = korvane::tcpip::test::parse_packet(*packet);
            if (!parsed) continue;
            const auto* segment = std::get_if<TcpRepr>(&parsed->transport);
            if (segment == nullptr) continue;
            auto found = peers.find(segment->dst_port);
            if (found == peers.end()) continue;
            std::size_t length = segment->payload.size();
            if (segment->control == SegmentControl::Syn || segment->control == SegmentControl::Fin) ++length;
            found->second.stack_next = segment->seq_number + length;
        }
    }
};

Stack& stack_instance() {
    static Stack* kept = new Stack();
    return *kept;
}

SegmentControl control_of(std::uint8_t flags) {
    if ((flags & kRst) != 0) return SegmentControl::Rst;
    if ((flags & kSyn) != 0) return SegmentControl::Syn;
    if ((flags & kFin) != 0) return SegmentControl::Fin;
    if ((flags & kPsh) != 0) return SegmentControl::Psh;
    return SegmentControl::None;
}

Input segment(Stack& s, std::uint16_t port, std::uint8_t flags, std::int16_t seq_delta, std::int16_t ack_delta,
              std::span<const std::uint8_t> payload) {
    Peer& peer = s.peers[port];
    TcpRepr repr;
    repr.src_port = port;
    repr.dst_port = 80;
    repr.control = control_of(flags);
    repr.seq_number = SeqNumber(peer.next_seq.value() + seq_delta);
    if ((flags & kAck) != 0) {
        const SeqNumber base = peer.stack_next.value_or(SeqNumber(0));
        repr.ack_number = SeqNumber(base.value() + ack_delta);
    }
    repr.window_len = 65535;
    if (repr.control == SegmentControl::Syn) {
        repr.max_seg_size = 1400;
        repr.sack_permitted = true;
        repr.window_scale = 7;
    }
    repr.payload = payload;
    auto packet = korvane::tcpip::test::tcp_packet(IpAddress(kPeer), IpAddress(kServer), repr);
    if (seq_delta == 0) {
        std::size_t length = payload.size();
        if (repr.control == SegmentControl::Syn || repr.control == SegmentControl::Fin) ++length;
        peer.next_seq += length;
    }
    if (repr.control == SegmentControl::Syn && seq_delta == 0 && (flags & kAck) == 0) peer.stack_next.reset();
    return packet;
}

// The script's writer, for the seeds.
struct Writer {
    Input out;
    Writer& segment(std::uint8_t port, std::uint8_t flags, std::int16_t ack_delta = 0, std::string_view payload = {}) {
        out.insert(out.end(), {Segment, port, flags, 0, 0, static_cast<std::uint8_t>(ack_delta >> 8),
                               static_cast<std::uint8_t>(ack_delta), static_cast<std::uint8_t>(payload.size())});
        out.insert(out.end(), payload.begin(), payload.end());
        return *this;
    }
    Writer& datagram(std::string_view payload) {
        out.insert(out.end(), {Datagram, 7, static_cast<std::uint8_t>(payload.size())});
        out.insert(out.end(), payload.begin(), payload.end());
        return *this;
    }
    Writer& wait(std::uint16_t ms) {
        out.insert(out.end(), {Wait, static_cast<std::uint8_t>(ms >> 8), static_cast<std::uint8_t>(ms)});
        return *this;
    }
    Writer& drain() {
        out.push_back(Drain);
        return *this;
    }
};

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    std::vector<Input> out;
    // A handshake, data echoed back, a close from each side.
    out.push_back(Writer()
                      .segment(1, kSyn)
                      .drain()
                      .segment(1, kAck)
                      .segment(1, kAck | kPsh, 0, "hello")
                      .drain()
                      .segment(1, kAck)
                      .segment(1, kAck | kFin)
                      .drain()
                      .segment(1, kAck)
                      .out);
    // Data left unacknowledged while the outbound queue fills and time passes.
    Writer full;
    full.segment(2, kSyn).drain().segment(2, kAck);
    for (int i = 0; i < 12; ++i)
        full.segment(2, kAck | kPsh, 0, "0123456789abcdef0123456789abcdef");
    out.push_back(full.wait(1000).wait(30000).drain().wait(60000).drain().out);
    out.push_back(Writer().datagram("ping").drain().datagram("again").out);
    out.push_back(Writer().segment(3, kSyn).segment(3, kRst).wait(200).drain().out);
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Stack& s = stack_instance();
    Script script({data, size});
    for (std::size_t step = 0; step < kMaxSteps && !script.done(); ++step) {
        switch (static_cast<Op>(script.u8() % kOps)) {
            case Segment: {
                const std::uint16_t port = static_cast<std::uint16_t>(40000 + script.u8() % 8);
                const auto flags = script.u8();
                const auto seq_delta = script.i16();
                const auto ack_delta = script.i16();
                const auto payload = script.take(script.u8());
                s.send(segment(s, port, flags, seq_delta, ack_delta, payload));
                break;
            }
            case Datagram: {
                const std::uint16_t port = static_cast<std::uint16_t>(5000 + script.u8() % 4);
                const auto payload = script.take(script.u8());
                s.send(
                    korvane::tcpip::test::udp_packet({IpAddress(kPeer), 41000}, {IpAddress(kServer), port}, payload));
                break;
            }
            case Raw: {
                const auto bytes = script.take(script.u16() % 1600);
                s.send(Input(bytes.begin(), bytes.end()));
                break;
            }
            case Wait: s.clock->advance(std::chrono::milliseconds(script.u16())); break;
            case Drain: s.drain(); break;
            default: break;
        }
        s.runtime.run_until_idle();
    }
    return 0;
}
