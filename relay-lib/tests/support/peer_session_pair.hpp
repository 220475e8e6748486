// Two peer-session managers wired back to back for the peer-session tests:
// every control travels as a command-37 envelope signed by its sender and
// addressed to the other end, which checks it, takes the sender's identity
// from that check and hands the control to its manager; a reply goes back
// the same way. `InProcessSender` is one end's control sender: it delivers
// each control (and the reply) before its send completes, records when
// each phase was sent, and can hold or drop phases or run a hook after a
// delivery. Header only.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/test_peers.hpp"
#include "platform/runtime/clock.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/session/authenticated_peer.hpp"
#include "relay/session/session_peer_control.hpp"
#include "relay/transport/peer_authentication/control_sender.hpp"
#include "relay/wire/routed_block.hpp"
#include "testbed/relay_node/channel_answer.hpp"

namespace korvane::relay::test {

inline const pow::Difficulty kCheapProof{.express = true, .n_bits = 1, .hash_len_chars = 32};

// A control as one end received it: the sender the envelope check proved,
// and the control its block carried.
struct CarriedControl {
    session::AuthenticatedPeer sender;
    std::vector<std::uint8_t> control;
};

// `control` in a command-37 envelope signed by `from`, addressed to `to`.
inline std::vector<std::uint8_t> carry_control(const crypto::IdentityKey& from, std::vector<std::uint8_t> control,
                                               std::string_view to) {
    auto envelope = testbed::relay_node::signed_block_envelope(from, std::move(control), kCheapProof,
                                                               protocol::kPeerSessionControlCommand, to);
    EXPECT_TRUE(envelope) << envelope.error();
    return envelope ? std::move(*envelope) : std::vector<std::uint8_t>();
}

inline std::expected<CarriedControl, std::string> open_carried_control(std::span<const std::uint8_t> envelope) {
    auto verified = session::verify_peer_control_envelope(envelope);
    if (!verified) return std::unexpected(session::message(verified.error()));
    auto block = wire::Block::from_bytes(verified->envelope.envelope.data);
    if (!block) return std::unexpected(std::move(block.error()));
    return CarriedControl{verified->sender, std::move(block->data)};
}

inline std::optional<session::PeerSessionControlPhase> phase_of(std::span<const std::uint8_t> control) {
    const auto message = session::read_peer_session_control(control);
    if (!message) return std::nullopt;
    return static_cast<session::PeerSessionControlPhase>(message->step.index());
}

// One end: its identity and its manager.
struct PeerEnd {
    std::shared_ptr<const crypto::IdentityKey> identity;
    std::shared_ptr<circuit::PeerSessionManager> manager;

    PeerEnd(std::uint8_t seed, std::shared_ptr<platform::runtime::Clock> clock)
        : identity(std::make_shared<const crypto::IdentityKey>(crypto::testing::seeded_identity(seed))) {
        auto made = circuit::new_peer_session_manager(identity, std::move(clock));
        EXPECT_TRUE(made);
        if (made) manager = std::move(*made);
    }
    std::string text() const { return identity->text(); }
};

// What handling a carried control at `to` gave: the reply's envelope
// (signed by `to`, addressed to the sender), none, or the error's text.
inline std::expected<std::optional<std::vector<std::uint8_t>>, std::string> deliver(
    const PeerEnd& to, std::span<const std::uint8_t> envelope) {
    auto carried = open_carried_control(envelope);
    if (!carried) return std::unexpected(std::move(carried.error()));
    auto handled = circuit::handle_peer_session_control(*to.manager, carried->sender, carried->control);
    if (!handled) return std::unexpected(session::to_string(handled.error()));
    if (!*handled) return std::nullopt;
    return carry_control(*to.identity, std::move(**handled), carried->sender.text());
}

class InProcessSender final : public transport::PeerControlSender {
public:
    using Phase = session::PeerSessionControlPhase;
    struct Sent {
        Phase phase;
        platform::runtime::Instant at;
    };

    InProcessSender(const PeerEnd& from, const PeerEnd& to, std::shared_ptr<platform::runtime::Clock> clock)
        : from_(from), to_(to), clock_(std::move(clock)) {}

    // Phases sent but never delivered.
    std::function<bool(Phase)> drop = [](Phase) { return false; };
    // Phases kept until `release_held`.
    std::function<bool(Phase)> hold = [](Phase) { return false; };
    // Runs once a control and its reply have been delivered.
    std::function<void(Phase)> after_delivery = [](Phase) {};

    platform::runtime::Task<std::expected<void, session::PeerSessionError>> send_control(
        std::vector<std::uint8_t> control) override {
        const auto phase = phase_of(control);
        EXPECT_TRUE(phase) << "an unreadable control was sent";
        if (!phase) co_return std::expected<void, session::PeerSessionError>{};
        sent_.push_back({*phase, clock_->now()});
        if (drop(*phase)) co_return std::expected<void, session::PeerSessionError>{};
        if (hold(*phase)) {
            held_.push_back(std::move(control));
            co_return std::expected<void, session::PeerSessionError>{};
        }
        carry(std::move(control));
        after_delivery(*phase);
        co_return std::expected<void, session::PeerSessionError>{};
    }

    // Delivers the held controls now; how many.
    std::size_t release_held() {
        auto held = std::exchange(held_, {});
        for (auto& control : held)
            carry(std::move(control));
        return held.size();
    }

    const std::vector<Sent>& sent() const { return sent_; }
    std::size_t sent_of(Phase phase) const {
        std::size_t count = 0;
        for (const Sent& sent : sent_)
            count += sent.phase == phase ? 1 : 0;
        return count;
    }
    // What either end refused, in order.
    const std::vector<std::string>& refusals() const { return refusals_; }

private:
    void carry(std::vector<std::uint8_t> control) {
        auto reply = deliver(to_, carry_control(*from_.identity, std::move(control), to_.text()));
        if (!reply) return refusals_.push_back(reply.error());
        if (!*reply) return;
        if (auto back = deliver(from_, **reply); !back) refusals_.push_back(back.error());
    }

    PeerEnd from_;
    PeerEnd to_;
    std::shared_ptr<platform::runtime::Clock> clock_;
    std::vector<Sent> sent_;
    std::vector<std::vector<std::uint8_t>> held_;
    std::vector<std::string> refusals_;
};

}  // namespace korvane::relay::test
