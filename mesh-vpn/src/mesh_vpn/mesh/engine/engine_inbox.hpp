// What arrives for the VPN identity of a mesh engine, and how it reaches the
// service: the receive handler (`EngineReceiveHandler`) that the relay
// client calls for every message delivered to the identity, the five
// bounded queues it sorts them into by the payload's file identifier, and
// their receiving side (`EngineInbox`), which the service reads.
//
// The handler never waits: every offer is a non-blocking attempt, a full
// queue counts one dropped packet on the status hub and frees the message,
// and the payload is moved from the relay client's buffer into the queue,
// never copied. Each message takes the engine's next receive sequence
// number when the handler is entered, whatever becomes of it, so the
// service reads control and data messages in the order they arrived
// (`recv_engine_message`) with a bounded preference for control messages.
//
// Every inbox entry records whether it came over an authenticated peer
// session (the endpoint record the relay client copied out of the session
// the frame came over); the service refuses control messages and batches
// that did not.
//
// Once the session peer slot is set (by the session-channel take-out), only
// that peer's messages pass the sender check; file-transfer frames are never
// sender-checked. Messages the handler cannot route ("RLHP", which the
// engine does not accept) are dropped and counted.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvat/events/network_event_listener.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"
#include "platform/text/shared_text.hpp"
#include "relay/metrics/phase_timer.hpp"

namespace korvane::mesh_vpn::telemetry {
class StatusHub;
}

namespace korvane::mesh_vpn::mesh {

inline constexpr std::string_view kEngineLogTarget = "mesh_vpn::mesh::engine";

inline constexpr std::size_t kDataQueueCapacity = 256;
inline constexpr std::size_t kControlQueueCapacity = 256;
inline constexpr std::size_t kManagementQueueCapacity = 8;
inline constexpr std::size_t kHomeDirectoryQueueCapacity = 16;
inline constexpr std::size_t kFileTransferQueueCapacity = 128;
// Control messages that may overtake an older data message in a row.
inline constexpr std::uint64_t kControlStreakLimit = 8;

// How the relay client delivered a message, passed on unchanged.
struct DeliveryMetadata {
    // When the message stops being worth handling.
    std::optional<platform::runtime::Instant> deadline;
    // The peer session it came over.
    corvat::events::PreparedPeerSession session;
    // Whether `session` identifies an authenticated peer session (one the
    // relay client took in use for this identity); the service accepts
    // control messages and batches only then.
    bool authenticated = false;
};

// One received message on its way to the service.
struct EngineMessage {
    // The sender's identity text, shared with the session it came over.
    platform::text::SharedText sender;
    std::vector<std::uint8_t> payload;
    DeliveryMetadata delivery;
    // The data queue stage of the sampled receive path; only data messages
    // carry one. Ends as succeeded when `recv_engine_message` hands the
    // message out, as cancelled when the message is released otherwise.
    std::optional<relay::metrics::ReceivePhaseTimer> receive_trace;
    std::uint64_t sequence = 0;
};

// A file-transfer frame: never sender-checked, so only the pair travels.
struct FileTransferFrame {
    platform::text::SharedText sender;
    std::vector<std::uint8_t> payload;
};

// Where the handler sends a payload, by its file identifier (bytes 4 to 7
// of a payload of at least 8 bytes).
enum class InboxRoute : std::uint8_t {
    Refused,        // "RLHP": not accepted here
    FileTransfer,   // "RLFT"
    HomeDirectory,  // "RLHD"
    Management,     // "RLVM"
    Control,        // "RLVC"
    Data,           // any other identifier, or shorter than 8 bytes
};
InboxRoute classify_engine_payload(std::span<const std::uint8_t> payload);

// The once-set identity text of the one peer whose messages pass the sender
// check; unset, every sender passes.
class SessionPeerSlot {
public:
    // False, keeping the first value, when already set.
    bool set(std::string peer);
    std::optional<std::string> get() const;
    // Whether `sender` passes: the slot is unset or holds exactly `sender`.
    bool admits(std::string_view sender) const;

private:
    std::atomic<bool> set_{false};
    mutable std::mutex lock_;
    std::string peer_;
};

// The handler's side of the queues, and what it counts and checks with.
struct EngineQueueSenders {
    platform::runtime::mpsc::Sender<EngineMessage> data;
    platform::runtime::mpsc::Sender<EngineMessage> control;
    platform::runtime::mpsc::Sender<EngineMessage> management;
    platform::runtime::mpsc::Sender<EngineMessage> home_directory;
    platform::runtime::mpsc::Sender<FileTransferFrame> file_transfer;
};

// Queues a Home directory frame ("RLHD") from the session's peer on the
// sharing link's Home frame channel without waiting: true when queued; a
// full channel drops it and counts one dropped packet on `hub`, a channel
// without reader drops it uncounted.
bool route_home_frame(platform::runtime::mpsc::Sender<EngineMessage>& channel, EngineMessage frame,
                      telemetry::StatusHub& hub);

class EngineReceiveHandler final : public corvat::events::IdentityReceiver {
public:
    EngineReceiveHandler(EngineQueueSenders senders, std::shared_ptr<std::atomic<std::uint64_t>> sequence,
                         std::shared_ptr<SessionPeerSlot> session_peer, std::shared_ptr<telemetry::StatusHub> hub);

