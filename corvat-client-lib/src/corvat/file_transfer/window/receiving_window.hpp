// The receiving window of one inbound transfer: answers the offer, tells the
// sender how many chunks it can buffer, puts chunks that arrive out of
// order back in order before the sink writer gets them, acknowledges with
// the next expected chunk and a bitmap of what arrived beyond the first gap,
// and checks the file's digest before the application commits it.
//
// States: 0 offered (waiting for the local decision), 1 receiving,
// 2 verifying, 3 committed (waiting for the application's commit).
#pragma once

#include "corvat/file_transfer/window/window_engine.hpp"

#include <array>

namespace korvane::corvat::file_transfer::window {

// Chunks next .. next + 63 are accepted; the next one itself goes straight on.
inline constexpr std::uint32_t kReorderSlots = 64;
// Chunks handed to the sink writer and not yet written, at most.
inline constexpr std::uint32_t kMaxSinkBacklog = 64;
// Delivered chunks that make an Ack go out at once.
inline constexpr std::uint16_t kAckEveryChunks = 8;
// Growth of the advertised window that is worth an Ack of its own.
inline constexpr std::uint32_t kWindowUpdateChunks = 8;

enum class ReceiverState : std::uint8_t { Offered = 0, Receiving = 1, Verifying = 2, Committed = 3 };

class ReceivingWindow {
public:
    // Answers the offer with OfferReceived and arms the decision deadline.
    static ReceivingWindow new_inbound_transfer(WindowEngine& engine, std::string peer, const TransferId& transfer,
                                                const relay::api::transfer::Offer& offer);

    // The local user accepted the offer into `file`. Only in state 0.
    WindowOutcome accept_inbound_transfer(WindowEngine& engine, platform::io::OwnedFd file);
    // The resend timer fired: the Accept goes again until the first chunk.
    void refresh_receive_window(WindowEngine& engine);
    // The delayed acknowledgement fired.
    void send_receiver_ack(WindowEngine& engine);

    WindowOutcome on_receiver_frame(WindowEngine& engine, const TransferPayload& frame);
    WindowOutcome on_receiver_event(WindowEngine& engine, const SinkEvent& event);
    // The phase deadline passed.
    WindowOutcome on_receiver_deadline(WindowEngine& engine);

    TransferSummary transfer_summary() const;

    const std::string& peer() const { return peer_; }
    const TransferId& transfer() const { return transfer_; }
    ReceiverState state() const { return state_; }
    std::uint32_t chunk_count() const { return chunk_count_; }
    // Chunks handed to the sink in order.
    std::uint32_t next_index() const { return next_; }
    std::uint32_t sink_backlog() const { return backlog_; }
    std::uint32_t advertised_window() const;
    // Whether chunk `index` waits in the reorder ring.
    bool holds(std::uint32_t index) const;

private:
    ReceivingWindow(std::string peer, const TransferId& transfer, const relay::api::transfer::Offer& offer,
                    runtime::Duration resend);

    WindowOutcome on_chunk(WindowEngine& engine, const relay::api::transfer::Chunk& chunk);
    WindowOutcome on_finish(WindowEngine& engine, const relay::api::transfer::Finish& finish);
    WindowOutcome verify_when_complete(WindowEngine& engine);
    void deliver(WindowEngine& engine, std::uint32_t index, std::vector<std::uint8_t> bytes);
    void send_ack(WindowEngine& engine);
    void send_accept(WindowEngine& engine);

    std::string peer_;
    TransferId transfer_{};
    std::string name_;
    std::optional<std::string> media_type_;
    std::uint64_t size_ = 0;
    std::uint32_t chunk_count_ = 0;
    ReceiverState state_ = ReceiverState::Offered;

    std::uint32_t next_ = 0;
    // Slot of chunk i at i modulo kReorderSlots, for next < i < next + 64.
    std::array<std::optional<std::vector<std::uint8_t>>, kReorderSlots> ring_{};
    std::uint32_t backlog_ = 0;
    std::uint16_t unacknowledged_ = 0;
    std::uint32_t last_advertised_ = 0;
    bool delayed_ack_armed_ = false;
    bool first_chunk_seen_ = false;
    std::optional<Digest> finish_digest_;
    runtime::Duration resend_interval_{};
    std::uint64_t bytes_written_ = 0;
};

}  // namespace korvane::corvat::file_transfer::window
