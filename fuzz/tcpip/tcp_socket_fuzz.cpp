// A listening TcpSocket fed hostile segments through the IP interface, as
// the TCP runner sets them up (any-IP, default routes, Nagle off,
// keep-alive). The input is a script: its first byte picks the address
// family and the buffer sizes, then each step is one peer segment (its
// sequence and acknowledgement numbers relative to what the socket expects,
// so that scripts reach every state), a raw packet, time passing, or the
// application reading, writing, closing or listening again. The interface
// is polled after every step. Nothing may crash; the socket's buffers keep
// their capacity and never hold more, no packet leaves above the MTU, and
// the socket's delivery group latches no error and counts exactly the
// socket's outstanding bytes.
// Seeds: handshakes, data both ways and closes, written by the script's
// own writer below.
#include <array>
#include <cstdlib>
#include <span>
#include <vector>

#include "harness/round_trip.hpp"
#include "support/memory_device.hpp"
#include "support/packets.hpp"
#include "tcpip/iface/interface.hpp"
#include "tcpip/iface/socket_set.hpp"
#include "tcpip/socket/tcp/tcp_socket.hpp"

namespace {

using namespace korvane::tcpip;
using namespace korvane::tcpip::ip_wire;
using korvane::fuzz::Input;
using korvane::fuzz::require;

constexpr std::size_t kMtu = 1504;
// Bounds the work of one input; script bytes left after this many steps are not read.
constexpr std::size_t kMaxSteps = 512;
constexpr std::uint16_t kLocalPort = 80;
constexpr std::uint16_t kPeerPort = 40000;
constexpr std::uint32_t kPeerIsn = 1000;

// The order is part of the script format, since a step takes its byte modulo kOps: 2 and 8 both
// mean Wait. Moving or adding an entry changes what existing inputs do.
enum Op : std::uint8_t { Segment, Raw, Wait, Read, Write, Close, kOps };

// Segment flag bits.
enum : std::uint8_t { kAck = 8, kMss = 16, kScale = 32, kSackPermitted = 64, kTimestamp = 128 };

// Reads the script; past its end every value is 0.
class Script {
public:
    explicit Script(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool done() const { return at_ >= bytes_.size(); }
    std::uint8_t u8() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
    std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }
    // Gives fewer bytes than asked when the script runs short: a count of 10 with 3 left returns
    // those 3 and leaves the script done. The result points into the input.
    std::span<const std::uint8_t> take(std::size_t count) {
        const auto n = std::min(count, bytes_.size() - std::min(at_, bytes_.size()));
        const auto out = bytes_.subspan(std::min(at_, bytes_.size()), n);
        at_ += n;
        return out;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// The delta is sign-extended and then added modulo 2^32, as sequence numbers wrap: base 5 with
// delta -10 gives 4294967291.
std::uint32_t offset(std::uint32_t base, std::int16_t delta) {
    return base + static_cast<std::uint32_t>(static_cast<std::int32_t>(delta));
}

struct Run {
    // Only the low three bits of the setup count: 0 is IPv4 with the small buffers, 7 is IPv6 with
    // both at 65535. Members are initialized in the order they are declared, so ipv6 must stay
    // declared before local and peer, which read it.
    explicit Run(std::uint8_t setup)
        : ipv6((setup & 1) != 0),
          rx((setup & 2) != 0 ? 65535 : 4096),
          tx((setup & 4) != 0 ? 65535 : 2048),
          local(ipv6 ? IpAddress(Ipv6Address(0xfd00, 0, 0, 0, 0, 0, 0, 10)) : IpAddress(Ipv4Address(203, 0, 113, 10))),
          peer(ipv6 ? IpAddress(Ipv6Address(0xfd00, 5, 0, 0, 0, 0, 0, 2)) : IpAddress(Ipv4Address(198, 18, 0, 2))),
          iface(kMtu, 0x5eed) {
        // Neither address is the local one that the peer's segments are sent to; any-IP, set
        // below, is what lets the interface take them.
        const std::vector<IpCidr> addresses = {IpCidr(Ipv4Address(0, 0, 0, 1), 0), IpCidr(Ipv6Address::loopback(), 0)};
        iface.set_addresses(addresses);
        (void)iface.add_default_route(Ipv4Address(0, 0, 0, 1));
        (void)iface.add_default_route(Ipv6Address::loopback());
        iface.set_any_ip(true);
        socket::tcp::TcpSocket fresh{stack_buffers::RingBuffer(rx), stack_buffers::RingBuffer(tx)};
        fresh.set_nagle_enabled(false);
        fresh.set_keep_alive(std::chrono::seconds(28));
        // The group has to exist before the socket can attach to it, and the socket attaches
        // before it is moved into the set. From then on it is reached through its handle.
        group = iface.context().delivery.create_group(tx, stack_time::instant_at(0)).value();
        require(fresh.delivery().attach_socket(iface.context().delivery, group, tx).has_value());
        handle = sockets.add(std::move(fresh));
        listen();
    }

    socket::tcp::TcpSocket& tcp() { return sockets.get_mut(handle); }

    // The result is dropped because a script may ask for this in any state, and a refusal is an
    // acceptable answer.
    void listen() { (void)tcp().listen_for(IpListenEndpoint{local, kLocalPort}, IpListenEndpoint{peer, kPeerPort}); }

    // The bytes are consumed in the order ScriptWriter::segment writes them, and optional fields
    // take bytes only when their flag is set, so the two must change together.
    void segment(Script& script) {
        const std::uint8_t flags = script.u8();
        const auto& socket = sockets.get(handle);
        const bool listening = socket.state() == socket::tcp::TcpState::Listen;
        TcpRepr repr;
        repr.src_port = kPeerPort;
        repr.dst_port = kLocalPort;
        static constexpr SegmentControl kControls[] = {SegmentControl::None, SegmentControl::Psh, SegmentControl::Syn,
                                                       SegmentControl::Fin, SegmentControl::Rst};
        // The low three bits pick the control, wrapping at 5: 2 is Syn, 3 Fin and 4 Rst, while 5,
        // 6 and 7 come round to None, Psh and Syn.
        repr.control = kControls[(flags & 7) % 5];
        // A listening socket has no peer sequence to be relative to yet, so the fixed initial
        // number stands in. With delta 0 the SYN carries 1000, and later segments follow
        // receive_next.
        const std::uint32_t seq_base = listening ? kPeerIsn : socket.receive_next().to_u32();
        const std::uint32_t ack_base = socket.send_unacknowledged().to_u32();
        repr.seq_number = SeqNumber::from_u32(offset(seq_base, script.i16()));
        // Read even without the ACK flag, so that flag does not shift the window and the fields
        // after it.
        const std::int16_t ack_delta = script.i16();
        if ((flags & kAck) != 0) repr.ack_number = SeqNumber::from_u32(offset(ack_base, ack_delta));
        repr.window_len = script.u16();
        if ((flags & kMss) != 0) repr.max_seg_size = script.u16();
        if ((flags & kScale) != 0) repr.window_scale = script.u8();
        repr.sack_permitted = (flags & kSackPermitted) != 0;
        if ((flags & kTimestamp) != 0) repr.timestamp = TcpTimestamp{script.u32(), script.u32()};
        // SACK blocks go only without SACK-permitted and with an ACK, as many
        // as fit the 40 bytes of options beside the others.
        const std::size_t others =
            (repr.max_seg_size ? 4 : 0) + (repr.window_scale ? 3 : 0) + (repr.timestamp ? 10 : 0);
        // The 2 is the SACK option's own kind and length bytes, and each block takes 8. With MSS,
        // scale and timestamp all present, others is 17 and (40 - 17 - 2) / 8 leaves room for 2
        // blocks; with none of them it is 4 before the cap.
        const std::size_t room = std::min(TcpRepr::kMaxSackRanges, (40 - others - 2) / 8);
        const std::size_t ranges = repr.ack_number && !repr.sack_permitted ? script.u8() % (room + 1) : 0;
        for (std::size_t i = 0; i < ranges; ++i) {
            const std::uint32_t left = offset(ack_base, script.i16());
            repr.sack_ranges[i] = TcpSackRange{left, left + script.u16()};
        }
        // At most 1464 bytes, which with 20-byte IPv4 and TCP headers makes exactly kMtu.
        const std::uint16_t length = script.u16() % (kMtu - 40 + 1);
        std::vector<std::uint8_t> payload(length, script.u8());
        repr.payload = payload;
        device.push(test::tcp_packet(peer, local, repr));
    }

    // Performs one operation, polls the interface so that it takes effect, then checks the
    // invariants. A pushed packet is not processed until that poll.
    void step(Script& script) {
        switch (script.u8() % kOps) {
            case Segment: segment(script); break;
            case Raw: {
                const auto packet = script.take(script.u16() % (kMtu + 1));
                device.push(std::vector<std::uint8_t>(packet.begin(), packet.end()));
                break;
            }
            // The script counts milliseconds and the clock microseconds. One step can pass up to
            // 65.535 seconds, well beyond the 28-second keep-alive.
            case Wait: now += std::int64_t{script.u16()} * 1000; break;
            case Read: {
                std::vector<std::uint8_t> into(script.u16());
                (void)tcp().recv_slice(into);
                break;
            }
            case Write: {
                // May be far more than the send buffer holds, or nothing at all; the queue check
                // after the poll is what limits the outcome.
                const std::vector<std::uint8_t> data(script.u16(), 0x5a);
                (void)tcp().send_slice(data);
                break;
            }
            case Close: {
                const std::uint8_t how = script.u8() % 3;
                if (how == 0) tcp().begin_close();
                if (how == 1) tcp().abort_connection();
                if (how == 2) listen();
                break;
            }
        }
        iface.poll(stack_time::instant_at(now), device, sockets);
        for (const auto& packet : device.take_sent())
            require(packet.size() <= kMtu);
        const auto& socket = sockets.get(handle);
        require(socket.recv_capacity() == rx && socket.send_capacity() == tx);
        require(socket.recv_queue() <= rx && socket.send_queue() <= tx);
        // No peer input may upset the delivery accounting.
        require(!iface.context().delivery_error());
        // The group must outlive aborts and new listens. Its count has to equal the sum of both
        // parts the socket reports, the bytes still outstanding and those waiting to be released.
        const auto* state = iface.context().delivery.find(group);
        require(state != nullptr && state->counters.original_outstanding_bytes ==
                                        socket.delivery().outstanding_bytes() + socket.delivery().bytes_to_release());
    }

    bool ipv6;
    std::size_t rx;
    std::size_t tx;
    IpAddress local;
    IpAddress peer;
    iface::Interface iface;
    iface::SocketSet sockets;
    iface::SocketHandle handle{};
    socket::tcp::delivery::GroupHandle group{};
    test::MemoryDevice device{kMtu};
    std::int64_t now = 0;
};

// The script's writer, for the seeds.
class ScriptWriter {
public:
    explicit ScriptWriter(std::uint8_t setup) { bytes_.push_back(setup); }

    ScriptWriter& segment(std::uint8_t flags, std::int16_t seq, std::int16_t ack, std::uint16_t length = 0) {
        // The window is always 65535 in seeds, so the peer never holds the socket back by a small
        // one.
        op(Segment).u8(flags).u16(static_cast<std::uint16_t>(seq)).u16(static_cast<std::uint16_t>(ack)).u16(65535);
        if ((flags & kMss) != 0) u16(1460);
        if ((flags & kScale) != 0) u8(7);
        if ((flags & kTimestamp) != 0) u16(0).u16(1).u16(0).u16(0);
        // A zero count of SACK blocks, written under the same condition that makes the reader ask
        // for one; without it the payload length would be read one byte off.
        if ((flags & kAck) != 0 && (flags & kSackPermitted) == 0) u8(0);
        return u16(length).u8('d');
    }
    ScriptWriter& wait(std::uint16_t millis) { return op(Wait).u16(millis); }
    ScriptWriter& read(std::uint16_t count) { return op(Read).u16(count); }
    ScriptWriter& write(std::uint16_t count) { return op(Write).u16(count); }
    ScriptWriter& close(std::uint8_t how) { return op(Close).u8(how); }
    Input bytes() const { return bytes_; }

private:
    ScriptWriter& op(Op value) { return u8(value); }
    ScriptWriter& u8(std::uint8_t value) {
        bytes_.push_back(value);
        return *this;
    }
    ScriptWriter& u16(std::uint16_t value) { return u8(static_cast<std::uint8_t>(value >> 8)).u8(value & 0xff); }
    Input bytes_;
};

// These are indexes into kControls, not bits, so only one may be used in a segment. They combine
// with the option flags because those start at 8.
constexpr std::uint8_t kSyn = 2;
constexpr std::uint8_t kFin = 3;
constexpr std::uint8_t kRst = 4;

// The peer's SYN (seq 1000) and its ACK of the socket's SYN|ACK.
ScriptWriter handshake(std::uint8_t setup, std::uint8_t syn_options) {
    ScriptWriter script(setup);
    // The acknowledgement is 1 past the oldest unacknowledged number because the socket's SYN
    // takes one sequence number.
    script.segment(kSyn | syn_options, 0, 0).segment(kAck, 0, 1);
    return script;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    std::vector<Input> out;
    out.push_back(handshake(0, kMss).bytes());
    out.push_back(handshake(1, kMss | kScale | kSackPermitted | kTimestamp)
                      .segment(kAck, 0, 0, 1000)
                      .read(600)
                      .write(3000)
                      .wait(5)
                      .segment(kAck, 0, 1400)
                      .bytes());
    // The segment at 1460 leaves a hole that the next one, at 0, fills, so data arrives out of
    // order before the read.
    out.push_back(handshake(2, kMss | kSackPermitted)
                      .segment(kAck, 0, 0, 1460)
                      .segment(kAck, 1460, 0, 1460)
                      .segment(kAck, 0, 0, 1460)
                      .read(65535)
                      .segment(kFin | kAck, 0, 0)
                      .close(0)
                      .wait(60000)
                      .bytes());
    // The 5000 bytes are never acknowledged, so the waits give retransmission time to run before
    // the reset and the new listen.
    out.push_back(handshake(4, 0).write(5000).wait(300).wait(3000).segment(kRst, 0, 0).close(2).bytes());
    out.push_back(handshake(7, kMss | kScale).close(0).segment(kFin | kAck, 0, 2).wait(12000).close(2).bytes());
    // No listen follows the abort, so this SYN meets a socket that is no longer listening.
    out.push_back(handshake(0, kMss).close(1).segment(kSyn | kMss, 0, 0).bytes());
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script script(std::span<const std::uint8_t>(data, size));
    // The setup byte is taken before the first step, and each input gets a new interface and
    // socket. An empty input still builds a Run, with setup 0 and no steps.
    Run run(script.u8());
    for (std::size_t steps = 0; steps < kMaxSteps && !script.done(); ++steps)
        run.step(script);
    return 0;
}
