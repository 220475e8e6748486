// The application's view of every transfer of one file-transfer engine,
// shared by the engine handle and the engine task behind one mutex: one
// entry per transfer (live, or ended and still shown), the ended transfers
// whose final frame is still being repeated, and the reservations the
// handle's operations make before they queue a command (outgoing transfers,
// in all and per peer, and accepted incoming transfers).
#pragma once

#include "relay/api/transfer_id.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace korvane::corvat::file_transfer::context {

using relay::api::TransferId;

// An entry's state: how an ended transfer ended, or where a live one stands.
namespace state_code {
inline constexpr std::uint8_t kCompleted = 0;
inline constexpr std::uint8_t kRefused = 1;
inline constexpr std::uint8_t kStopped = 2;
// Outgoing: 3 + the sender's phase (offered, offer received, sending, finishing).
inline constexpr std::uint8_t kOutgoingOffered = 3;
inline constexpr std::uint8_t kIncomingOffered = 4;
inline constexpr std::uint8_t kIncomingReceiving = 5;
inline constexpr std::uint8_t kIncomingVerifying = 6;
// Fully received: waiting for the application's verdict.
inline constexpr std::uint8_t kIncomingVerified = 7;
}  // namespace state_code

inline constexpr std::size_t kMaxOutgoingTransfers = 4;
inline constexpr std::size_t kMaxOutgoingPerPeer = 2;
inline constexpr std::size_t kMaxAcceptedTransfers = 4;

struct TransferEntry {
    std::string peer;
    bool incoming = false;
    std::uint8_t state = 0;
    // Beside an ended state: the code it ended with.
    std::uint8_t final_code = 0;
    std::string name;
    std::optional<std::string> media_type;
    std::uint64_t size = 0;
    std::uint64_t bytes_done = 0;
    // Bytes per second, smoothed.
    std::uint64_t rate = 0;
    friend bool operator==(const TransferEntry&, const TransferEntry&) = default;
};

struct TransferTableSnapshot {
    std::map<TransferId, TransferEntry> entries;
    std::set<TransferId> finishing;
};

struct TransferTable {
    std::mutex mutex;
    // Guarded by `mutex`, like everything below.
    std::map<TransferId, TransferEntry> entries;
    std::set<TransferId> finishing;
    std::size_t outgoing = 0;
    std::map<std::string, std::size_t> outgoing_by_peer;
    std::size_t accepted = 0;

    // With `mutex` held: an outgoing transfer gives back its reservation.
    void release_outgoing(const std::string& peer);
    // With `mutex` held: an accepted incoming transfer gives back its place.
    void release_accepted();
    // With `mutex` held.
    std::size_t outgoing_to(const std::string& peer) const;

    TransferTableSnapshot snapshot();
};

}  // namespace korvane::corvat::file_transfer::context
