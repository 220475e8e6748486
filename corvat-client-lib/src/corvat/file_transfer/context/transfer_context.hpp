// The transfer context: all the state of one file-transfer engine, owned and
// touched only by the engine task. It holds the live transfers (each with
// its peer and its sending or receiving window), the recorded endings of
// ended transfers, the deadlines, the peer set, the lanes and the workers
// that read and write files, and it is the engine each window talks to.
//
// What the task does with one input is one call here: a frame from a peer
// (`dispatch_transfer_frame`, in frame_dispatch.cpp), a command of the
// application (`apply_transfer_command`, transfer_commands.cpp), the due
// deadlines (`run_due_deadlines`, transfer_deadlines.cpp), a file worker's
// result, a lane's chunk report, a new peer set or receive switch. Before
// each the task calls `begin_step`, which fixes the instant every deadline
// of that step is counted from; after each, `take_changed` says whether the
// application should look at the transfer table again.
#pragma once

#include "corvat/file_transfer/context/deadline_map.hpp"
#include "corvat/file_transfer/context/session_peer.hpp"
#include "corvat/file_transfer/context/transfer_command.hpp"
#include "corvat/file_transfer/context/transfer_ending.hpp"
#include "corvat/file_transfer/context/transfer_observer.hpp"
#include "corvat/file_transfer/context/transfer_rate.hpp"
#include "corvat/file_transfer/context/transfer_table.hpp"
#include "corvat/file_transfer/io/io_result.hpp"
#include "corvat/file_transfer/lanes/transfer_lanes.hpp"
#include "corvat/file_transfer/window/receiving_window.hpp"
#include "corvat/file_transfer/window/sending_window.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_set.hpp"
#include "platform/runtime/watch.hpp"

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>

namespace korvane::corvat::file_transfer::context {

// The peers that may take part in transfers, by identity text.
using TransferPeerSet = std::set<std::string, std::less<>>;

// A peer set with the reason code that transfers of peers it leaves out end
// with.
struct PeerSetUpdate {
    std::shared_ptr<const TransferPeerSet> peers;
    std::uint8_t reason = 0;
};

// Incoming offers waiting for the application's decision, at most.
inline constexpr std::size_t kMaxPendingOffers = 8;
// Incoming transfers of one peer, in any phase, at most.
inline constexpr std::size_t kMaxIncomingPerPeer = 2;

// Reason codes the context chooses itself.
namespace reason {
inline constexpr std::uint8_t kTooManyTransfers = 1;
inline constexpr std::uint8_t kNotAccepting = 4;
inline constexpr std::uint8_t kEngineGone = 8;
}  // namespace reason

// What the engine builds its context from.
struct ContextParts {
    lanes::LaneSend send;
    std::string label;
    window::FileTransferTimings timings;
    std::shared_ptr<FileTransferObserver> observer;
    std::shared_ptr<TransferTable> table;
    runtime::Handle runtime;
    std::shared_ptr<runtime::Clock> clock;
    runtime::mpsc::Sender<lanes::ChunkReport> reports;
    runtime::mpsc::Sender<io::IoResult> io_results;
    PeerSetUpdate peers;
};

class TransferContext final : public window::WindowEngine {
public:
    explicit TransferContext(ContextParts parts);
    TransferContext(const TransferContext&) = delete;
    TransferContext& operator=(const TransferContext&) = delete;
    ~TransferContext() override;

    void begin_step() { step_ = clock_->now(); }
    // Whether a step changed the table since the last call.
    bool take_changed() { return std::exchange(changed_, false); }
    FileTransferObserver& observer() { return *observer_; }
    runtime::Clock& clock() { return *clock_; }

    // A frame a peer's session delivered.
    void dispatch_transfer_frame(const SessionPeer& from, std::span<const std::uint8_t> bytes);
    void apply_transfer_command(TransferCommand command);
    // At engine stop: a command still queued that is not a verdict is
    // dropped; the reservations it held are given back.
    void drop_transfer_command(TransferCommand command, std::uint8_t reason);
    static bool is_verdict(const TransferCommand& command) { return std::holds_alternative<command::Verdict>(command); }
    std::optional<runtime::Instant> next_deadline() const { return deadlines_.earliest(); }
    void run_due_deadlines();
    // A read or write of a file worker.
    void handle_transfer_event(io::IoResult result);
    // A lane wrote (or failed to write) a chunk.
    void note_chunk_sent(const lanes::ChunkReport& report);
    void replace_transfer_peers(PeerSetUpdate update);
    void set_receive_enabled(bool enabled) { receive_enabled_ = enabled; }

    // The stop sequence's parts: every live transfer ends with one Stop
    // carrying `reason`; then every lane is closed and awaited.
    void end_every_transfer(std::uint8_t reason);
    void stop_lanes() { lanes_.stop_transfer_lanes(); }
    runtime::Task<void> join_lanes() { return lanes_.join_transfer_lanes(); }

    // For inspections.
    std::size_t live_transfers() const { return transfers_.size(); }
    std::size_t pending_offers() const { return pending_offers_; }

