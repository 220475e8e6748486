// Routing of received datagrams to connections, and the checks that turn a
// first Initial packet into a pending connection attempt.
#include <fmt/format.h>

#include "quic/endpoint/endpoint.hpp"
#include "quic/protocol/protocol_constants.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {
namespace {

// An Initial with a destination id shorter than this is turned away unless it carries a token and
// the id has exactly the length our generator makes.
constexpr std::size_t kMinOwnIdLength = 8;
// Bits 2 and 3 of a long header's first byte. Header protection covers them, so they mean
// something only after complete_packet_decode has run.
constexpr std::uint8_t kLongReservedBits = 0x0c;

void debug(std::string_view message) {
    emit_trace(TraceLevel::Debug, kEndpointTarget, message);
}

template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
    emit_trace_formatted(TraceLevel::Debug, kEndpointTarget, format, std::forward<Args>(args)...);
}

}  // namespace

std::optional<DatagramOutcome> Endpoint::handle_endpoint_datagram(Instant now, const asio::ip::udp::endpoint& remote,
                                                                  const std::optional<asio::ip::address>& local_ip,
                                                                  std::optional<EcnCodepoint> ecn, PacketBytes datagram,
                                                                  OutputBuffer& buf) {
    // Taken before decoding splits the datagram into first and rest: the size check, the holding
    // limits and the stateless reset all work on the whole length.
    const std::size_t datagram_len = datagram.size();
    // The packet is decoded straight into the event a connection is handed,
    // and every path returns this one outcome, so that a routed datagram is
    // built where the caller takes it and never moved.
    std::optional<DatagramOutcome> routed{std::in_place, std::in_place_type<ForConnection>};
    IncomingDatagram& event = std::get<ForConnection>(*routed).event;
    // A short header does not say how long its destination id is, so the decoder has to be told
    // the length of the ids we issue.
    if (const auto error = HeaderDecoding::decode(datagram, generator_->id_length(), settings_->offered_versions,
                                                  settings_->quic_bit_greasing, event.first, event.rest)) {
        // A path that hands nothing to a connection must empty or replace the preset outcome. Left
        // as it is, it would reach the caller as a datagram for connection index 0.
        routed.reset();
        if (const UnsupportedVersion* unsupported = error->unsupported_version()) {
            if (server_) {
                emit_trace(TraceLevel::Trace, kEndpointTarget, "sending version negotiation");
                routed.emplace(Reply{send_version_negotiation(remote, local_ip, *unsupported, buf)});
                return routed;
            }
            debug("dropping packet with unsupported version");
            return routed;
        }
        emit_trace_formatted(TraceLevel::Trace, kEndpointTarget, "malformed header: {}", error->to_string());
        return routed;
    }
    event.now = now;
    event.remote = remote;
    event.ecn = ecn;
    PartiallyDecodedPacket& first = event.first;
    const ConnectionId& dst_cid = first.dst_cid();
    // Our own ids: one lookup before anything else.
    std::optional<ConnectionIndex> index = routes_.find_local_id(dst_cid);
    // Until a client learns an id of ours, its Initial and 0-RTT packets carry one it chose
    // itself, so only these kinds are looked up here. The emptiness test spares the keyed hash
    // when nothing is filed.
    if (!index && (first.kind() == HeaderKind::Initial || first.is_zero_rtt()) && !routes_.initial_dst_ids.empty()) {
        if (const auto hit = routes_.initial_dst_ids.find(dst_cid); hit != routes_.initial_dst_ids.end()) {
            if (const auto* routed_index = std::get_if<ConnectionIndex>(&hit->second)) {
                index = *routed_index;
            } else {
                // The attempt is still undecided, so the datagram waits with it or is dropped at a
                // limit. The caller gets no outcome in either case.
                hold_for_incoming(std::get<IncomingSlot>(hit->second), std::move(event), datagram_len);
                routed.reset();
                return routed;
            }
        }
    }
    // Without an id only the addresses can tell connections apart. The more exact key, remote plus
    // local address, is tried before the remote address alone.
    if (!index && dst_cid.empty()) {
        if (const auto hit = routes_.server_paths.find(PathKey{remote, local_ip}); hit != routes_.server_paths.end()) {
            index = hit->second;
        } else if (const auto hit2 = routes_.client_remotes.find(remote); hit2 != routes_.client_remotes.end()) {
            index = hit2->second;
        }
    }
    // A stateless reset looks like a short packet but ends in a 16-byte token, so it is tried only
    // after ids and addresses have missed. In a 40-byte packet the token would be bytes 24 to 39.
    // Only tokens filed under this sender's address can match.
    if (!index && first.total_length() >= 16) {
        if (const auto outer = routes_.reset_tokens.find(remote); outer != routes_.reset_tokens.end()) {
            ResetToken tail;
            const auto bytes = first.bytes().span();
            std::copy(bytes.end() - 16, bytes.end(), tail.bytes.begin());
            if (const auto hit = outer->second.find(tail); hit != outer->second.end()) {
                index = hit->second;
            }
        }
    }
    if (index) {
        std::get<ForConnection>(*routed).index = *index;
        return routed;
    }

    // Copied: the event that holds the id is dropped below.
    const ConnectionId unrouted_dst = dst_cid;
    switch (first.kind()) {
        case HeaderKind::Initial:
            // The packet and the rest are moved into the parameters before
            // the outcome replaces the event that held them.
            routed = handle_unroutable_initial(ServerPath{now, remote, local_ip}, ecn, datagram_len, std::move(first),
                                               std::move(event.rest), buf);
            return routed;
        case HeaderKind::Short:
            routed.reset();
            // An id the generator rejects is not answered, which keeps resets to ids that could
            // have been ours.
            if (!generator_->validate(unrouted_dst)) {
                debug("dropping packet with invalid CID");
                return routed;
            }
            if (!unrouted_dst.empty()) {
                routed = send_stateless_reset(now, datagram_len, remote, local_ip, unrouted_dst, buf);
                return routed;
            }
            emit_trace(TraceLevel::Trace, kEndpointTarget, "dropping unrecognized short packet without ID");
            return routed;
        // This also takes 0-RTT packets that overtake their Initial: until the Initial has filed a
        // route there is no attempt to hold them for.
        default:
            routed.reset();
            debug("ignoring non-initial packet for unknown connection {}", unrouted_dst.to_string());
            return routed;
    }
}

