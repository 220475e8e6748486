// Peer-session control messages ("RLPS" buffers): the steps two clients
// exchange over the relay path to set up an end-to-end peer session. Which
// peer sends which step belongs to the peer-session handling; this module
// writes and strictly reads the buffer.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "relay/session/peer_session_error.hpp"
#include "relay/session/session_authentication.hpp"
#include "wire/buffer_verifier.hpp"

namespace korvane::relay::session {

inline constexpr std::size_t kMaxPeerSessionControlSize = 4096;
inline constexpr std::size_t kMaxPeerSessionEstablishmentSize = 2048;

enum class PeerSessionControlPhase : std::uint8_t { Request = 0, Challenge = 1, Establishment = 2, Confirmation = 3 };

struct PeerSessionRequest {};
struct PeerSessionChallenge {
    Bytes32 challenge{};
};
struct PeerSessionEstablishment {
    std::span<const std::uint8_t> establishment;  // 1 to 2,048 bytes
};
struct PeerSessionConfirmation {
    Bytes32 confirmation{};
};
using PeerSessionControlStep =
    std::variant<PeerSessionRequest, PeerSessionChallenge, PeerSessionEstablishment, PeerSessionConfirmation>;

struct PeerSessionControlMessage {
    Bytes32 request_id{};
    PeerSessionControlStep step;
    korvane::wire::AlignedBytes storage;  // keeps a borrowed establishment alive
};

std::vector<std::uint8_t> encode_peer_session_control(const Bytes32& request_id, const PeerSessionControlStep& step);

// Refuses with the MalformedControl or ControlTooLarge kind of the
// peer-session error.
std::expected<PeerSessionControlMessage, PeerSessionError> read_peer_session_control(
    std::span<const std::uint8_t> buffer);

}  // namespace korvane::relay::session
