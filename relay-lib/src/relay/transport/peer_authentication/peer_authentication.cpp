#include "relay/transport/peer_authentication/peer_authentication.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "platform/logging/logger.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/select.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/transport/peer_authentication/flight_exchange.hpp"
#include "relay/transport/peer_authentication/session_setup.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::relay::transport {

namespace {

namespace rt = platform::runtime;
using session::FlightOutcome;
using session::PeerSessionError;
using OutcomeWatch = rt::watch::Receiver<std::optional<FlightOutcome>>;

constexpr std::size_t kIdentityTextLength = 43;

FlightOutcome failed(PeerSessionError::Kind kind) {
    return std::unexpected(PeerSessionError{std::move(kind)});
}

// A set-up already running towards the peer, to wait on.
struct JoinedSetup {
    std::shared_ptr<session::AuthenticationFlight> flight;
};
// A set-up this task registered and runs; the watch was taken before anyone
// else could publish on the slot.
struct OwnedSetup {
    SessionSetupGuard guard;
    OutcomeWatch watch;
};
using Registration = std::variant<FlightOutcome, JoinedSetup, OwnedSetup>;

// Drops the sessions whose indexed expiry has come, and the peer's session
// when it is no longer usable; with `state.lock` held.
void prune_sessions(circuit::PeerSessionManager& manager, const std::string& peer, session::SessionInstant now) {
    auto& expiries = manager.state.session_expiries;
    while (!expiries.empty() && expiries.begin()->first <= now) {
        auto due = expiries.extract(expiries.begin());
        const auto& [expiry, expired_peer] = due.value();
        manager.sessions.remove_if(expired_peer, [&](const std::shared_ptr<session::AuthenticatedSession>& current) {
            return current->expiry() == expiry;
        });
    }
    if (const auto spent = manager.sessions.remove_if(
            peer,
            [&](const std::shared_ptr<session::AuthenticatedSession>& current) { return !current->usable_at(now); })) {
        expiries.erase({(*spent)->expiry(), peer});
    }
}

// Under the manager's lock: the peer's usable session, the set-up to join,
// or a new set-up registered for this task.
Registration join_or_register(const std::shared_ptr<circuit::PeerSessionManager>& manager, const std::string& peer) {
    const std::lock_guard lock(manager->state.lock);
    const session::SessionInstant now = manager->clock->now();
    prune_sessions(*manager, peer, now);
    if (auto usable = circuit::usable_peer_session(*manager, peer)) return FlightOutcome(std::move(usable));

    auto& pending = manager->state.pending_setups;
    if (const auto running = pending.find(peer); running != pending.end()) return JoinedSetup{running->second};
    if (pending.size() >= kMaxPeerSessionSetups) return failed(PeerSessionError::SetupBusy{});
    if (manager->sessions.size() + pending.size() >= kMaxPeerSessionsAndSetups) {
        return failed(PeerSessionError::Capacity{});
    }
    auto flight = session::new_flight_challenge();
    pending.emplace(peer, flight);
    OutcomeWatch watch = flight->outcome.subscribe();
    return OwnedSetup{SessionSetupGuard(manager, peer, std::move(flight)), std::move(watch)};
}

// Waits for the outcome of a set-up another task owns.
rt::Task<FlightOutcome> join_setup(std::shared_ptr<session::AuthenticationFlight> flight) {
    auto permit = flight->permits.try_acquire();
    if (!permit) co_return failed(PeerSessionError::SetupBusy{});
    OutcomeWatch watch = flight->outcome.subscribe();
    for (;;) {
        if (auto published = watch.borrow_and_update()) co_return std::move(*published);
        const auto changed = co_await watch.changed();
        if (!changed) co_return failed(PeerSessionError::Cancelled{});
    }
}

void log_outcome(const std::string& peer, const FlightOutcome& outcome, rt::Duration elapsed) {
    namespace logging = platform::logging;
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (outcome) {
        KLOG_INFO(kPeerAuthenticationTarget, "peer session established", logging::field("peer", peer),
                  logging::field("elapsed_ms", elapsed_ms));
    } else {
        KLOG_WARN(kPeerAuthenticationTarget, "peer session establishment failed", logging::field("peer", peer),
                  logging::field("elapsed_ms", elapsed_ms),
                  logging::field("error", session::to_string(outcome.error())));
    }
}

// Runs the set-up this task registered: its exchange within the time-out,
// raced against the slot's outcome (published by whoever dropped the
// set-up meanwhile), then records and publishes the outcome.
rt::Task<FlightOutcome> own_setup(std::shared_ptr<circuit::PeerSessionManager> manager, OwnedSetup setup,
                                  crypto::ParsedPublicKey peer, std::shared_ptr<PeerControlSender> sender) {
    rt::Clock& clock = *manager->clock;
    const rt::Instant start = clock.now();
    const session::Bytes32 context = circuit::peer_session_context().second;
    auto exchange =
        rt::timeout(clock, kPeerSessionSetupTimeout,
                    handle_peer_authentication_flight(manager, setup.guard.flight(), peer, context, std::move(sender)));
    auto dropped = setup.watch.changed();
    auto raced = co_await rt::select(std::move(exchange), std::move(dropped));

    FlightOutcome outcome = failed(PeerSessionError::Timeout{});
    if (raced.index() == 1) {
        // The set-up was withdrawn under it: nothing to log or record.
        auto published = setup.watch.borrow();
        if (!std::get<1>(raced) || !published) co_return failed(PeerSessionError::Cancelled{});
        outcome = std::move(*published);
    } else if (auto& finished = std::get<0>(raced)) {
        outcome = std::move(*finished);
    }
    const rt::Duration elapsed = clock.now() - start;
    // A session that came too late is dropped, not recorded.
    if (outcome && elapsed >= kPeerSessionSetupTimeout) outcome = failed(PeerSessionError::Timeout{});
    log_outcome(setup.guard.peer(), outcome, elapsed);
    co_return finish_session_setup(std::move(setup.guard), std::move(outcome));
}

}  // namespace

rt::Task<FlightOutcome> authenticate_peer_session(std::shared_ptr<circuit::PeerSessionManager> manager,
                                                  std::string peer, std::shared_ptr<PeerControlSender> sender) {
    if (peer.size() != kIdentityTextLength) co_return failed(PeerSessionError::InvalidPeer{});
    if (auto usable = circuit::usable_peer_session(*manager, peer)) co_return usable;
    if (peer == manager->identity_text) co_return failed(PeerSessionError::SelfPeer{});
    auto key = crypto::parse_identity_public_key(peer);
    if (!key || key->text() != peer) co_return failed(PeerSessionError::InvalidPeer{});

    Registration registration = join_or_register(manager, peer);
    if (auto* settled = std::get_if<FlightOutcome>(&registration)) co_return std::move(*settled);
    if (auto* joined = std::get_if<JoinedSetup>(&registration))
        co_return co_await join_setup(std::move(joined->flight));
    auto& owned = std::get<OwnedSetup>(registration);
    co_return co_await own_setup(std::move(manager), std::move(owned), std::move(*key), std::move(sender));
}

}  // namespace korvane::relay::transport
