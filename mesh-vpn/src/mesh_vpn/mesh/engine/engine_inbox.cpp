#include "mesh_vpn/mesh/engine/engine_inbox.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <variant>

#include "mesh_vpn/telemetry/status_hub.hpp"
#include "mesh_vpn/vpn_messages/home_directory.hpp"
#include "mesh_vpn/vpn_messages/message_bytes.hpp"
#include "mesh_vpn/vpn_messages/vpn_control.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/select.hpp"
#include "relay/metrics/relay_metrics.hpp"
#include "relay/metrics/send_phase.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::mesh {
namespace {

namespace rt = platform::runtime;
namespace metrics = relay::metrics;

constexpr std::string_view kRefusedIdentifier = "RLHP";
constexpr std::string_view kFileTransferIdentifier = "RLFT";
constexpr std::string_view kManagementIdentifier = "RLVM";
// The data queue stage's receive counters: items and bytes.
constexpr std::size_t kEncodedBytesCounter = 2;
constexpr std::size_t kDataQueueItemsCounter = 5;

bool authenticated_endpoint(const corvat::events::PreparedPeerSession& session) {
    return session.registration != nullptr &&
           std::ranges::any_of(session.session_id, [](std::uint8_t b) { return b != 0; });
}

std::uint64_t saturating_increment(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

void finish_trace(EngineMessage& message, metrics::PhaseOutcome outcome) {
    if (message.receive_trace) message.receive_trace->finish(outcome);
}

}  // namespace

InboxRoute classify_engine_payload(std::span<const std::uint8_t> payload) {
    if (payload.size() < vpn_messages::kMinMessageBytes) return InboxRoute::Data;
    const std::string_view id(reinterpret_cast<const char*>(payload.data()) + 4, 4);
    if (id == kRefusedIdentifier) return InboxRoute::Refused;
    if (id == kFileTransferIdentifier) return InboxRoute::FileTransfer;
    if (id == vpn_messages::kHomeDirectoryIdentifier) return InboxRoute::HomeDirectory;
    if (id == kManagementIdentifier) return InboxRoute::Management;
    if (id == vpn_messages::kVpnControlIdentifier) return InboxRoute::Control;
    return InboxRoute::Data;
}

bool SessionPeerSlot::set(std::string peer) {
    std::lock_guard guard(lock_);
    if (set_.load(std::memory_order_relaxed)) return false;
    peer_ = std::move(peer);
    set_.store(true, std::memory_order_release);
    return true;
}

std::optional<std::string> SessionPeerSlot::get() const {
    if (!set_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard guard(lock_);
    return peer_;
}

bool SessionPeerSlot::admits(std::string_view sender) const {
    // Once set the value never changes, so it is read without the lock.
    if (!set_.load(std::memory_order_acquire)) return true;
    return sender == peer_;
}

EngineReceiveHandler::EngineReceiveHandler(EngineQueueSenders senders,
                                           std::shared_ptr<std::atomic<std::uint64_t>> sequence,
                                           std::shared_ptr<SessionPeerSlot> session_peer,
                                           std::shared_ptr<telemetry::StatusHub> hub)
    : senders_(std::move(senders)),
      sequence_(std::move(sequence)),
      session_peer_(std::move(session_peer)),
      hub_(std::move(hub)) {}

void EngineReceiveHandler::on_receive(corvat::events::ReceivedMessage message) {
    on_engine_message(std::move(message));
}

void EngineReceiveHandler::on_engine_message(corvat::events::ReceivedMessage message) {
    if (!route_engine_message(std::move(message))) KLOG_DEBUG(kEngineLogTarget, "VPN incoming queue closed");
}

// A full queue counts a drop; an ended one answers `closed_result`. The
// refused item is released either way.
template <class T>
bool EngineReceiveHandler::offer(rt::mpsc::Sender<T>& queue, T item, bool closed_result) {
    auto sent = queue.try_send(std::move(item));
    if (sent) return true;
    if constexpr (std::is_same_v<T, EngineMessage>) finish_trace(sent.error().value, metrics::PhaseOutcome::failed);
    if (sent.error().kind == rt::TrySendKind::closed) return closed_result;
    telemetry::count_dropped_packet(*hub_);
    return true;
}

bool route_home_frame(rt::mpsc::Sender<EngineMessage>& channel, EngineMessage frame, telemetry::StatusHub& hub) {
    auto sent = channel.try_send(std::move(frame));
    if (sent) return true;
    if (sent.error().kind != rt::TrySendKind::closed) telemetry::count_dropped_packet(hub);
    return false;
}

bool EngineReceiveHandler::route_engine_message(corvat::events::ReceivedMessage message) {
    const std::uint64_t sequence = sequence_->fetch_add(1, std::memory_order_relaxed);
    const InboxRoute route = classify_engine_payload(message.payload);
    if (route == InboxRoute::Refused) {
        telemetry::count_dropped_packet(*hub_);
        return true;
    }
    if (route == InboxRoute::FileTransfer) {
        return offer(senders_.file_transfer,
                     FileTransferFrame{.sender = std::move(message.sender), .payload = std::move(message.payload)},
                     true);
    }
    if (!session_peer_->admits(message.sender)) {
        telemetry::count_dropped_packet(*hub_);
        return true;
    }
    const bool authenticated = authenticated_endpoint(message.session);
    EngineMessage entry{
        .sender = std::move(message.sender),
        .payload = std::move(message.payload),
        .delivery =
            DeliveryMetadata{
                .deadline = message.deadline, .session = std::move(message.session), .authenticated = authenticated},
        .receive_trace = std::nullopt,
        .sequence = sequence,
    };
    switch (route) {
        case InboxRoute::HomeDirectory: route_home_frame(senders_.home_directory, std::move(entry), *hub_); return true;
        case InboxRoute::Management: return offer(senders_.management, std::move(entry), true);
        case InboxRoute::Control: return offer(senders_.control, std::move(entry), false);
        default: break;
    }
    entry.receive_trace = metrics::relay_metrics().begin_receive_phase(
        static_cast<std::uint8_t>(metrics::ReceivePhase::VpnDataQueueResidence));
    if (entry.receive_trace) {
        entry.receive_trace->add(kDataQueueItemsCounter, 1);
        entry.receive_trace->add(kEncodedBytesCounter, entry.payload.size());
    }
    return offer(senders_.data, std::move(entry), false);
}

EngineInboxParts make_engine_inbox(std::shared_ptr<telemetry::StatusHub> hub) {
    auto [data_tx, data_rx] = rt::mpsc::channel<EngineMessage>(kDataQueueCapacity);
    auto [control_tx, control_rx] = rt::mpsc::channel<EngineMessage>(kControlQueueCapacity);
    auto [management_tx, management_rx] = rt::mpsc::channel<EngineMessage>(kManagementQueueCapacity);
    auto [directory_tx, directory_rx] = rt::mpsc::channel<EngineMessage>(kHomeDirectoryQueueCapacity);
    auto [transfer_tx, transfer_rx] = rt::mpsc::channel<FileTransferFrame>(kFileTransferQueueCapacity);
    auto session_peer = std::make_shared<SessionPeerSlot>();
    EngineInboxParts parts{
        .handler = std::make_shared<EngineReceiveHandler>(EngineQueueSenders{.data = std::move(data_tx),
                                                                             .control = std::move(control_tx),
                                                                             .management = std::move(management_tx),
                                                                             .home_directory = std::move(directory_tx),
                                                                             .file_transfer = std::move(transfer_tx)},
                                                          std::make_shared<std::atomic<std::uint64_t>>(0), session_peer,
                                                          std::move(hub)),
        .inbox = {},
        .session_peer = session_peer,
    };
    parts.inbox.control.emplace(std::move(control_rx));
    parts.inbox.data.emplace(std::move(data_rx));
    parts.inbox.management.emplace(std::move(management_rx));
    parts.inbox.session_peer = std::move(session_peer);
    parts.inbox.home_directory.emplace(std::move(directory_rx));
    parts.inbox.file_transfer.emplace(std::move(transfer_rx));
    return parts;
}

namespace {

// Takes a waiting message into `slot` when it is empty, without waiting;
// false when the queue has ended (or is missing) and nothing was taken.
bool fill_pending(std::optional<rt::mpsc::Receiver<EngineMessage>>& queue, std::optional<EngineMessage>& slot) {
    if (slot) return true;
    if (!queue) return false;
    auto item = queue->try_receive();
    if (item) {
        slot.emplace(std::move(*item));
        return true;
    }
    return item.error() == rt::TryRecvError::empty;
}

EngineMessage hand_out(std::optional<EngineMessage>& slot) {
    EngineMessage out = std::move(*slot);
    slot.reset();
    finish_trace(out, metrics::PhaseOutcome::succeeded);
    return out;
}

}  // namespace

rt::Task<std::optional<EngineMessage>> recv_engine_message(EngineInbox& inbox, bool include_control) {
    for (;;) {
        const bool control_open = include_control ? fill_pending(inbox.control, inbox.pending_control) : true;
        const bool data_open = fill_pending(inbox.data, inbox.pending_data);
        const bool has_control = include_control && inbox.pending_control.has_value();
        const bool has_data = inbox.pending_data.has_value();

        if (has_control && has_data && inbox.pending_data->sequence < inbox.pending_control->sequence) {
            if (inbox.control_streak < kControlStreakLimit) {
                inbox.control_streak = saturating_increment(inbox.control_streak);
                co_return hand_out(inbox.pending_control);
            }
            inbox.control_streak = 0;
            co_return hand_out(inbox.pending_data);
        }
        if (has_control) {
            inbox.control_streak = has_data ? saturating_increment(inbox.control_streak) : 0;
            co_return hand_out(inbox.pending_control);
        }
        if (has_data) {
            inbox.control_streak = 0;
            co_return hand_out(inbox.pending_data);
        }
        if (!control_open || !data_open) co_return std::nullopt;

        // Both pending slots are empty: wait for the first arrival. A
        // cancelled receive takes no item, so the losing branch loses
        // nothing.
        if (include_control) {
            auto control_wait = inbox.control->receive();
            auto data_wait = inbox.data->receive();
            auto first = co_await rt::select(std::move(control_wait), std::move(data_wait));
            if (first.index() == 0) {
                auto& item = std::get<0>(first);
                if (!item) co_return std::nullopt;
                inbox.pending_control.emplace(std::move(*item));
            } else {
                auto& item = std::get<1>(first);
                if (!item) co_return std::nullopt;
                inbox.pending_data.emplace(std::move(*item));
            }
        } else {
            auto item = co_await inbox.data->receive();
            if (!item) co_return std::nullopt;
            inbox.pending_data.emplace(std::move(*item));
        }
    }
}

rt::Task<std::optional<FileTransferFrame>> recv_file_transfer_frame(EngineInbox& inbox) {
    if (!inbox.file_transfer) co_return std::nullopt;
    co_return co_await inbox.file_transfer->receive();
}

std::optional<SessionChannels> take_session_channels(EngineInbox& inbox, std::optional<std::string> peer) {
    std::shared_ptr<SessionPeerSlot> slot = std::move(inbox.session_peer);
    inbox.session_peer.reset();
    if (!slot || !inbox.home_directory || !inbox.file_transfer) return std::nullopt;
    SessionChannels channels{.home_directory = std::move(*inbox.home_directory),
                             .file_transfer = std::move(*inbox.file_transfer)};
    inbox.home_directory.reset();
    inbox.file_transfer.reset();
    if (peer) slot->set(std::move(*peer));
    return channels;
}

}  // namespace korvane::mesh_vpn::mesh
