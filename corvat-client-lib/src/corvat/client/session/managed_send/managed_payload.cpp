#include "corvat/client/session/managed_send/managed_payload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "corvat/client/session/managed_send/managed_send_error.hpp"
#include "corvat/network/delivery_outcomes.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/relay_routes.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "relay/circuit/circuit_store.hpp"
#include "relay/circuit/routed_block_preparation.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/pow/rate_estimator.hpp"
#include "relay/transport/batched_uni_sender/direct/stream_payload_write.hpp"
#include "relay/transport/quic_client/client_errors.hpp"
#include "relay/wire/block_mining.hpp"

// Where g++ 12 inlines a coroutine into the one that spawns it, it takes
// Asio's recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::client {
namespace {

namespace rt = platform::runtime;
namespace circuit = relay::circuit;
using relay::AnyError;

// The application code of a stream given up before its finish.
constexpr std::uint32_t kAbandonedStreamCode = 0;

void reset_abandoned(quic::driver::SendStreamHandle& stream) {
    (void)stream.reset_send_stream(quic::VarInt::from_u32(kAbandonedStreamCode));
}

// The circuits through `relay` go, and the change is signalled; with some
// gone, the attempts they carried expire and the scheduler wakes. How many.
std::uint64_t retire_first_hop(network::NetworkManager& manager, std::string_view relay) {
    const std::uint64_t removed = circuit::retire_circuits_through_relay(*manager.circuits, relay);
    circuit::signal_circuit_change(*manager.circuits);
    if (removed > 0) {
        (void)network::expire_ack_attempts(manager);
        manager.routes_changed.notify_one();
    }
    return removed;
}

// The expiry once the signed deadline has come, else the time-out.
AnyError open_timed_out(rt::Clock& clock, rt::Instant deadline) {
    if (clock.now() >= deadline) return managed_packet_expired();
    return AnyError(ManagedSendError::OpenTimedOut);
}

// Steps 6 to 13 of a send: the permit, the size, the deadline, the fitting,
// the open, the start, the write.
rt::Task<std::expected<void, AnyError>> write_managed_block(rt::Clock& clock,
                                                            const network::connection::RelayIdentityView& view,
                                                            std::span<const std::uint8_t> envelope,
                                                            std::int64_t signed_timestamp,
                                                            PreparedManagedPayload prepared) {
    if (!view.channel || !view.channel->upload_pacing ||
        !(prepared.permit.gate() == view.channel->upload_pacing->emission_gate())) {
        co_return std::unexpected(AnyError(ManagedSendError::PermitFromOtherIdentity));
    }
    if (envelope.size() > kManagedPayloadLimit)
        co_return std::unexpected(AnyError(ManagedSendError::EnvelopeOverReceiveLimit));
    const auto signed_deadline =
        circuit::signed_timestamp_deadline(signed_timestamp, circuit::wall_clock_now(), clock.now());
    if (!signed_deadline) co_return std::unexpected(AnyError(signed_deadline.error()));
    const rt::Instant deadline = *signed_deadline;

    if (auto fitted = co_await fit_before_signed_deadline(clock, deadline, prepared.permit, envelope.size()); !fitted) {
        co_return std::unexpected(std::move(fitted.error()));
    }
    auto reservation = relay::transport::take_managed_reservation(std::move(prepared.permit));
    if (!reservation) co_return std::unexpected(std::move(reservation.error()));

    const auto client = view.transport ? view.transport->client() : nullptr;
    if (!client || !client->connection) {
        co_return std::unexpected(AnyError(relay::transport::QuicClientError{
            .kind = relay::transport::QuicClientError::Kind::not_connected, .host = {}}));
    }
    const rt::Instant open_limit = std::min(clock.now() + kManagedStepTimeout, deadline);
    auto opened = co_await relay::transport::open_stream_before(clock, open_limit, *client->connection);
    if (!opened) co_return std::unexpected(open_timed_out(clock, deadline));
    if (!*opened) co_return std::unexpected(AnyError(std::move(opened->error())));
    quic::driver::SendStreamHandle stream = std::move(**opened);
    if (clock.now() >= deadline) {
        reset_abandoned(stream);
        co_return std::unexpected(managed_packet_expired());
    }

    if (auto started = relay::transport::start_emission_reservation(*reservation); !started) {
        reset_abandoned(stream);
        co_return std::unexpected(std::move(started.error()));
    }
    auto written = co_await relay::transport::write_stream_payload_with_deadline(
        clock, false, clock.now() + kManagedStepTimeout, deadline, stream, envelope, managed_packet_expired);
    if (!written) {
        reset_abandoned(stream);
        // The signed deadline passing is this send's own expiry.
        if (clock.now() >= deadline) co_return std::unexpected(managed_packet_expired());
        co_return std::unexpected(std::move(written.error()));
    }
    // The reservation goes here, handing back what it still holds.
    co_return std::expected<void, AnyError>{};
}

}  // namespace

