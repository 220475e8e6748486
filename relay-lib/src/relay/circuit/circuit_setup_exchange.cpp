#include "relay/circuit/circuit_setup_exchange.hpp"

#include "platform/diagnostic/debug_form.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/oneshot.hpp"
#include "relay/api/block_envelope.hpp"
#include "relay/circuit/path_label.hpp"
#include "relay/circuit/session_packet.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/secure_random.hpp"
#include "relay/pow/producer.hpp"
#include "relay/pow/rate_estimator.hpp"
#include "relay/session/circuit_verification.hpp"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/wire_envelope.hpp"

#include <chrono>

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::relay::circuit {
namespace {

namespace rt = platform::runtime;
using platform::logging::field;

pow::SolveDuration solve_duration(rt::Duration elapsed) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    if (nanos <= 0) return {};
    const auto whole = static_cast<std::uint64_t>(nanos);
    return {whole / 1'000'000'000, static_cast<std::uint32_t>(whole % 1'000'000'000)};
}

std::string whole_milliseconds(rt::Duration elapsed) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return platform::diag::u128(static_cast<unsigned __int128>(millis < 0 ? 0 : millis));
}

// The round's entry in `pending_setup_responses` for as long as the round
// runs: an answer takes it out, and the round's end withdraws what is left
// of it, leaving alone an entry another round filed under the same
// challenge.
class FiledRound {
public:
    FiledRound(PendingSetupResponses& table, const session::Bytes32& challenge, std::uint64_t round)
        : table_(&table), challenge_(challenge), round_(round) {}
    ~FiledRound() { withdraw_setup_round(*table_, challenge_, round_); }
    FiledRound(const FiledRound&) = delete;
    FiledRound& operator=(const FiledRound&) = delete;

private:
    PendingSetupResponses* table_;
    session::Bytes32 challenge_;
    std::uint64_t round_;
};

}  // namespace

std::vector<std::string> probe_route(std::span<const std::string> path) {
    std::vector<std::string> route(path.begin(), path.end());
    if (path.size() < 2) return route;
    route.reserve(2 * path.size() - 1);
    for (std::size_t i = path.size() - 2; i > 0; --i)
        route.push_back(path[i]);
    route.push_back(path.front());
    return route;
}

rt::Task<std::expected<SetupRoundOutcome, std::string>> send_circuit_setup_batch(
    rt::Duration response_timeout, wire::HopPayloads hop_attachments, std::uint8_t phase, CircuitManager& manager,
    std::string_view circuit_id, SetupSenderContext& sender, const crypto::IdentityKey& identity,
    std::span<const std::string> path, VerificationRegistration& registration) {
    using Failure = std::unexpected<std::string>;
    if (path.empty()) co_return Failure("Missing probe endpoint");
    if (path.size() < 2) co_return Failure("Invalid setup recipient count");
    const std::string& endpoint = path.back();
    const std::string& first_relay = path[1];
    const std::vector<std::string> route = probe_route(path);

    session::Bytes32 challenge{};
    crypto::fill_secure_random(challenge);
    auto request = session::encode_circuit_verification_request(session::kCircuitVerificationRequestKind, challenge,
                                                                circuit_id, endpoint, phase);
    const pow::Difficulty difficulty = sender.assigned_difficulty(first_relay).value_or(pow::smallest_difficulty(true));
    auto packet =
        wire::Block::create(0, std::vector<std::uint8_t>(32, 0), difficulty, {}, std::move(request), identity.text());
    auto routed = encode_circuit_path_envelope(route, std::move(packet), identity, hop_attachments);
    if (!routed) co_return Failure(std::move(routed.error()));

    rt::Clock& clock = *manager.clock;
    const rt::Instant proof_start = clock.now();
    auto mined = co_await wire::mine_proof_of_work(std::move(*routed));
    if (!mined) co_return Failure(pow::message(mined.error()));
    api::EnvelopeOptions options;
    options.command = kCircuitVerificationCommand;
    const auto envelope = api::build_block_envelope(identity, *mined, options);
    if (!envelope) co_return Failure(pow::message(pow::PowProducerError::packaging(api::message(envelope.error()))));
    const rt::Duration proof_time = clock.now() - proof_start;
    pow::record_pow_solve_time(manager.pow_rate_estimator, difficulty, solve_duration(proof_time));

    const auto bytes = envelope->bytes();
    const auto view = wire::read_envelope_view(bytes);
    if (!view) co_return Failure(view.error());
    const crypto::Blake3Digest block_digest = crypto::blake3_hash(view->data);

    auto [waiter, answer] = rt::oneshot::channel<std::vector<SetupResponse>>();
    const std::uint64_t round = next_setup_round();
    PendingSetupResponse entry{endpoint, static_cast<session::CircuitSetupPhase>(phase), block_digest,
                               std::move(waiter), round};
    // A replaced entry is dropped here, which closes its round's wait.
    (void)manager.pending_setup_responses.insert(challenge, std::move(entry));
    const FiledRound filed(manager.pending_setup_responses, challenge, round);
    registration.pending_request = challenge;
    registration.pending_round = round;

    const rt::Instant send_start = clock.now();
    std::vector<std::uint8_t> message(bytes.begin(), bytes.end());
    auto send = sender.send_to_first_hop(first_relay, std::move(message));
    auto sent = co_await std::move(send);
    if (!sent) co_return Failure(std::move(sent.error()));

    const rt::Instant wait_until = clock.now() + response_timeout;
    auto wait = rt::deadline(clock, wait_until, answer.receive());
    auto arrived = co_await std::move(wait);
    if (!arrived) {
        registration.path_failure = true;
        co_return Failure("Circuit setup response timed out on path " + format_circuit_path(path));
    }
    if (!*arrived) co_return Failure("Circuit setup response closed before authentication");
    registration.pending_request.reset();
    SetupRoundOutcome outcome{std::move(**arrived), proof_time, clock.now() - send_start, block_digest};
    KLOG_DEBUG(kSessionVerificationLogTarget, "circuit setup phase completed", field("circuit_id", circuit_id),
               field("phase", static_cast<unsigned>(phase)), field("path", format_circuit_path(path)),
               field("proof_ms", whole_milliseconds(outcome.proof_time)),
               field("round_trip_ms", whole_milliseconds(outcome.round_trip_time)));
    co_return outcome;
}

}  // namespace korvane::relay::circuit