    // The relay client's entry: `on_engine_message`.
    void on_receive(corvat::events::ReceivedMessage message) override;
    // Routes the message; logs "VPN incoming queue closed" when the VPN
    // control or data queue has no reader any more.
    void on_engine_message(corvat::events::ReceivedMessage message);
    // True when the message was taken care of (queued or dropped), false
    // when the VPN control or data queue has no reader any more.
    bool route_engine_message(corvat::events::ReceivedMessage message);

private:
    template <class T>
    bool offer(platform::runtime::mpsc::Sender<T>& queue, T item, bool closed_result);

    EngineQueueSenders senders_;
    std::shared_ptr<std::atomic<std::uint64_t>> sequence_;
    std::shared_ptr<SessionPeerSlot> session_peer_;
    std::shared_ptr<telemetry::StatusHub> hub_;
};

// The receiving side, moved to the service with the engine. Read by one
// task at a time.
class EngineInbox {
public:
    EngineInbox() = default;
    EngineInbox(EngineInbox&&) noexcept = default;
    EngineInbox& operator=(EngineInbox&&) noexcept = default;

    std::optional<EngineMessage> pending_control;
    std::optional<EngineMessage> pending_data;
    std::uint64_t control_streak = 0;
    std::optional<platform::runtime::mpsc::Receiver<EngineMessage>> control;
    std::optional<platform::runtime::mpsc::Receiver<EngineMessage>> data;
    // Taken by the Home admission step when management is configured.
    std::optional<platform::runtime::mpsc::Receiver<EngineMessage>> management;
    // Taken out, with the two queues below, by `take_session_channels`.
    std::shared_ptr<SessionPeerSlot> session_peer;
    std::optional<platform::runtime::mpsc::Receiver<EngineMessage>> home_directory;
    std::optional<platform::runtime::mpsc::Receiver<FileTransferFrame>> file_transfer;
};

// The five queues (256, 256, 8, 16 and 128 entries), the session peer slot
// and the shared sequence counter, joined as the receive handler and the
// inbox that reads what it queues.
struct EngineInboxParts {
    std::shared_ptr<EngineReceiveHandler> handler;
    EngineInbox inbox;
    std::shared_ptr<SessionPeerSlot> session_peer;
};
EngineInboxParts make_engine_inbox(std::shared_ptr<telemetry::StatusHub> hub);

// The next control or data message in arrival order: a control message may
// overtake an older data message at most 8 times in a row. With
// `include_control` clear only data messages are read and a waiting control
// message stays queued. None once a queue it waits on has ended. A call
// dropped while it waits loses nothing: a message it took is kept pending
// for the next call.
platform::runtime::Task<std::optional<EngineMessage>> recv_engine_message(EngineInbox& inbox, bool include_control);

// The next file-transfer frame; none once that queue has ended or was taken
// out of the inbox.
platform::runtime::Task<std::optional<FileTransferFrame>> recv_file_transfer_frame(EngineInbox& inbox);

// Home sharing's take-out: moves the Home directory and file-transfer
// receivers out of the inbox and, when `peer` is given and the slot is still
// unset, sets the session peer. Only the first take-out gets them; later
// ones get nothing and change nothing.
struct SessionChannels {
    platform::runtime::mpsc::Receiver<EngineMessage> home_directory;
    platform::runtime::mpsc::Receiver<FileTransferFrame> file_transfer;
};
std::optional<SessionChannels> take_session_channels(EngineInbox& inbox, std::optional<std::string> peer);

}  // namespace korvane::mesh_vpn::mesh
