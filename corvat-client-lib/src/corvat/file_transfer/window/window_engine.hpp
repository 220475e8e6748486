// What the transfer windows share: the engine's timing settings, the small
// interface through which a window asks its engine for the time, timers,
// frames to the peer and file I/O, the local events of the source reader
// and the sink writer, and the outcome every window call returns.
//
// The windows are plain state machines: they keep no clock, no task and no
// file of their own, so they run under a manual clock without the engine.
#pragma once

#include "platform/io/owned_fd.hpp"
#include "platform/runtime/clock.hpp"
#include "relay/api/file_transfer_frame.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace korvane::corvat::file_transfer::window {

namespace runtime = platform::runtime;
using relay::api::TransferId;
using relay::api::TransferPayload;
using Digest = std::array<std::uint8_t, 32>;

// The ten timing settings the engine is created with; the defaults are the
// Home sharing link's.
struct FileTransferTimings {
    // Sender: phase deadline after sending the offer.
    runtime::Duration offer_acknowledgement = std::chrono::seconds(30);
    // Both sides: phase deadline while the receiver's user decides.
    runtime::Duration decision = std::chrono::seconds(300);
    // Receiver: phase deadline after the digest matched.
    runtime::Duration commit = std::chrono::seconds(30);
    // Both sides: phase deadline while chunks flow.
    runtime::Duration idle = std::chrono::seconds(60);
    // First retransmission timeout of both sides.
    runtime::Duration initial_resend = std::chrono::seconds(2);
    runtime::Duration min_retransmission = std::chrono::seconds(1);
    // Cap of the doubled intervals of both sides.
    runtime::Duration max_retransmission = std::chrono::seconds(20);
    // Receiver: how long one in-order chunk waits for company before its Ack.
    runtime::Duration delayed_ack = std::chrono::milliseconds(40);
    // Engine: how long a finished transfer answers late frames.
    runtime::Duration retention = std::chrono::seconds(120);
    // Engine: coalescing of progress reports.
    runtime::Duration progress_interval = std::chrono::milliseconds(250);
};

// A receiver's phase deadline while it checks the digest; not a setting.
inline constexpr runtime::Duration kVerifyingDeadline = std::chrono::seconds(512);

// The per-transfer timers a window arms; the engine's other kinds (terminal
// frame repeat 3, retention 4, progress 5) are its own.
enum class TimerKind : std::uint8_t { Resend = 0, DelayedAck = 1, PhaseDeadline = 2 };

// Reason codes the windows end transfers with.
namespace reason {
inline constexpr std::uint8_t kRetryLimit = 4;  // retry limit reached or phase deadline passed
inline constexpr std::uint8_t kSource = 5;      // source failed or a chunk came out of order from it
inline constexpr std::uint8_t kSink = 6;        // sink failed or no decision in time
inline constexpr std::uint8_t kDigest = 7;      // content digest mismatch
}  // namespace reason

// How a transfer ended, as its public state shows it.
enum class EndStatus : std::uint8_t { Completed = 0, Refused = 1, Stopped = 2 };

// The frame a failed transfer sends its peer last (the engine's terminal
// frame kinds 0 to 2). A Verdict sent on failure is never committed.
enum class TerminalFrame : std::uint8_t { Refuse = 0, Stop = 1, Verdict = 2 };

