// The records of the network manager's two route attempt ledgers: the
// acknowledgements it awaits for reliably sent messages (`AckAttempt`, by
// the message's 16-byte receipt token) and the recent route evidence of each
// (local identity, peer) pair of a peer-session exchange (`RouteEvidence`).
// Each names the circuit that carried it and the target on that circuit's
// health record, as the ledger requires.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/hashing/siphash.hpp"
#include "relay/api/chat_block.hpp"
#include "relay/circuit/attempt_ledger.hpp"
#include "relay/circuit/circuit_record.hpp"

namespace korvane::corvat::network {

inline constexpr std::uint64_t kAckAttemptCapacity = 256;
inline constexpr std::chrono::seconds kAckAttemptExpiry{30};
inline constexpr std::uint64_t kRouteEvidenceCapacity = 32;
inline constexpr std::chrono::seconds kRouteEvidenceExpiry{10};

struct AckAttempt {
    relay::circuit::CircuitId circuit_id;
    // The identity expected to acknowledge: the message's target.
    std::string target_key;
    platform::runtime::Instant sent_at{};
    // Only a first attempt's acknowledgement times the round trip.
    bool take_sample = false;
    std::string sender;  // the sending local identity
    std::string message_key;
    platform::runtime::Instant created_at{};  // the pending delivery's creation
    // The pending delivery's attempt this acknowledges.
    std::uint32_t attempt = 0;
    // A first attempt: when its acknowledgement does not come, the delivery
    // waits out its back-off rather than being rerouted at once.
    bool durable = false;
};

using AckAttemptLedger = relay::circuit::RouteAttemptLedger<relay::api::AckToken, AckAttempt>;

// (local identity key, peer identity key).
using IdentityPair = std::pair<std::string, std::string>;

// Each table under a key of its own; the first text's length goes in
// first, so no two pairs hash the same bytes.
class IdentityPairHash {
public:
    IdentityPairHash() = default;
    explicit IdentityPairHash(const platform::hashing::SipKey& key) : hash_(key) {}
    std::size_t operator()(const IdentityPair& pair) const;

private:
    platform::hashing::KeyedHash hash_;
};

struct RouteEvidence {
    relay::circuit::CircuitId circuit_id;
    std::string target_key;  // the peer
    platform::runtime::Instant sent_at{};
    // The pair had no evidence before this one.
    bool take_sample = false;
    std::string identity;  // the local identity
};

using RouteEvidenceLedger = relay::circuit::RouteAttemptLedger<IdentityPair, RouteEvidence, IdentityPairHash>;

}  // namespace korvane::corvat::network
