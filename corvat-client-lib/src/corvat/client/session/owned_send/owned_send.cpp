#include "corvat/client/session/owned_send/owned_send.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/peer_sessions/session_send.hpp"
#include "platform/diagnostic/debug_form.hpp"
#include "platform/runtime/select.hpp"
#include "quic/driver/stream_handles.hpp"
#include "relay/circuit/circuit_store.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/transport/emission_gate/emission_gate.hpp"
#include "relay/transport/quic_client/client_errors.hpp"
#include "relay/transport/send_errors.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::client {

namespace {

namespace rt = platform::runtime;
namespace transport = relay::transport;
using relay::AnyError;
using Outcome = std::expected<void, AnyError>;

// The application code of a stream given up before its FIN.
constexpr std::uint32_t kAbandonedStreamCode = 0;

Outcome live_session_current(const network::NetworkManager& manager, const network::PreparedLiveSession& live) {
    if (auto checked = network::verify_prepared_live_session(manager, live); !checked) {
        return std::unexpected(AnyError(checked.error()));
    }
    return {};
}

AnyError not_connected() {
    return AnyError(transport::QuicClientError{.kind = transport::QuicClientError::Kind::not_connected, .host = {}});
}

// A stream opened for the write; reset unless it was finished.
class OpenedStream {
public:
    explicit OpenedStream(quic::driver::SendStreamHandle stream) : stream_(std::move(stream)) {}
    OpenedStream(const OpenedStream&) = delete;
    OpenedStream& operator=(const OpenedStream&) = delete;
    ~OpenedStream() {
        if (!finished_) (void)stream_.reset_send_stream(quic::VarInt::from_u32(kAbandonedStreamCode));
    }
    quic::driver::SendStreamHandle& handle() { return stream_; }
    void mark_finished() { finished_ = true; }

private:
    quic::driver::SendStreamHandle stream_;
    bool finished_ = false;
};

// The write on its own stream; the live session is checked before every
// step and before every piece of the packet.
rt::Task<Outcome> write_owned_packet(const network::NetworkManager& manager,
                                     std::shared_ptr<network::connection::RelayTransport> relay,
                                     network::PreparedLiveSession live, transport::EmissionReservation& reservation,
                                     std::span<const std::uint8_t> packet, rt::Instant signed_deadline,
                                     relay::metrics::RelayMetrics& metrics) {
    if (auto current = live_session_current(manager, live); !current) co_return current;
    const auto connection = relay ? relay->connection() : std::nullopt;
    if (!connection) co_return std::unexpected(not_connected());
    auto opening = connection->open_uni_stream();
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(AnyError(std::move(opened.error())));
    OpenedStream stream(std::move(*opened));

    if (auto current = live_session_current(manager, live); !current) co_return current;
    // The session is looked at before the reservation starts, so a refusal
    // gives its credit back.
    if (!live.registration || !relay::circuit::peer_session_still_valid(*live.registration, live.peer, live.session)) {
        co_return std::unexpected(AnyError(transport::SessionChanged{}));
    }
    if (auto started = transport::start_emission_reservation(reservation); !started) {
        co_return std::unexpected(std::move(started.error()));
    }
    for (std::size_t offset = 0; offset < packet.size();) {
        if (auto current = live_session_current(manager, live); !current) co_return current;
        const std::size_t piece = std::min(kOwnedWriteChunkBytes, packet.size() - offset);
        auto writing = stream.handle().write_all_stream(packet.subspan(offset, piece));
        auto written = co_await std::move(writing);
        if (!written) co_return std::unexpected(AnyError(std::move(written.error())));
        offset += piece;
    }
    if (auto current = live_session_current(manager, live); !current) co_return current;
    if (manager.clock->now() >= signed_deadline) co_return std::unexpected(AnyError(transport::OwnedSendExpired{}));
    if (auto finished = stream.handle().finish_send_stream(); !finished) {
        co_return std::unexpected(AnyError(std::move(finished.error())));
    }
    stream.mark_finished();
    metrics.add_sent_bytes(packet.size());
    co_return Outcome{};
}

// A live session of `key` with `peer` that an owned send may use now: the
// peer's usable session, a circuit to the peer and the view on its first
// hop, as the next check will find them.
struct LiveRoute {
    network::PreparedLiveSession live;
    network::FirstHop hop;
};

std::optional<LiveRoute> current_live_route(network::NetworkManager& manager, const std::string& key,
                                            const std::string& peer, std::uint64_t bytes) {
    auto registration = network::identity_peer_sessions(manager, key);
    if (!registration) return std::nullopt;
    auto session = relay::circuit::usable_peer_session(*registration, peer);
    if (!session) return std::nullopt;
    auto circuit = network::route_to_target(manager, key, peer, bytes);
    if (!circuit) return std::nullopt;
    auto hop = network::first_hop_connection(manager, *circuit, key);
    if (!hop || !hop->view.transport) return std::nullopt;
    const auto connection_id = hop->view.transport->connection_id();
    if (!connection_id) return std::nullopt;
    network::PreparedLiveSession live{
        .identity = key,
        .peer = peer,
        .session = std::move(session),
        .circuit = circuit->str(),
        .first_hop = hop->relay.str(),
        .first_hop_connection = *connection_id,
        .registration = std::move(registration),
    };
    if (!network::verify_prepared_live_session(manager, live)) return std::nullopt;
    return LiveRoute{std::move(live), std::move(*hop)};
}

}  // namespace