// Keeps a datagram for a pending attempt, or drops it without telling the caller. The server
// settings must be present here; handle_unroutable_initial files its slot routes only after
// checking for them.
void Endpoint::hold_for_incoming(IncomingSlot slot, IncomingDatagram datagram, std::size_t datagram_len) {
    IncomingBuffer* held = incoming_.get(slot.value);
    if (held == nullptr) {
        return;
    }
    const std::uint64_t len = datagram_len;
    // Written as a subtraction because adding the lengths could wrap around; the first comparison
    // keeps the subtraction from going below zero. With a limit of 10000 and 9000 held, 1000 bytes
    // still fit and 1200 do not.
    const bool fits_attempt =
        held->bytes <= server_->incoming_buffer_limit && len <= server_->incoming_buffer_limit - held->bytes;
    const bool fits_total = incoming_buffered_total_ <= server_->incoming_buffer_total_limit &&
                            len <= server_->incoming_buffer_total_limit - incoming_buffered_total_;
    if (!fits_attempt || !fits_total) {
        return;
    }
    held->datagrams.push_back(std::move(datagram));
    // Both counts grow by the same length, and only once both limits have passed, so the total
    // keeps in step with the attempts' own counts.
    held->bytes += len;
    incoming_buffered_total_ += len;
}

