/*
 * Tracks three generations of packet keys and picks one for each incoming packet from its
 * key-phase bit and number. Local and peer updates both end in rotate; a local one leaves the
 * phase end open until on_current_phase_packet records it. The previous keys also act as a lock:
 * while they are held, request_update refuses another local update.
 */
#include "quic/protection/key_phases.hpp"

#include <utility>

namespace korvane::quic {

OneRttKeyPhases::OneRttKeyPhases(PacketKeyPair current, PacketKeyPair next, std::uint64_t initial_phase_size)
    : current_(std::move(current)), next_(std::move(next)), key_phase_size_(initial_phase_size) {}

void OneRttKeyPhases::rotate(PacketKeyPair following, std::optional<PhaseEnd> end, bool peer_initiated) {
    // Read from next_ before the exchange below moves it out. A limit of 8388608 gives a phase of
    // 8378608 packets; a limit at or below the margin gives 0, which makes the next update due at
    // once.
    const std::uint64_t limit = next_.local->packet_confidentiality_limit();
    key_phase_size_ = limit > kRoutineUpdateMargin ? limit - kRoutineUpdateMargin : 0;
    PacketKeyPair old = std::exchange(current_, std::move(next_));
    next_ = std::move(following);
    previous_ = PreviousKeys{std::move(old), end, peer_initiated};
    key_phase_ = !key_phase_;
}

KeyUpdateRequest OneRttKeyPhases::request_update(bool established_and_confirmed,
                                                 const std::function<PacketKeyPair()>& next_keys) {
    if (!established_and_confirmed) {
        return KeyUpdateRequest::IgnoredIllegalState;
    }
    if (previous_) {
        return KeyUpdateRequest::IgnoredRedundant;
    }
    rotate(next_keys(), std::nullopt, false);
    return KeyUpdateRequest::Started;
}

RemoteKeyChoice OneRttKeyPhases::remote_key_for(bool bit, std::uint64_t pn) const {
    if (bit == key_phase_) {
        return RemoteKeyChoice::Current;
    }
    // With a phase end at packet 100, a differing bit on packet 99 means the previous keys and on
    // packet 100 the next ones. While the end is unknown, the packet counts as a late one of the
    // old phase.
    if (!previous_ || (previous_->end && pn >= previous_->end->packet_number)) {
        return RemoteKeyChoice::Next;
    }
    return RemoteKeyChoice::Previous;
}

bool OneRttKeyPhases::peer_update_allowed(std::uint64_t pn, std::optional<std::uint64_t> largest_received) const {
    const bool newer = !largest_received || pn > *largest_received;
    return newer && !(previous_ && previous_->peer_initiated);
}

bool OneRttKeyPhases::on_current_phase_packet(PhaseEnd end) {
    if (!previous_ || previous_->end) {
        return false;
    }
    previous_->end = end;
    return true;
}

void OneRttKeyPhases::on_packet_sent() {
    if (previous_) {
        previous_->peer_initiated = false;
    }
}

}  // namespace korvane::quic
