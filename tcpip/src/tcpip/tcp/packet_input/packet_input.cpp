#include "tcpip/tcp/packet_input/packet_input.hpp"

#include "tcpip/ip_wire/byte_order.hpp"
#include "tcpip/ip_wire/ipv4.hpp"
#include "tcpip/ip_wire/ipv6.hpp"
#include "tcpip/ip_wire/raw_packet.hpp"
#include "tcpip/ip_wire/tcp.hpp"
#include "tcpip/tcp/packet_input/tcp_admission.hpp"

#include "platform/logging/logger.hpp"

#include <fmt/format.h>

namespace korvane::tcpip::tcp::packet_input {

namespace logging = platform::logging;
namespace runtime = platform::runtime;
using namespace ip_wire;
using socket::tcp::TcpSocket;

namespace {

// Every check verifies whatever the interface's settings.
constexpr ChecksumCaps kVerifyAll{};

bool ip_header_parses(std::span<const std::uint8_t> packet, IpVersion version) {
    if (version == IpVersion::Ipv4) {
        const auto view = Ipv4Packet::new_checked(packet);
        return view && Ipv4Repr::parse(*view, kVerifyAll).has_value();
    }
    const auto view = Ipv6Packet::new_checked(packet);
    return view && Ipv6Repr::parse(*view).has_value();
}

// The IP header parses, non-zero ports, a checksum that verifies, no FIN or
// RST beside the SYN, options that parse and no MSS of 0.
bool initial_syn_valid(std::span<const std::uint8_t> packet, const RawIpPacket& ip, const TcpPacket& segment) {
    if (!ip_header_parses(packet, ip.version)) {
        return false;
    }
    const auto tcp = TcpRepr::parse(segment, ip.src_addr, ip.dst_addr, kVerifyAll);
    return tcp && tcp->control == SegmentControl::Syn && tcp->max_seg_size != std::uint16_t{0};
}

}  // namespace

TcpSocket make_admitted_socket(std::size_t receive_buffer, std::size_t send_buffer) {
    TcpSocket socket{stack_buffers::RingBuffer(receive_buffer), stack_buffers::RingBuffer(send_buffer)};
    socket.set_nagle_enabled(false);
    socket.set_keep_alive(std::chrono::seconds(28));
    socket.set_timeout(std::chrono::seconds(7200));
    socket.set_quick_ack_allowance(16);
    return socket;
}

std::optional<TcpPacketInput::Checked> TcpPacketInput::check(std::span<const std::uint8_t> packet) {
    const auto ip = check_raw_ip_packet(packet);
    if (!ip) {
        if (logging::enabled(kPacketInputTarget, logging::Level::error)) {
            const std::string text = fmt::format("invalid TCP IP packet: {}", ip.error());
            logging::dispatch(logging::Event{kPacketInputTarget, logging::Level::error, text, {}});
        }
        return std::nullopt;
    }
    if (ip->protocol == IpProtocol::Icmp || ip->protocol == IpProtocol::Icmpv6) {
        return Checked{};
    }
    const auto segment = TcpPacket::new_checked(ip->payload);
    if (!segment) {
        KLOG_ERROR(kPacketInputTarget, "invalid TCP packet", logging::field("error", segment.error()),
                   logging::field("payload_length", ip->payload.size()));
        return std::nullopt;
    }
    const bool initial_syn = segment->syn() && !segment->ack();
    if (initial_syn && !initial_syn_valid(packet, *ip, *segment)) {
        KLOG_ERROR(kPacketInputTarget, "invalid initial TCP SYN", logging::field("payload_length", ip->payload.size()));
        return std::nullopt;
    }
    const TcpTuple tuple{IpEndpoint{ip->dst_addr, read_u16(ip->payload, 2)},
                         IpEndpoint{ip->src_addr, read_u16(ip->payload, 0)}};
    return Checked{true, initial_syn, tuple};
}

std::expected<bool, StackIoError> TcpPacketInput::try_input(Packet& packet) {
    const auto checked = check(packet);
    if (!checked) {
        return true;
    }
    auto place = parts_.ingress.try_reserve();
    if (!place) {
        if (place.error().kind == runtime::TrySendKind::closed) {
            return std::unexpected(StackIoError::broken_pipe(std::string(kIngressClosed)));
        }
        return false;
    }
    if (checked->initial_syn && !tcp_tuple_registered(*parts_.tuples, checked->tuple)) {
        auto admitted = admit(checked->tuple);
        if (!admitted) {
            return std::unexpected(admitted.error());
        }
        if (!*admitted) {
            return true;
        }
    }
    forward(std::move(packet), std::move(*place));
    return true;
}

void TcpPacketInput::forward(Packet packet, runtime::mpsc::Permit<Packet> place) {
    // The device is gone only when the runner is ending.
    (void)std::move(place).send(std::move(packet));
    parts_.ingress_available->store(true, std::memory_order_release);
    parts_.ingress_notifier.notify_one();
}

std::expected<bool, StackIoError> TcpPacketInput::admit(const TcpTuple& tuple) {
    auto accept_place = reserve_admission_slot(parts_.accepted, TcpAdmissionQueue::Listener, refused_syns_);
    if (!accept_place) {
        return std::unexpected(accept_place.error());
    }
    if (!*accept_place) {
        return false;
    }
    auto creation_place = reserve_admission_slot(parts_.creations, TcpAdmissionQueue::SocketCreation, refused_syns_);
    if (!creation_place) {
        return std::unexpected(creation_place.error());
    }
    if (!*creation_place) {
        return false;
    }
    auto limit = parts_.socket_limit.try_acquire();
    if (!limit) {
        if (limit.error() == runtime::TryAcquireError::closed) {
            return std::unexpected(StackIoError::broken_pipe(std::string(kSocketAdmissionClosed)));
        }
        note_syn_refused(refused_syns_, TcpAdmissionQueue::SocketLifetime, parts_.socket_limit_capacity);
        return false;
    }
    ConnectionPermits permits{std::move(*limit), std::nullopt};
    if (parts_.lease) {
        auto outcome = socket_pool::acquire_tcp_pool_permit(*parts_.lease);
        if (!outcome) {
            return std::unexpected(outcome.error());
        }
        if (const auto* refusal = std::get_if<socket_pool::TcpPoolRefusal>(&*outcome)) {
            const auto queue = refusal->kind == socket_pool::TcpPoolRefusal::Kind::SharedLeaseCapacity
                                   ? TcpAdmissionQueue::SharedLeaseCapacity
                                   : TcpAdmissionQueue::SharedElasticCapacity;
            note_syn_refused(refused_syns_, queue, refusal->capacity);
            return false;
        }
        permits.pool.emplace(std::move(std::get<socket_pool::TcpPoolPermit>(*outcome)));
    }

    const TcpBufferSizes& sizes = parts_.buffers;
    TcpSocket socket = make_admitted_socket(sizes.socket_receive, sizes.socket_send);
    const IpListenEndpoint local{tuple.local.address, tuple.local.port};
    const IpListenEndpoint remote{tuple.remote.address, tuple.remote.port};
    if (auto listening = socket.listen_for(local, remote); !listening) {
        if (logging::enabled(kPacketInputTarget, logging::Level::error)) {
            const std::string text = fmt::format("listen error: {}", socket::tcp::debug_name(listening.error()));
            logging::dispatch(logging::Event{kPacketInputTarget, logging::Level::error, text, {}});
        }
        return false;
    }
    if (logging::enabled(kPacketInputTarget, logging::Level::trace)) {
        const std::string text = fmt::format("created TCP connection for {} <-> {}", tuple.remote, tuple.local);
        logging::dispatch(logging::Event{kPacketInputTarget, logging::Level::trace, text, {}});
    }
    auto control = std::make_shared<StreamControlBlock>(sizes.stream_send, sizes.stream_receive, std::move(permits));
    auto registration = register_tcp_tuple(parts_.tuples, tuple);
    if (!registration) {
        return std::unexpected(registration.error());
    }
    const auto closed = [] { return StackIoError::broken_pipe(std::string(kAdmissionReceiverClosed)); };
    if (!std::move(**creation_place).send(TcpSocketCreation{std::move(socket), control, std::move(*registration)})) {
        return std::unexpected(closed());
    }
    AcceptedTcpStream accepted{StackTcpStream(std::move(control), parts_.socket_notifier), tuple.remote, tuple.local};
    if (!std::move(**accept_place).send(std::move(accepted))) {
        return std::unexpected(closed());
    }
    note_admission_restored(refused_syns_);
    return true;
}

runtime::Task<std::expected<void, StackIoError>> TcpPacketInput::run() {
    for (;;) {
        // Waiting costs a coroutine frame; while packets keep coming the
        // loop takes them without one.
        auto next = parts_.inbound.try_receive();
        std::optional<Packet> packet;
        if (next) {
            packet.emplace(std::move(*next));
        } else if (next.error() == runtime::TryRecvError::closed) {
            co_return std::expected<void, StackIoError>{};
        } else {
            packet = co_await parts_.inbound.receive();
            if (!packet) {
                co_return std::expected<void, StackIoError>{};
            }
        }
        for (;;) {
            auto handled = try_input(*packet);
            if (!handled) {
                co_return std::unexpected(handled.error());
            }
            if (*handled) {
                break;
            }
            // The input is the ingress queue's only sender: the room it
            // waits for stays until it sends.
            const auto room = co_await parts_.ingress.reserve();
            if (!room) {
                co_return std::unexpected(StackIoError::broken_pipe(std::string(kIngressClosed)));
            }
        }
    }
}

}  // namespace korvane::tcpip::tcp::packet_input