// Nothing is filed in the endpoint's tables until the last check has passed, so a rejected packet
// takes no slot or route. An empty result means a silent drop, a Reply means the client is told.
std::optional<DatagramOutcome> Endpoint::handle_unroutable_initial(const ServerPath& path,
                                                                   std::optional<EcnCodepoint> ecn,
                                                                   std::size_t datagram_len,
                                                                   PartiallyDecodedPacket first,
                                                                   std::optional<PacketBytes> rest, OutputBuffer& buf) {
    // Copied, because first is moved into the full decode below while the id is still needed for
    // the route.
    const ConnectionId dst_cid = first.dst_cid();
    if (!server_) {
        debug("packet for unrecognized connection {}", dst_cid.to_string());
        return send_stateless_reset(path.now, datagram_len, path.remote, path.local_ip, dst_cid, buf);
    }
    // QUIC has clients pad datagrams that carry an Initial. The whole datagram counts, so
    // coalesced packets help to reach the minimum.
    if (datagram_len < kMinDatagramSize) {
        debug("ignoring short initial for connection {}", dst_cid.to_string());
        return std::nullopt;
    }
    // With a limit of 100, an Initial arriving while 100 attempts are pending is dropped. No reply
    // is sent, so the client may simply try again.
    if (ids_exhausted() || incoming_.size() >= server_->incoming_limit) {
        debug("ignoring initial for connection {} due to saturation", dst_cid.to_string());
        return std::nullopt;
    }
    const std::uint32_t version = first.version().value_or(0);
    // Initial keys follow from the version and the client's destination id. They are derived
    // before the id length is judged because the close sent for a bad length needs them too.
    std::optional<Keys> keys = server_->server_crypto->initial_keys(version, dst_cid);
    if (!keys) {
        debug("ignoring initial packet version {:#x}", version);
        return std::nullopt;
    }
    // A short id is accepted only where it can be one we gave out earlier, which the token
    // suggests. With 4-byte local ids, a 4-byte id with a token passes; a 4-byte id without one,
    // or a 5-byte id with one, is closed.
    if (dst_cid.size() < kMinOwnIdLength &&
        (first.initial_token().empty() || dst_cid.size() != generator_->id_length())) {
        debug("rejecting connection due to invalid DCID length {}", dst_cid.size());
        return Reply{send_initial_close(version, path.remote, path.local_ip, *keys, first.src_cid(),
                                        TransportErrorCode::PROTOCOL_VIOLATION, "invalid destination CID length", buf)};
    }
    const ConnectionId src_cid = first.src_cid();
    // Removes the header protection with the client's header key. This consumes first, hence the
    // copy of its source id above.
    auto packet = complete_packet_decode(std::move(first), keys->header.remote.get());
    if (!packet) {
        debug("unable to decode initial packet: {}", packet.error().to_string());
        return std::nullopt;
    }
    // QUIC requires these bits to be zero once unprotected: a first byte of 0xc0 passes, 0xc4 is
    // dropped.
    if ((packet->header_bytes.span()[0] & kLongReservedBits) != 0) {
        debug("dropping connection attempt with invalid reserved bits");
        return std::nullopt;
    }
    auto token = check_incoming_token(std::get<InitialHeader>(packet->header), server_->tokens, path.remote);
    if (!token) {
        debug("rejecting invalid retry token");
        return Reply{send_initial_close(version, path.remote, path.local_ip, *keys, src_cid,
                                        TransportErrorCode::INVALID_TOKEN, "", buf)};
    }
    const IncomingSlot slot{incoming_.insert(IncomingBuffer{})};
    // From here on, further Initial and 0-RTT packets with this id go to hold_for_incoming. An
    // empty id can get this far when our own ids are empty, and filing it would mix up unrelated
    // clients.
    if (!dst_cid.empty()) {
        routes_.initial_dst_ids.insert_or_assign(dst_cid, slot);
    }
    return NewIncoming{Incoming(path.now, path.remote, path.local_ip, ecn, std::move(*packet), std::move(rest),
                                std::move(*keys), *token, version, slot)};
}

}  // namespace korvane::quic