    // The engine as the windows see it.
    runtime::Instant now() const override { return step_; }
    const window::FileTransferTimings& timings() const override { return timings_; }
    void arm_timer(const TransferId& transfer, window::TimerKind kind, runtime::Instant at) override;
    void cancel_timer(const TransferId& transfer, window::TimerKind kind) override;
    void send_control(const std::string& peer, const TransferId& transfer,
                      const window::TransferPayload& frame) override;
    bool send_chunk(const std::string& peer, const TransferId& transfer, std::uint32_t index,
                    std::span<const std::uint8_t> data) override;
    void start_source(const TransferId& transfer) override;
    void allow_source_reads(const TransferId& transfer, std::uint32_t end) override;
    void stop_source(const TransferId& transfer) override;
    void start_sink(const TransferId& transfer, platform::io::OwnedFd file) override;
    void write_to_sink(const TransferId& transfer, std::uint32_t index, std::vector<std::uint8_t> bytes) override;
    void finish_sink(const TransferId& transfer) override;
    std::optional<std::uint64_t> upload_rate() const override;

private:
    struct OutgoingTransfer {
        window::SendingWindow window;
        // Until the peer accepts and the source reader takes it.
        platform::io::OwnedFd file;
        // The end of the chunks the source reader may read; dropping it
        // stops the reader.
        std::optional<runtime::watch::Sender<std::uint32_t>> allowance;
    };
    struct IncomingTransfer {
        window::ReceivingWindow window;
        // Taken when reception starts: the transfer then counts among the
        // accepted ones instead of the pending offers.
        bool holds_accepted_place = false;
        bool pending_place_given_back = false;
        std::optional<runtime::mpsc::Sender<io::SinkItem>> sink;
        // Items for the sink writer beyond its channel's room.
        std::deque<io::SinkItem> sink_waiting;
    };
    struct LiveTransfer {
        std::string peer;
        std::variant<OutgoingTransfer, IncomingTransfer> side;
        TransferRate rate;
    };
    // What an ended transfer still answers late frames with.
    struct StoredEnding {
        std::string peer;
        std::optional<window::TerminalFrame> frame;
        std::uint8_t frame_code = 0;
        std::uint8_t repetitions = 0;
        std::optional<runtime::Duration> interval;
    };

    LiveTransfer* find_live(const TransferId& transfer);
    OutgoingTransfer* find_outgoing(const TransferId& transfer);
    IncomingTransfer* find_incoming(const TransferId& transfer);
    bool in_peer_set(const std::string& peer) const;
    runtime::Duration repeat_interval(const LiveTransfer& transfer) const;

    // Frames to a peer's lane.
    void send_transfer_control(const std::string& peer, const TransferId& transfer,
                               const window::TransferPayload& frame, lanes::FrameClass frame_class);
    bool send_transfer_chunk(const std::string& peer, const TransferId& transfer, std::uint32_t index,
                             std::span<const std::uint8_t> data);
    void flush_sink(IncomingTransfer& incoming);

    // frame_dispatch.cpp
    void apply_peer_frame(const TransferId& transfer, LiveTransfer& live, const window::TransferPayload& frame);
    void accept_transfer_offer(const std::string& peer, const TransferId& transfer,
                               const relay::api::transfer::Offer& offer);
    void refuse_unsolicited(const std::string& peer, const TransferId& transfer, std::uint8_t code);

    // transfer_commands.cpp
    void apply_offer(command::Offer offer);
    void apply_accept(command::Accept accept);
    void apply_refuse(const command::Refuse& refuse);
    void apply_stop(const command::Stop& stop);
    void apply_verdict(const command::Verdict& verdict);

    // transfer_deadlines.cpp
    void run_deadline(const DeadlineKey& key);
    void repeat_final_frame(const TransferId& transfer);
    void publish_progress();

    // What the steps of a window end in.
    void apply_transfer_outcome(const TransferId& transfer, const window::WindowOutcome& outcome);
    void publish_transfer(const TransferId& transfer);
    TransferEntry build_entry(const LiveTransfer& transfer) const;
    window::WindowOutcome start_reception(const TransferId& transfer, IncomingTransfer& incoming,
                                          platform::io::OwnedFd file);
    void end_transfer(const TransferId& transfer, const TransferEnding& ending);
    void record_transfer_ending(const TransferId& transfer, const std::string& peer, const TransferEnding& ending);
    void forget_transfer(const TransferId& transfer, const std::string& peer);

    std::string label_;
    window::FileTransferTimings timings_;
    std::shared_ptr<FileTransferObserver> observer_;
    std::shared_ptr<TransferTable> table_;
    runtime::Handle runtime_;
    std::shared_ptr<runtime::Clock> clock_;
    runtime::mpsc::Sender<io::IoResult> io_results_;
    runtime::Instant step_;
    bool changed_ = false;

    PeerSetUpdate peers_;
    bool receive_enabled_ = true;

    std::map<TransferId, LiveTransfer> transfers_;
    std::map<TransferId, StoredEnding> endings_;
    DeadlineMap deadlines_;
    std::set<TransferId> progress_;
    std::map<std::string, std::size_t, std::less<>> incoming_by_peer_;
    std::size_t pending_offers_ = 0;

    flatbuffers::FlatBufferBuilder builder_;
    lanes::TransferLanes lanes_;
    // Source readers and sink writers.
    runtime::TaskSet<void> workers_;
};

}  // namespace korvane::corvat::file_transfer::context
