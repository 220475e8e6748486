// The sending window of one outbound transfer: offers the file, sends its
// chunks under a congestion window (8 chunks at first, 2 to 64), estimates
// the round-trip time (RFC 6298), finds lost chunks by acknowledgements of
// chunks sent after them and by the retransmission timer, repeats them, and
// finishes with the file's BLAKE3 digest.
//
// States: 0 offer sent, 1 offer received by the peer, 2 sending,
// 3 finishing. At most 64 chunks, from the lowest unacknowledged one, are
// held at a time, read ahead or in flight.
#pragma once

#include "corvat/file_transfer/window/window_engine.hpp"

#include <array>
#include <deque>
#include <set>
#include <utility>

namespace korvane::corvat::file_transfer::window {

// Chunks held from the base at most, and the largest congestion window.
inline constexpr std::uint32_t kSendRingChunks = 64;
inline constexpr std::uint32_t kInitialCongestionWindow = 8;
inline constexpr std::uint32_t kMinCongestionWindow = 2;
// A chunk is sent at most this often; the next send fails the transfer.
inline constexpr std::uint8_t kMaxChunkSends = 11;
// Offer or Finish repeats before the transfer fails.
inline constexpr std::uint32_t kMaxControlRepeats = 10;
// Acknowledged chunks sent after an unacknowledged one that make it lost.
inline constexpr std::uint32_t kLossReorderThreshold = 3;

enum class SenderState : std::uint8_t { OfferSent = 0, OfferReceived = 1, Sending = 2, Finishing = 3 };

class SendingWindow {
public:
    // Sends the Offer and arms the resend timer and the phase deadline.
    static SendingWindow new_outbound_transfer(WindowEngine& engine, std::string peer, const TransferId& transfer,
                                               FileDescription file);

    // A frame of this transfer from its peer.
    WindowOutcome on_sender_frame(WindowEngine& engine, const TransferPayload& frame);
    WindowOutcome on_sender_event(WindowEngine& engine, SourceEvent event);
    // The resend timer fired.
    WindowOutcome on_sender_timer(WindowEngine& engine);
    // The phase deadline passed.
    WindowOutcome on_sender_deadline(WindowEngine& engine);
    // The lane wrote chunk `index` at `sent_at`.
    void note_chunk_sent(WindowEngine& engine, std::uint32_t index, runtime::Instant sent_at);

    TransferSummary transfer_summary() const;

    const std::string& peer() const { return peer_; }
    const TransferId& transfer() const { return transfer_; }
    SenderState state() const { return state_; }
    std::uint32_t chunk_count() const { return chunk_count_; }
    std::uint32_t congestion_window() const { return congestion_window_; }
    std::uint32_t peer_window() const { return peer_window_; }
    std::uint32_t in_flight_cap() const { return in_flight_cap_; }
    // Sent, neither acknowledged nor waiting to be repeated.
    std::uint32_t in_flight() const { return in_flight_; }
    // The lowest unacknowledged chunk.
    std::uint32_t base() const { return base_; }
    std::optional<runtime::Duration> smoothed_rtt() const { return smoothed_rtt_; }
    runtime::Duration rtt_variation() const { return rtt_variation_; }
    // Also the interval of the terminal frame's repeats.
    runtime::Duration retransmission_timeout() const { return retransmission_timeout_; }

private:
    struct Slot {
        std::vector<std::uint8_t> bytes;
        std::optional<runtime::Instant> sent;
        // Of the last send: the order the chunks were handed to the lane in.
        std::uint64_t send_number = 0;
        std::uint8_t attempts = 0;
        bool acknowledged = false;
        bool lost = false;
    };

    SendingWindow(std::string peer, const TransferId& transfer, FileDescription file, runtime::Duration rto);

    Slot& slot(std::uint32_t index) { return ring_[index % kSendRingChunks]; }
    WindowOutcome on_accept(WindowEngine& engine, const relay::api::transfer::Accept& accept);
    WindowOutcome on_ack(WindowEngine& engine, const relay::api::transfer::Ack& ack);
    WindowOutcome on_control_timer(WindowEngine& engine);
    WindowOutcome pump(WindowEngine& engine);
    void transmit(WindowEngine& engine, std::uint32_t index);
    void rearm_retransmission(WindowEngine& engine);
    void acknowledge(std::uint32_t index, std::optional<runtime::Instant>& newest_single_send, std::uint32_t& newly);
    void forget_send_instant(std::uint32_t index);
    void update_rtt(runtime::Duration sample);
    std::uint32_t compute_in_flight_cap(const WindowEngine& engine) const;
    void allow_more_reads(WindowEngine& engine);
    void send_offer(WindowEngine& engine);
    void send_finish(WindowEngine& engine);
    runtime::Duration clamp_timeout(const WindowEngine& engine, runtime::Duration timeout) const;
    static WindowOutcome fail(std::uint8_t why);

    std::string peer_;
    TransferId transfer_{};
    FileDescription file_;
    std::uint32_t chunk_count_ = 0;
    SenderState state_ = SenderState::OfferSent;

    // Chunks read by the source and not yet sent, in order.
    std::deque<std::pair<std::uint32_t, std::vector<std::uint8_t>>> read_ahead_;
    std::uint32_t next_source_index_ = 0;
    std::uint32_t source_allowed_end_ = 0;

    // Chunks base_ .. next_new_ - 1, by index modulo the ring size.
    std::array<Slot, kSendRingChunks> ring_{};
    std::uint32_t base_ = 0;
    std::uint32_t next_new_ = 0;
    std::deque<std::uint32_t> lost_;
    std::uint64_t next_send_number_ = 0;
    // In-flight chunks with a send instant, oldest first.
    std::set<std::pair<runtime::Instant, std::uint32_t>> send_order_;
    std::uint32_t in_flight_ = 0;

    std::uint32_t congestion_window_ = kInitialCongestionWindow;
    std::uint32_t peer_window_ = 0;
    std::uint32_t in_flight_cap_ = kSendRingChunks;
    std::uint32_t acknowledged_accumulator_ = 0;
    std::uint32_t recovery_point_ = 0;

    std::optional<runtime::Duration> smoothed_rtt_;
    runtime::Duration rtt_variation_{};
    runtime::Duration retransmission_timeout_{};

    std::uint32_t control_repeats_ = 0;
    std::optional<Digest> digest_;
    std::uint64_t bytes_acknowledged_ = 0;
};

}  // namespace korvane::corvat::file_transfer::window
