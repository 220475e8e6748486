// Test fixture for the receive path: the session circuit of
// session_circuit.hpp seen from the peer, whose receiving context holds its
// peer-session manager, download pacing on the circuit's manual clock and a
// wall clock the test may pin. Packets arrive either as the relay forwarded
// the owner's sealed envelope, or as an envelope the owner's end of the
// session proves for any block the test builds (to reach the checks the
// relay would not let through). Header only.
#pragma once

#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvat/client/session/receive/authenticated_delivery.hpp"
#include "corvat/client/session/receive/session_receive.hpp"
#include "corvat/client/session/session_packet_seal.hpp"
#include "relay/access_control/access_control.hpp"
#include "relay/session/session_envelope.hpp"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/routed_block.hpp"
#include "support/session_circuit.hpp"

namespace korvane::corvat::test {

namespace rt = platform::runtime;
namespace access_control = relay::access_control;
namespace wire = relay::wire;

// The wall clock of every receiving context made here: the system's,
// unless a test pinned it (its nanoseconds since the UNIX epoch; none for
// a clock that cannot be read). One test at a time.
struct PinnedWall {
    bool pinned = false;
    relay::circuit::WallNanos value;
};
inline PinnedWall& pinned_wall() {
    static PinnedWall wall;
    return wall;
}
inline relay::circuit::WallNanos test_wall_clock() {
    const PinnedWall& wall = pinned_wall();
    return wall.pinned ? wall.value : relay::circuit::wall_clock_now();
}

inline constexpr std::int64_t kSecond = 1'000'000'000;

// Unpins the wall clock when the test ends.
struct WallPin {
    ~WallPin() { pinned_wall() = {}; }
    void at(relay::circuit::WallNanos value) { pinned_wall() = {true, value}; }
};

struct SessionReceiving : SessionCircuit {
    rt::Runtime runtime{rt::Runtime::current_thread()};
    std::shared_ptr<client::DownloadPacing> pacing = client::new_download_pacing(clock);
    client::SessionReceivingContext context;
    access_control::AccessControl access = access_control::default_access_control();
    WallPin wall;

    explicit SessionReceiving(std::uint64_t next_sequence = 0) : SessionCircuit(next_sequence) {
        context.identity = peer_sessions->identity;
        context.identity_text = peer.identity.text();
        context.recipient_stage = {session::RecipientStage::Recipient{peer.identity.text()}};
        context.peer_sessions = peer_sessions;
        auto policy = relay::pow::validate_handshake_difficulty(kCheapest, kCheapest, std::nullopt);
        EXPECT_TRUE(policy);
        context.pow_policy = std::make_shared<const client::IdentityPowPolicy>(policy.value());
        context.download_pacing = pacing;
        context.wall_clock = test_wall_clock;
    }

    // What reached the peer of the owner's sealed `payload`.
    std::vector<std::uint8_t> forwarded(std::vector<std::uint8_t> payload) {
        auto outcome = client::seal_session_packet(request(payload));
        EXPECT_TRUE(outcome.is<client::SealOutcome::Sealed>()) << debug_form(outcome);
        if (!outcome.is<client::SealOutcome::Sealed>()) return {};
        const auto received = deliver(std::get<client::SealOutcome::Sealed>(outcome.kind).envelope.bytes());
        EXPECT_TRUE(received) << (relay.refusals().empty() ? "nothing reached the peer"
                                                           : relay.refusals().back().detail);
        return received.value_or(std::vector<std::uint8_t>{});
    }

    // A final-recipient envelope around `block`, proved to the peer by
    // `from` (the owner's end of a session) with its next number; a made-up
    // hop proof stands in front, as the relay leaves one.
    std::vector<std::uint8_t> proved(const wire::Block& block, session::AuthenticatedSession& from) {
        const auto encoded = wire::encode_block(block).value();
        const auto bytes = encoded.bytes();
        const auto sequence = from.take_counter().value();
        const auto endpoint = session::session_endpoint_proof(from, sequence, crypto::blake3_hash(bytes)).value();
        session::SessionProofFields hop{};
        hop.session_id.fill(0x5A);
        const std::vector<session::SessionProofFields> proofs{hop, endpoint};
        auto envelope =
            session::encode_session_envelope(owner.identity.text(), bytes, proofs, peer.identity.text(), std::nullopt);
        EXPECT_TRUE(envelope) << session::to_string(envelope.error());
        const auto out = envelope.value().bytes();
        return {out.begin(), out.end()};
    }

    // A block by the owner carrying `data` sealed under its session, mined.
    wire::Block owner_block(std::span<const std::uint8_t> plaintext) {
        auto sealed = crypto::seal_with_session_cipher(sending->record().cipher, plaintext).value();
        return mined(wire::Block::create(0, std::vector<std::uint8_t>(32, 0), kCheapest, {{1, 2, 3}}, std::move(sealed),
                                         owner.identity.text()));
    }
    static wire::Block mined(wire::Block block) {
        const std::atomic<bool> cancel{false};
        EXPECT_TRUE(wire::mine_block_proof(block, cancel));
        return block;
    }

    std::expected<client::AuthenticatedSessionPacket, client::SessionReceiveError> receive(
        std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> wire_length = std::nullopt) {
        const auto decoded = session::decode_session_envelope(bytes);
        EXPECT_TRUE(decoded && *decoded) << (decoded ? "not a session envelope" : session::to_string(decoded.error()));
        return client::receive_session_envelope(context, **decoded, access, wire_length.value_or(bytes.size()));
    }

    // The block timestamp of a received envelope.
    static std::int64_t timestamp_of(std::span<const std::uint8_t> bytes) {
        return (**session::decode_session_envelope(bytes)).block.timestamp();
    }

    std::expected<client::DeliveredSessionPacket, client::SessionReceiveError> deliver_now(
        client::AuthenticatedSessionPacket packet) {
        auto done = runtime.block_on(client::deliver_authenticated_packet(std::move(packet)));
        EXPECT_TRUE(done) << done.error();
        if (!done) return std::unexpected(client::SessionReceiveError{client::SessionReceiveError::PayloadMissing{}});
        return std::move(*done);
    }
};

inline std::string text_of(const std::expected<client::AuthenticatedSessionPacket, client::SessionReceiveError>& r) {
    return r ? std::string("accepted") : client::to_string(r.error());
}
inline std::string text_of(const std::expected<client::DeliveredSessionPacket, client::SessionReceiveError>& r) {
    return r ? std::string("delivered") : client::to_string(r.error());
}

}  // namespace korvane::corvat::test
