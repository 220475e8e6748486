/*
 * Keeps the latest challenge token per remote address and hands the answers out from the back of
 * the vector. A repeated challenge updates its entry in place, so the order is that of each
 * address's first queued challenge. The two take functions look only at the last entry and split
 * on whether its address matches the one given.
 */
#include "quic/paths/path_responses.hpp"

#include <algorithm>

#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

// IPv6 addresses compare with their scope (and the endpoint carries no flow
// label), so endpoint equality is the address identity wanted here.
bool same_remote(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b) {
    return a == b;
}

}  // namespace

void PathResponseQueue::queue_path_response(std::uint64_t packet_number, std::uint64_t token,
                                            const asio::ip::udp::endpoint& remote) {
    for (Entry& entry : entries_) {
        if (same_remote(entry.remote, remote)) {
            // A reordered older challenge must not replace a newer token: with packet 9 stored,
            // packet 7 is ignored.
            if (entry.packet_number <= packet_number) {
                entry.packet_number = packet_number;
                entry.token = token;
            }
            return;
        }
    }
    // Reached only for an address without an entry, so a full queue still refreshes the addresses
    // it holds.
    if (entries_.size() >= kMaxEntries) {
        if (auto* sink = trace_sink_for(TraceLevel::Trace, "vaskel_proto::connection::paths")) {
            sink->emit(TraceLevel::Trace, "vaskel_proto::connection::paths", "ignoring excessive PATH_CHALLENGE", {});
        }
        return;
    }
    entries_.push_back(Entry{remote, packet_number, token});
}

std::optional<PathResponseQueue::Entry> PathResponseQueue::take_for(const asio::ip::udp::endpoint& remote) {
    if (entries_.empty() || !same_remote(entries_.back().remote, remote)) {
        return std::nullopt;
    }
    Entry entry = entries_.back();
    entries_.pop_back();
    return entry;
}

std::optional<PathResponseQueue::Entry> PathResponseQueue::take_off_path(
    const asio::ip::udp::endpoint& current_remote) {
    if (entries_.empty() || same_remote(entries_.back().remote, current_remote)) {
        return std::nullopt;
    }
    Entry entry = entries_.back();
    entries_.pop_back();
    return entry;
}

// Scans every entry, unlike take_off_path, which may return none while this is true because the
// last entry belongs to the current address.
bool PathResponseQueue::owes_off_path(const asio::ip::udp::endpoint& current_remote) const {
    return std::ranges::any_of(entries_, [&](const Entry& e) { return !same_remote(e.remote, current_remote); });
}

}  // namespace korvane::quic