namespace outcome {
struct Continue {
    friend bool operator==(const Continue&, const Continue&) = default;
};
// The transfer's bytes moved forward, to `bytes`.
struct Progress {
    std::uint64_t bytes = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
};
// Offer received by the peer, Finish sent, or all chunks in: publish.
struct PhaseDone {
    friend bool operator==(const PhaseDone&, const PhaseDone&) = default;
};
// The receiver's digest check passed; the file waits for its commit.
struct Completed {
    friend bool operator==(const Completed&, const Completed&) = default;
};
// A Refuse, Stop or Verdict from the peer ended the transfer.
struct EndedByPeer {
    EndStatus status = EndStatus::Stopped;
    std::uint8_t reason = 0;
    friend bool operator==(const EndedByPeer&, const EndedByPeer&) = default;
};
// This side ended the transfer and tells the peer with `frame`.
struct Failed {
    EndStatus status = EndStatus::Stopped;
    std::uint8_t reason = 0;
    TerminalFrame frame = TerminalFrame::Stop;
    std::uint8_t frame_reason = 0;
    friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace outcome

using WindowOutcome = std::variant<outcome::Continue, outcome::Progress, outcome::PhaseDone, outcome::Completed,
                                   outcome::EndedByPeer, outcome::Failed>;

// A Refuse or Stop from the peer ends a transfer on either side, in any state.
std::optional<outcome::EndedByPeer> ended_by_refuse_or_stop(const TransferPayload& frame);

// Events of the source reader, in the order it reads.
namespace source_event {
struct ChunkRead {
    std::uint32_t index = 0;
    std::vector<std::uint8_t> bytes;
};
struct Finished {
    Digest digest{};
};
struct Failed {};
}  // namespace source_event
using SourceEvent = std::variant<source_event::ChunkRead, source_event::Finished, source_event::Failed>;

// Events of the sink writer.
namespace sink_event {
// Bytes written so far.
struct Progress {
    std::uint64_t bytes_written = 0;
};
struct Finished {
    Digest digest{};
};
struct Failed {};
}  // namespace sink_event
using SinkEvent = std::variant<sink_event::Progress, sink_event::Finished, sink_event::Failed>;

// A file offered to a peer.
struct FileDescription {
    std::string name;
    std::optional<std::string> media_type;
    std::uint64_t size = 0;
};

// What the application sees of a transfer.
struct TransferSummary {
    std::string name;
    std::optional<std::string> media_type;
    std::uint64_t size = 0;
    std::uint64_t progress_bytes = 0;
    bool incoming = false;
    // 3 + the sender's state, or 4 + the receiver's state.
    std::uint8_t public_state = 0;
};

// The engine as a window sees it. Every call happens on the engine task.
class WindowEngine {
public:
    virtual ~WindowEngine() = default;

    // The engine's instant of the step being handled.
    virtual runtime::Instant now() const = 0;
    virtual const FileTransferTimings& timings() const = 0;

    // Arms the transfer's timer of `kind` at `at`, moving it when armed.
    virtual void arm_timer(const TransferId& transfer, TimerKind kind, runtime::Instant at) = 0;
    virtual void cancel_timer(const TransferId& transfer, TimerKind kind) = 0;

    // Queues a control frame of the transfer for the peer's lane.
    virtual void send_control(const std::string& peer, const TransferId& transfer, const TransferPayload& frame) = 0;
    // Queues a chunk; false when the lane refused it.
    virtual bool send_chunk(const std::string& peer, const TransferId& transfer, std::uint32_t index,
                            std::span<const std::uint8_t> data) = 0;

    // The source reader of an outbound transfer: started when the peer
    // accepts, allowed to read the chunks below `end`, stopped at Finish.
    virtual void start_source(const TransferId& transfer) = 0;
    virtual void allow_source_reads(const TransferId& transfer, std::uint32_t end) = 0;
    virtual void stop_source(const TransferId& transfer) = 0;

    // The sink writer of an inbound transfer: started on the local accept,
    // given the chunks in order, told to finish when all are in.
    virtual void start_sink(const TransferId& transfer, platform::io::OwnedFd file) = 0;
    virtual void write_to_sink(const TransferId& transfer, std::uint32_t index, std::vector<std::uint8_t> bytes) = 0;
    virtual void finish_sink(const TransferId& transfer) = 0;

    // The local identity's effective upload pacing rate in bytes per second;
    // none while its pacing is inactive.
    virtual std::optional<std::uint64_t> upload_rate() const = 0;
};

}  // namespace korvane::corvat::file_transfer::window
