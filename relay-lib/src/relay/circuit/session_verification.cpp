#include "relay/circuit/session_verification.hpp"

#include "platform/diagnostic/debug_form.hpp"
#include "platform/logging/logger.hpp"
#include "relay/circuit/circuit_failures.hpp"
#include "relay/circuit/circuit_session_set.hpp"
#include "relay/circuit/circuit_sessions.hpp"
#include "relay/circuit/circuit_setup_exchange.hpp"
#include "relay/circuit/circuit_store.hpp"
#include "relay/circuit/verification_registration.hpp"
#include "relay/circuit/verification_store.hpp"
#include "relay/crypto/secure_random.hpp"
#include "relay/session/circuit_verification.hpp"
#include "relay/session/session_authentication.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace korvane::relay::circuit {
namespace {

namespace rt = platform::runtime;
using platform::logging::field;
using Failure = std::unexpected<std::string>;

constexpr std::uint8_t kOfferPhase = 1;
constexpr std::uint8_t kFinishPhase = 2;

unsigned __int128 whole_microseconds(rt::Duration elapsed) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    return static_cast<unsigned __int128>(micros < 0 ? 0 : micros);
}

std::string microseconds_text(rt::Duration elapsed) {
    return platform::diag::u128(whole_microseconds(elapsed));
}

// What a hop's session may still ask for once `elapsed` has passed since the
// offer round began: the cap, less that time, less one more set-up time-out.
std::expected<session::SessionLifetime, std::string> remaining_session_lifetime(rt::Duration elapsed,
                                                                                rt::Duration setup_timeout) {
    const rt::Duration cap = kHopSessionLifetimeCap;
    const Failure exceeded("Circuit setup exceeded session lifetime");
    if (elapsed > cap) return exceeded;
    const rt::Duration remainder = cap - elapsed;
    if (remainder < setup_timeout) return exceeded;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(remainder - setup_timeout).count();
    if (nanos <= 0) return exceeded;
    const auto whole = static_cast<std::uint64_t>(nanos);
    return session::SessionLifetime{whole / 1'000'000'000, static_cast<std::uint32_t>(whole % 1'000'000'000)};
}

// The first reply that answers `challenge`.
const SetupResponse* reply_for(const std::vector<SetupResponse>& responses, const session::Bytes32& challenge) {
    const auto found = std::ranges::find(responses, challenge, &SetupResponse::request_id);
    return found == responses.end() ? nullptr : &*found;
}

// Stores the verified set in place of the circuit's earlier one, under
// `insertion_lock`, so that no registration or reservation interleaves.
std::expected<void, std::string> activate_session_set(CircuitManager& manager, const CircuitVerificationJob& job,
                                                      std::uint64_t revision, std::vector<dht::NodeRecord> path,
                                                      std::vector<std::shared_ptr<HopSession>> sessions,
                                                      rt::Duration round_trip) {
    const std::lock_guard insertion(manager.insertion_lock);
    const auto current = circuit_revision(manager, job.circuit_id);
    if (!current || *current != revision) return Failure("Circuit changed during activation");
    auto set = std::make_shared<CircuitSessionSet>();
    set->circuit_id = job.circuit_id;
    set->path = std::move(path);
    set->sessions = std::move(sessions);
    set->revision = revision;
    const auto expiry = earliest_session_expiry(*set);
    if (!expiry) return Failure("Active circuit session set is empty");
    // From here until the new set is stored the circuit has none.
    invalidate_circuit_session(manager, job.circuit_id);
    {
        const std::lock_guard deadlines(manager.session_deadlines.lock);
        manager.session_deadlines.by_expiry[*expiry].insert(job.circuit_id);
    }
    (void)manager.circuit_sessions.insert(job.circuit_id, std::move(set));
    if (!store_verified_circuit(manager, job.circuit_id, job.owner_identity, revision,
                                whole_microseconds(round_trip))) {
        invalidate_circuit_session(manager, job.circuit_id);
        return Failure("Circuit disappeared during activation");
    }
    return {};
}