std::expected<ManagedBlock, std::string> build_managed_block(circuit::CircuitManager& circuits, std::string_view target,
                                                             std::vector<std::uint8_t> payload,
                                                             const relay::crypto::IdentityKey& identity,
                                                             std::string_view circuit_id) {
    auto prepared = circuit::prepare_routed_block(circuits, target, std::move(payload), network::kRouteBaseDifficulty,
                                                  identity, circuit::CircuitId(circuit_id));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return ManagedBlock{std::move(prepared->packet), std::move(prepared->circuit_id), std::string(target)};
}

rt::Task<std::expected<PreparedManagedPayload, std::string>> prepare_managed_payload(
    std::shared_ptr<network::NetworkManager> manager, circuit::CircuitId circuit_id,
    std::shared_ptr<const relay::crypto::IdentityKey> identity, ManagedBlock& block, bool refresh) {
    const std::string key = identity->text();
    auto first_hop = network::first_hop_connection(*manager, circuit_id, key);
    if (!first_hop) co_return std::unexpected(std::string(circuit::to_string(first_hop.error())));
    auto wire_size = relay::api::routed_block_wire_size(block.block, kManagedEnvelopeTtlSeconds);
    if (!wire_size) co_return std::unexpected(std::move(wire_size.error()));
    const std::uint64_t reserved = std::min(*wire_size, kManagedPayloadLimit);

    const auto& view = first_hop->view;
    if (!view.channel || !view.channel->upload_pacing)
        co_return std::unexpected(std::string(to_string(ManagedSendError::PermitFromOtherIdentity)));
    const relay::transport::EmissionGate gate = view.channel->upload_pacing->emission_gate();
    auto& metrics = relay::metrics::relay_metrics();
    auto reservation = co_await await_upload_pacing(gate, reserved, std::nullopt, metrics);
    if (!reservation) co_return std::unexpected(reservation.error().message());
    ManagedPayloadPermit permit(gate, std::nullopt, reserved, std::move(*reservation), metrics);

    if (refresh) {
        auto rebuilt = build_managed_block(*manager->circuits, block.target, block.block.data, *identity, circuit_id);
        if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
        if (rebuilt->circuit_id != block.circuit_id)
            co_return std::unexpected(std::string("routed block changed circuits while refreshing its timestamp"));
        block = std::move(*rebuilt);
    }

    rt::Clock& clock = *manager->clock;
    const rt::Instant started = clock.now();
    const relay::pow::Difficulty difficulty = block.block.difficulty;
    auto mined = co_await relay::wire::mine_proof_of_work(block.block);
    if (!mined) co_return std::unexpected(relay::pow::message(mined.error()));
    const std::chrono::duration<double> elapsed = clock.now() - started;
    if (auto solve = relay::pow::duration_from_seconds(elapsed.count()))
        relay::pow::record_pow_solve_time(manager->circuits->pow_rate_estimator, difficulty, *solve);
    const std::uint64_t nonce = mined->nonce;
    co_return PreparedManagedPayload{
        .proof = relay::api::MinedBlock{.block = std::move(*mined), .nonce = nonce, .difficulty = difficulty},
        .permit = std::move(permit),
    };
}

rt::Task<bool> send_managed_payload(std::shared_ptr<network::NetworkManager> manager, circuit::CircuitId circuit_id,
                                    const ManagedBlock& block,
                                    std::shared_ptr<const relay::crypto::IdentityKey> identity,
                                    PreparedManagedPayload prepared) {
    network::NetworkManager& net = *manager;
    const auto path = circuit::circuit_route(*net.circuits, circuit_id);
    if (!path) {
        network::post_network_event(net, "SEND FAIL: circuit no longer exists");
        co_return false;
    }
    if (path->size() < 2) {
        network::post_network_event(net, fmt::format("SEND FAIL: circuit path too short ({})", path->size()));
        co_return false;
    }
    if (block.block.route.empty()) {
        network::post_network_event(net, "SEND FAIL: circuit block has no route");
        co_return false;
    }
    const std::string relay = (*path)[1].identity;
    auto first_hop = network::first_hop_connection(net, circuit_id, identity->text());
    if (!first_hop) {
        if (const std::uint64_t removed = retire_first_hop(net, relay); removed > 0) {
            network::post_network_event(
                net, fmt::format("SEND blocked: relay {} unavailable; removed {} dependent circuit(s)",
                                 network::texts::short_text_prefix(relay), removed));
        }
        co_return false;
    }

    relay::wire::Block sent = block.block;
    sent.nonce = prepared.proof.nonce;
    relay::api::EnvelopeOptions options;
    options.ttl = kManagedEnvelopeTtlSeconds;
    const auto envelope = relay::api::build_mined_block_envelope(*identity, sent, prepared.proof, options);
    if (!envelope) {
        network::post_network_event(net,
                                    fmt::format("SEND FAIL: pack error: {}", relay::api::message(envelope.error())));
        co_return false;
    }

    const network::connection::RelayIdentityView view = first_hop->view;
    auto written =
        co_await write_managed_block(*net.clock, view, envelope->bytes(), block.block.timestamp, std::move(prepared));
    if (!written) {
        if (!view.transport || !view.transport->is_alive()) (void)retire_first_hop(net, relay);
        network::post_network_event(net, fmt::format("SEND FAIL: {}", written.error().message()));
        co_return false;
    }
    circuit::touch_circuit(*net.circuits, circuit_id);
    co_return true;
}

}  // namespace korvane::corvat::client
