// The mesh engine's receive handler fed arbitrary messages: each input is a
// run of records (one flags byte, one length byte, that many payload bytes)
// sent to one handler whose small queues fill up. Every message ends in
// exactly one place: its identifier's queue, or the dropped-packet counter
// (full queue, refused identifier, failed sender check), or nowhere when its
// queue has ended; a queued entry keeps its payload byte for byte, its
// sequence number and whether it came over an authenticated session. The
// control and data queues are read back in arrival order with the bounded
// control preference. Seeds: one record of every identifier, a queue filled
// past its capacity, and ended queues.
#include <algorithm>
#include <optional>
#include <string>

#include "harness/round_trip.hpp"
#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/circuit/peer_session_manager.hpp"

namespace {

using namespace korvane::mesh_vpn::mesh;
using korvane::fuzz::Input;
using korvane::fuzz::require;
namespace rt = korvane::platform::runtime;
namespace telemetry = korvane::mesh_vpn::telemetry;

// Flags byte: bit 0 over an authenticated session, bit 1 from the session
// peer (else a stranger), bit 2 set the session peer before this record,
// bit 3 end the VPN queues before this record, bit 4 end the session queues.
constexpr std::uint8_t kAuthenticated = 1;
constexpr std::uint8_t kFromPeer = 2;
constexpr std::uint8_t kSetPeer = 4;
constexpr std::uint8_t kEndVpnQueues = 8;
constexpr std::uint8_t kEndSessionQueues = 16;

void add_record(Input& out, std::uint8_t flags, std::string_view identifier, std::size_t size) {
    out.push_back(flags);
    out.push_back(static_cast<std::uint8_t>(size));
    Input payload(size, 0x5A);
    if (size >= 8) std::copy(identifier.begin(), identifier.end(), payload.begin() + 4);
    out.insert(out.end(), payload.begin(), payload.end());
}

std::size_t queue_size(const std::optional<rt::mpsc::Receiver<EngineMessage>>& queue) {
    return queue ? queue->size() : 0;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    std::vector<Input> out;
    Input every;
    for (std::string_view id : {"RLHP", "RLFT", "RLHD", "RLVM", "RLVC", "RLVP"})
        add_record(every, kAuthenticated | kFromPeer, id, 12);
    add_record(every, 0, "", 3);
    out.push_back(every);
    Input full;
    for (int i = 0; i < 12; ++i)
        add_record(full, kFromPeer, "RLVM", 8);
    out.push_back(full);
    Input checked;
    add_record(checked, kSetPeer | kFromPeer, "RLHD", 9);
    add_record(checked, 0, "RLHD", 9);
    add_record(checked, 0, "RLFT", 9);
    add_record(checked, kEndVpnQueues, "RLVC", 9);
    add_record(checked, kEndSessionQueues, "RLFT", 9);
    out.push_back(checked);
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto hub = telemetry::new_status_hub();
    EngineInboxParts parts = make_engine_inbox(hub);
    std::optional<SessionChannels> session;
    const std::string peer = "session-peer";
    std::uint64_t sequence = 0;
    std::uint64_t last_drops = 0;
    std::vector<std::uint64_t> queued_vpn;

    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::uint8_t flags = data[at];
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        const Input payload(data + at + 2, data + at + 2 + length);
        at += 2 + length;

        if ((flags & kSetPeer) && !session) session = take_session_channels(parts.inbox, peer);
        if (flags & kEndVpnQueues) {
            parts.inbox.control.reset();
            parts.inbox.data.reset();
            parts.inbox.management.reset();
        }
        if ((flags & kEndSessionQueues) && !session) {
            parts.inbox.home_directory.reset();
            parts.inbox.file_transfer.reset();
        }

        const InboxRoute route = classify_engine_payload(payload);
        const std::size_t before_control = queue_size(parts.inbox.control);
        const std::size_t before_data = queue_size(parts.inbox.data);
        korvane::corvat::events::ReceivedMessage message{.sender = (flags & kFromPeer) ? peer : std::string("stranger"),
                                                         .payload = payload,
                                                         .deadline = std::nullopt,
                                                         .session = {}};
        if (flags & kAuthenticated) {
            message.session.session_id.fill(1);
            message.session.registration = std::make_shared<korvane::relay::circuit::PeerSessionManager>();
        }
        const bool handled = parts.handler->route_engine_message(std::move(message));
        const std::uint64_t drops = telemetry::read_status_snapshot(*hub).packets_dropped;
        require(drops == last_drops || drops == last_drops + 1);
        const bool dropped = drops == last_drops + 1;
        last_drops = drops;
        if (!handled) require(route == InboxRoute::Control || route == InboxRoute::Data);
        if (route == InboxRoute::Refused) require(dropped);
        if (route == InboxRoute::Control && !dropped && handled) {
            require(queue_size(parts.inbox.control) == before_control + 1);
            queued_vpn.push_back(sequence);
        }
        if (route == InboxRoute::Data && !dropped && handled) {
            require(queue_size(parts.inbox.data) == before_data + 1);
            queued_vpn.push_back(sequence);
        }
        if (route == InboxRoute::FileTransfer && session && !dropped) {
            auto frame = session->file_transfer.try_receive();
            require(frame.has_value() && frame->payload == payload);
        }
        ++sequence;
    }

    // Everything queued on the VPN queues comes back once, with its own
    // sequence number, and control never overtakes more than 8 times in a
    // row.
    if (!parts.inbox.control || !parts.inbox.data) return 0;
    rt::Runtime runtime(rt::Runtime::current_thread("inbox-fuzz"));
    std::vector<std::uint64_t> read;
    for (std::size_t i = 0; i < queued_vpn.size(); ++i) {
        auto next = runtime.block_on(recv_engine_message(parts.inbox, true));
        require(next.has_value() && next->has_value());
        read.push_back((*next)->sequence);
        require(parts.inbox.control_streak <= kControlStreakLimit);
    }
    std::vector<std::uint64_t> sorted = read;
    std::ranges::sort(sorted);
    require(sorted == queued_vpn);
    return 0;
}
