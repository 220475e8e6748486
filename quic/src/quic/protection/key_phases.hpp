// Which 1-RTT packet keys a connection uses when: the current phase, the
// next one (prepared in advance so a peer's update can be opened at once)
// and the previous one (kept until the key-discard timer so reordered
// packets of the old phase still open). Header-protection keys do not
// change across phases and are not held here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "quic/protection/packet_key.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic {

// A phase ends this many packets before its key's confidentiality limit.
inline constexpr std::uint64_t kRoutineUpdateMargin = 10'000;

using PacketKeyPair = KeyPair<std::unique_ptr<PacketKey>>;

// The first packet the peer protected with the newer keys.
struct PhaseEnd {
    std::uint64_t packet_number = 0;
    Instant time;
};

struct PreviousKeys {
    PacketKeyPair keys;
    std::optional<PhaseEnd> end;
    // The peer started the update and has not yet seen a packet from us
    // under it; a further update by the peer is then an error.
    bool peer_initiated = false;
};

enum class RemoteKeyChoice : std::uint8_t { Current, Next, Previous };

enum class KeyUpdateRequest : std::uint8_t {
    Started,
    IgnoredRedundant,     // previous keys still held
    IgnoredIllegalState,  // not established or not yet confirmed
};

class OneRttKeyPhases {
public:
    // `initial_phase_size` is the first phase's length in packets: drawn
    // from 10 to 999 so the first update comes early.
    OneRttKeyPhases(PacketKeyPair current, PacketKeyPair next, std::uint64_t initial_phase_size);

    bool key_phase() const { return key_phase_; }
    std::uint64_t key_phase_size() const { return key_phase_size_; }
    const PacketKeyPair& current() const { return current_; }
    const PacketKeyPair& next() const { return next_; }
    const std::optional<PreviousKeys>& previous() const { return previous_; }

    // One key update: next becomes current, `following` (from the TLS
    // session) becomes next, current becomes previous.
    void rotate(PacketKeyPair following, std::optional<PhaseEnd> end, bool peer_initiated);

    // A local update, allowed only once the handshake is confirmed (keys may
    // not change before the peer can follow) and the previous keys are gone.
    // `next_keys` (the TLS session's next phase) is asked only when allowed.
    KeyUpdateRequest request_update(bool established_and_confirmed, const std::function<PacketKeyPair()>& next_keys);

    // Whether the routine update is due after `sent_with_keys` packets.
    bool routine_update_due(std::uint64_t sent_with_keys) const { return sent_with_keys >= key_phase_size_; }

    // Which keys open a short packet with key-phase bit `bit` and (expanded)
    // number `pn`.
    RemoteKeyChoice remote_key_for(bool bit, std::uint64_t pn) const;
    // Whether a packet opened with the next keys may start a peer update.
    bool peer_update_allowed(std::uint64_t pn, std::optional<std::uint64_t> largest_received) const;

    // The first packet of the current phase from the peer after a local
    // update; true when it set the phase end (arm the key-discard timer).
    bool on_current_phase_packet(PhaseEnd end);
    // We sent a packet: the peer has now seen our answer to its update.
    void on_packet_sent();
    // The key-discard timer fired.
    void discard_previous() { previous_.reset(); }

private:
    PacketKeyPair current_;
    PacketKeyPair next_;
    std::optional<PreviousKeys> previous_;
    bool key_phase_ = false;
    std::uint64_t key_phase_size_;
};

}  // namespace korvane::quic
