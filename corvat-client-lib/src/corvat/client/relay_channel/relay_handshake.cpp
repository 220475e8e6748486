#include "corvat/client/relay_channel/relay_handshake.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "quic/driver/stream_handles.hpp"
#include "relay/api/block_envelope.hpp"
#include "relay/api/channel_handshake.hpp"
#include "relay/api/connection_binding.hpp"
#include "relay/crypto/secure_random.hpp"
#include "relay/pow/command_policy.hpp"
#include "relay/pow/producer.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/wire/block_mining.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::client::relay_channel {

namespace {

namespace rt = platform::runtime;
namespace api = relay::api;
namespace pow = relay::pow;
namespace wire = relay::wire;
using Kind = RelayChannelError::Kind;

std::unexpected<RelayChannelError> refuse(Kind kind, std::string text = {}) {
    return std::unexpected(RelayChannelError{kind, std::move(text)});
}

std::string binding_text(api::ChannelBindingError error) {
    return api::message(api::ChannelHandshakeError{
        error == api::ChannelBindingError::Exporter ? api::ChannelHandshakeError::Kind::Exporter
                                                    : api::ChannelHandshakeError::Kind::SessionProtocolNotNegotiated});
}

// The request bytes, mined and signed as command 2 by the view's identity.
rt::Task<std::expected<std::vector<std::uint8_t>, RelayChannelError>> mined_request(
    const network::connection::RelayIdentityView& view, std::vector<std::uint8_t> request, pow::Difficulty difficulty) {
    auto packet = wire::Block::create(0, std::vector<std::uint8_t>(32, 0), difficulty, {}, std::move(request),
                                      view.channel_identity.str());
    auto mining = wire::mine_proof_of_work(std::move(packet));
    auto mined = co_await std::move(mining);
    if (!mined) co_return refuse(Kind::ProofOfWork, pow::message(mined.error()));
    const auto envelope = api::build_block_envelope(
        *view.identity, *mined, api::EnvelopeOptions{.command = relay::protocol::kChannelHandshakeCommand});
    if (!envelope) {
        co_return refuse(Kind::ProofOfWork,
                         pow::message(pow::PowProducerError::packaging(api::message(envelope.error()))));
    }
    const auto bytes = envelope->bytes();
    co_return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The answer checked on the blocking pool once the job gate lets it.
rt::Task<std::expected<VerifiedRelayAnswer, RelayChannelError>> verify_under_job_gate(std::vector<std::uint8_t> answer,
                                                                                      AnswerExpectation expected) {
    rt::Semaphore gate = pow::producer_budget();
    auto acquiring = gate.acquire();
    auto permit = co_await std::move(acquiring);
    if (!permit) co_return refuse(Kind::ProofOfWork, pow::message(pow::PowProducerError::budget_closed()));
    auto job = rt::spawn_blocking(
        [answer = std::move(answer), expected = std::move(expected), permit = std::move(*permit)]() mutable {
            const auto held = std::move(permit);
            return verify_handshake_answer(answer, expected);
        });
    auto joined = co_await job.join();
    if (!joined) co_return refuse(Kind::Verification, joined.error().message());
    co_return std::move(*joined);
}

}  // namespace

std::uint64_t client_max_bytes_per_second(const relay::config::NetworkConfig& config) {
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    const double rate = std::floor(config.scaling.target_bps);
    if (!(rate >= 1)) return 1;  // below 1, or not a number
    // 2^64 is the first double beyond the largest value.
    if (rate >= 18446744073709551616.0) return most;
    return static_cast<std::uint64_t>(rate);
}

std::expected<pow::Difficulty, RelayChannelError> handshake_difficulty(const relay::circuit::CircuitManager& circuits) {
    const auto& policy = circuits.identity_difficulty_policy;
    if (!policy) return refuse(Kind::ProofOfWork, policy.error());
    // The handshake command's requirement for a client: the configured
    // client-handshake difficulty.
    const auto required =
        pow::required_difficulty(*policy, relay::protocol::kHandshakeCommand, pow::HandshakeRole::Client, std::nullopt);
    if (!required) return refuse(Kind::ProofOfWork, pow::message(required.error()));
    const auto combined = pow::harder_difficulty(kMinimumHandshakeDifficulty, *required);
    const pow::Difficulty difficulty = combined ? *combined : *required;
    if (auto valid = pow::validate_difficulty(difficulty); !valid) {
        return refuse(Kind::ProofOfWork, std::string(pow::to_string(valid.error())));
    }
    return difficulty;
}

rt::Task<std::expected<std::vector<std::uint8_t>, RelayChannelError>> exchange_handshake_stream(
    quic::driver::QuicConnectionHandle connection, std::vector<std::uint8_t> request) {
    auto opening = connection.open_bi_stream();
    auto opened = co_await std::move(opening);
    if (!opened) co_return refuse(Kind::Stream, opened.error().to_string());
    auto& [send, receive] = *opened;
    auto writing = send.write_all_stream(request);
    auto written = co_await std::move(writing);
    if (!written) co_return refuse(Kind::Stream, written.error().to_string());
    if (auto finished = send.finish_send_stream(); !finished)
        co_return refuse(Kind::Stream, finished.error().to_string());
    auto reading = receive.read_stream_to_end(relay::protocol::kMaxStreamBytes);
    auto answer = co_await std::move(reading);
    if (!answer) co_return refuse(Kind::Stream, answer.error().to_string());
    co_return std::move(*answer);
}

rt::Task<std::expected<VerifiedRelayAnswer, RelayChannelError>> request_relay_handshake(
    network::connection::RelayIdentityView view) {
    if (!view.transport || !view.transport->is_alive()) co_return refuse(Kind::ConnectionDisappeared);
    auto connection = view.transport->connection();
    if (!connection) co_return refuse(Kind::ConnectionDisappeared);

    const auto binding = api::channel_exporter_binding(*connection);
    if (!binding) co_return refuse(Kind::Binding, binding_text(binding.error()));
    api::ChannelHandshakeRecord record;
    record.identity = view.channel_identity;
    record.exporter_binding = *binding;
    relay::crypto::fill_secure_random(record.challenge);
    record.client_max_bytes_per_second = view.client_max_bytes_per_second;
    record.phase = api::ChannelHandshakePhase::Opening;
    record.role = api::ChannelHandshakeRole::Client;
    auto request = api::encode_channel_handshake(record);
    if (!request) co_return refuse(Kind::Handshake, api::message(request.error()));

    if (!view.circuits || !view.identity) co_return refuse(Kind::TransportUnavailable);
    const auto difficulty = handshake_difficulty(*view.circuits);
    if (!difficulty) co_return std::unexpected(difficulty.error());
    auto mining = mined_request(view, std::move(*request), *difficulty);
    auto packet = co_await std::move(mining);
    if (!packet) co_return std::unexpected(std::move(packet.error()));

    // The answer's time starts once the request is mined.
    rt::Clock& clock = *view.circuits->clock;
    const rt::Instant now = clock.now();
    auto exchange = exchange_handshake_stream(*connection, std::move(*packet));
    std::expected<std::vector<std::uint8_t>, RelayChannelError> answer;
    if (now > rt::Instant::max() - kHandshakeAnswerTimeout) {
        answer = co_await std::move(exchange);
    } else {
        auto bounded = rt::deadline(clock, now + kHandshakeAnswerTimeout, std::move(exchange));
        auto arrived = co_await std::move(bounded);
        if (!arrived) co_return refuse(Kind::ResponseTimedOut);
        answer = std::move(*arrived);
    }
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->empty()) co_return refuse(Kind::ResponseEmpty);

    auto verifying = verify_under_job_gate(
        std::move(*answer), AnswerExpectation{.local_identity = view.channel_identity.str(),
                                              .connection = std::make_shared<api::ConnectionBindingSource>(*connection),
                                              .challenge = record.challenge});
    co_return co_await std::move(verifying);
}

}  // namespace korvane::corvat::client::relay_channel