rt::Task<Outcome> send_owned_payload(const network::NetworkManager& manager,
                                     network::connection::RelayIdentityView client, network::PreparedLiveSession live,
                                     PreparedSessionPacket packet, relay::metrics::RelayMetrics& metrics,
                                     WallClockReader wall_clock) {
    // The packet and its preparation permit are held to the end, whatever
    // the outcome.
    PreparedSessionPacket& prepared = packet;
    rt::Clock& clock = *manager.clock;
    if (auto current = live_session_current(manager, live); !current) co_return current;

    auto admitted = co_await admit_managed_payload(client, prepared, metrics, wall_clock);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    const rt::Instant signed_deadline = *admitted;
    auto taken = transport::take_managed_reservation(std::move(prepared.permit));
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    transport::EmissionReservation reservation = std::move(*taken);

    if (clock.now() >= signed_deadline) co_return std::unexpected(AnyError(transport::OwnedSendExpired{}));
    const auto bytes = prepared.packet.bytes();
    if (auto resized = transport::resize_emission_reservation(reservation, bytes.size()); !resized) {
        co_return std::unexpected(std::move(resized.error()));
    }
    if (auto current = live_session_current(manager, live); !current) co_return current;

    const rt::Instant limit = std::min(clock.now() + kOwnedSendLimit, signed_deadline);
    const network::PreparedLiveSession checked = live;
    auto write =
        write_owned_packet(manager, client.transport, std::move(live), reservation, bytes, signed_deadline, metrics);
    auto written = co_await rt::deadline(clock, limit, std::move(write));
    if (!written) {
        if (clock.now() >= signed_deadline) co_return std::unexpected(AnyError(transport::OwnedSendExpired{}));
        co_return std::unexpected(AnyError(transport::OwnedSendTimedOut{}));
    }
    if (!*written) co_return std::move(*written);
    relay::circuit::touch_circuit(*manager.circuits, checked.circuit);
    co_return Outcome{};
}

rt::Task<std::expected<OwnedSendRoad, AnyError>> send_owned_payload(std::shared_ptr<network::NetworkManager> manager,
                                                                    relay::crypto::PublicKeyBytes local_identity,
                                                                    std::string peer, std::vector<std::uint8_t> payload,
                                                                    relay::metrics::RelayMetrics& metrics,
                                                                    WallClockReader wall_clock) {
    using Road = std::expected<OwnedSendRoad, AnyError>;
    const std::string key = relay::crypto::identity_text(local_identity);
    auto route = current_live_route(*manager, key, peer, payload.size());
    if (!route) {
        auto delivery = network::peer_sessions::send_session_payload(manager, local_identity, peer, payload);
        auto delivered = co_await std::move(delivery);
        if (!delivered) co_return std::unexpected(AnyError(std::move(delivered.error())));
        co_return Road(OwnedSendRoad::CircuitOnly);
    }
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(payload));
    auto preparing = send_session_packet(route->hop.view, route->live.circuit, peer,
                                         relay::transport::SessionPayload(std::move(shared)), route->live.session,
                                         SendPhaseScope::GuardedOwnedControl, metrics);
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    auto sending =
        send_owned_payload(*manager, route->hop.view, route->live, std::move(*prepared), metrics, wall_clock);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return Road(OwnedSendRoad::LiveSession);
}

rt::Task<Outcome> run_guarded_owned_send(rt::CancellationToken cancel, rt::Task<Outcome> send) {
    if (cancel.is_cancelled()) co_return std::unexpected(AnyError(VpnSendCancelled{}));
    auto raced = co_await rt::select(cancel.cancelled(), std::move(send));
    // The token is looked at first on every wake-up: a send that finished
    // as it fired counts as cancelled.
    if (raced.index() == 0 || cancel.is_cancelled()) co_return std::unexpected(AnyError(VpnSendCancelled{}));
    auto& sent = std::get<1>(raced);
    if (!sent) co_return std::unexpected(AnyError(CircuitOnlyDeliveryFailed{std::move(sent.error())}));
    co_return Outcome{};
}

std::string_view to_string(VpnSendCancelled) {
    return "VPN send cancelled";
}

std::string_view debug_form(VpnSendCancelled) {
    return "VpnSendCancelled";
}

std::string to_string(const CircuitOnlyDeliveryFailed& error) {
    return "circuit-only delivery failed closed: " + error.source.message();
}

std::string debug_form(const CircuitOnlyDeliveryFailed& error) {
    return platform::diag::Record("CircuitOnlyDeliveryFailed").field("source", error.source.debug()).str();
}

}  // namespace korvane::corvat::client