rt::Task<VerificationOutcome> verify_circuit(CircuitManager& manager, const CircuitVerificationJob& job,
                                             VerificationRegistration& registration) {
    const CircuitId& id = job.circuit_id;
    const auto revision = circuit_revision(manager, id);
    if (!revision) co_return Failure("Circuit revision is unavailable");
    auto path = circuit_route(manager, id);
    if (!path) co_return Failure("Circuit disappeared before setup");
    std::optional<std::uint32_t> slot;
    manager.circuits.visit(id, [&](const CircuitRecord& record) { slot = record.session_slot; });
    if (!slot) co_return Failure("Circuit disappeared before slot selection");
    if (path->size() < kMinSetupPath || path->size() > kMaxSetupPath) {
        co_return Failure("Invalid setup recipient count");
    }
    if (path->front().identity != job.owner_identity || job.local_key->text() != job.owner_identity) {
        co_return Failure("Circuit setup owner does not match local identity");
    }
    const std::size_t hops = path->size() - 1;
    std::vector<std::string> identities;
    identities.reserve(path->size());
    for (const dht::NodeRecord& node : *path)
        identities.push_back(node.identity);

    std::vector<session::Bytes32> challenges(hops);
    for (auto& challenge : challenges)
        crypto::fill_secure_random(challenge);
    std::vector<session::SessionBindingParameters> contexts;
    contexts.reserve(hops);
    for (std::size_t hop = 0; hop < hops; ++hop) {
        auto context = session::hop_session_context(identities, id, *revision, hop, *slot);
        if (!context) co_return Failure(std::move(context.error()));
        contexts.push_back(*context);
    }

    std::vector<std::optional<std::vector<std::uint8_t>>> requests;
    requests.reserve(hops);
    for (std::size_t hop = 0; hop < hops; ++hop) {
        requests.emplace_back(session::build_hop_setup_request(session::kHopChallengeRequest, challenges[hop],
                                                               contexts[hop], std::nullopt, *slot));
    }
    rt::Clock& clock = *manager.clock;
    const rt::Instant offer_start = clock.now();
    auto offer = co_await send_circuit_setup_batch(job.response_timeout, requests, kOfferPhase, manager, id,
                                                   *job.sender, *job.local_key, identities, registration);
    if (!offer) co_return Failure(std::move(offer.error()));
    if (offer->responses.size() != hops) {
        registration.path_failure = true;
        co_return Failure("Circuit challenge set is incomplete");
    }

    const rt::Duration setup_timeout = circuit_setup_timeout(manager);
    std::vector<session::InitiatedSession> pending;
    pending.reserve(hops);
    for (std::size_t hop = 0; hop < hops; ++hop) {
        const SetupResponse* reply = reply_for(offer->responses, challenges[hop]);
        if (reply == nullptr) co_return Failure("Circuit challenge is missing");
        const auto hop_key = crypto::parse_identity_public_key(identities[hop + 1]);
        if (!hop_key) co_return Failure(hop_key.error().message());
        auto token = session::open_hop_challenge(reply->response, *job.local_key, *hop_key, challenges[hop],
                                                 contexts[hop], offer->block_digest);
        if (!token) co_return Failure(std::move(token.error()));
        const auto lifetime = remaining_session_lifetime(clock.now() - offer_start, setup_timeout);
        if (!lifetime) co_return Failure(lifetime.error());
        auto initiated = session::build_session_establishment(*job.local_key, *hop_key, contexts[hop], *token,
                                                              *lifetime, clock.now());
        if (!initiated) co_return Failure(initiated.error().message());
        pending.push_back(std::move(*initiated));
    }
    if (const auto now_revision = circuit_revision(manager, id); !now_revision || *now_revision != *revision) {
        co_return Failure("Circuit changed during challenge exchange");
    }

    requests.clear();
    for (std::size_t hop = 0; hop < hops; ++hop) {
        requests.emplace_back(session::build_hop_setup_request(session::kHopSessionEstablishment, challenges[hop],
                                                               contexts[hop], pending[hop].certificate, *slot));
    }
    auto finish = co_await send_circuit_setup_batch(job.response_timeout, requests, kFinishPhase, manager, id,
                                                    *job.sender, *job.local_key, identities, registration);
    if (!finish) co_return Failure(std::move(finish.error()));
    if (finish->responses.size() != hops) {
        registration.path_failure = true;
        co_return Failure("Circuit activation set is incomplete");
    }
    std::vector<std::shared_ptr<HopSession>> sessions;
    sessions.reserve(hops);
    for (std::size_t hop = 0; hop < hops; ++hop) {
        const SetupResponse* receipt = reply_for(finish->responses, challenges[hop]);
        if (receipt == nullptr) co_return Failure("Circuit activation receipt is missing");
        const auto token = session::parse_session_setup_token(receipt->response);
        if (!token) co_return Failure(token.error());
        auto established = session::verify_session_confirmation_tag(std::move(pending[hop]), *token, clock.now());
        if (!established) co_return Failure(established.error().message());
        sessions.push_back(std::make_shared<HopSession>(std::move(*established)));
    }

    if (auto activated = activate_session_set(manager, job, *revision, std::move(*path), std::move(sessions),
                                              finish->round_trip_time);
        !activated) {
        co_return Failure(std::move(activated.error()));
    }
    co_return VerificationTimings{offer->proof_time, offer->round_trip_time, finish->proof_time,
                                  finish->round_trip_time};
}

}  // namespace

rt::Task<VerificationOutcome> run_session_verification(std::shared_ptr<CircuitManager> manager,
                                                       CircuitVerificationJob job) {
    CircuitManager& pool = *manager;
    const rt::Instant start = pool.clock->now();
    VerificationRegistration registration(pool, job.circuit_id);
    VerificationOutcome outcome = co_await verify_circuit(pool, job, registration);
    const bool path_failure = registration.path_failure;
    registration.release();

    if (outcome) {
        KLOG_DEBUG(kSessionVerificationLogTarget, "circuit verification completed", field("circuit_id", job.circuit_id),
                   field("is_reverify", job.is_reverify),
                   field("offer_proof_us", microseconds_text(outcome->offer_proof)),
                   field("offer_round_trip_us", microseconds_text(outcome->offer_round_trip)),
                   field("finish_proof_us", microseconds_text(outcome->finish_proof)),
                   field("finish_round_trip_us", microseconds_text(outcome->finish_round_trip)),
                   field("total_us", microseconds_text(pool.clock->now() - start)));
        co_return outcome;
    }
    KLOG_WARN(kSessionVerificationLogTarget, "Circuit session establishment failed",
              field("circuit_id", job.circuit_id), field("is_reverify", job.is_reverify),
              field("path_failure", path_failure), field("error", outcome.error()));
    if (path_failure) {
        record_verification_path_failure(pool, job.circuit_id, start);
    } else {
        record_verification_failure(pool, job.circuit_id);
    }
    co_return outcome;
}

}  // namespace korvane::relay::circuit
