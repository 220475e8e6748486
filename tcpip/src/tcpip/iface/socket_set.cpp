/*
 * Holds sockets in numbered slots and derives two structures from them: lists of slots by
 * endpoints for segment lookup, and a heap of poll times. Mutable access through `get_mut` only
 * notes the slot as dirty and stale, because the caller's changes come after it returns. The lists
 * catch up at the next `find_for_segment`, the heap at the next `take_due` or `next_poll_at`.
 * Replaced heap entries stay behind until they surface or a clean-up drops them, and `current`
 * tells them from valid ones.
 */
#include "tcpip/iface/socket_set.hpp"

#include "tcpip/invariant/invariant.hpp"
#include "tcpip/socket/tcp/tcp_state.hpp"

#include "platform/logging/logger.hpp"

#include <algorithm>
#include <array>

namespace korvane::tcpip::iface {

namespace logging = platform::logging;
using socket::tcp::TcpState;

namespace {

constexpr std::string_view kTarget = "tarnip::iface::socket_set";
constexpr std::string_view kInvalidHandle = "handle does not refer to a valid socket";

// Does not look for an equal value, so a slot has to be unfiled before it is filed again.
void insert_sorted(std::vector<std::size_t>& list, std::size_t value) {
    list.insert(std::lower_bound(list.begin(), list.end(), value), value);
}

// Orders the poll heap with the earliest instant on top.
struct LaterPoll {
    template <typename Entry>
    bool operator()(const Entry& a, const Entry& b) const {
        // The standard heap calls put the greatest element first, so "greater" stands in for
        // "less"; pushes, pops and rebuilds must all use this same order.
        return a.at > b.at;
    }
};

void erase_sorted(std::vector<std::size_t>& list, std::size_t value) {
    const auto at = std::lower_bound(list.begin(), list.end(), value);
    if (at != list.end() && *at == value) {
        list.erase(at);
    }
}

}  // namespace

std::size_t TcpTupleHash::operator()(const TcpTuple& tuple) const {
    // Family, then each endpoint's 16 address bytes (IPv4 zero-padded) and
    // port.
    std::array<std::uint8_t, 1 + 2 * (16 + 2)> bytes{};
    bytes[0] = tuple.local.address.is_ipv4() ? 4 : 6;
    // The local endpoint fills bytes 1 to 18 and the remote one 19 to 36, each with its port in
    // the last two.
    std::size_t at = 1;
    for (const auto* endpoint : {&tuple.local, &tuple.remote}) {
        const auto address = endpoint->address.bytes();
        std::copy(address.begin(), address.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        bytes[at + 16] = static_cast<std::uint8_t>(endpoint->port >> 8);
        bytes[at + 17] = static_cast<std::uint8_t>(endpoint->port);
        at += 18;
    }
    return hash.hash_bytes(bytes);
}

SocketSet SocketSet::fixed(std::size_t slots) {
    SocketSet set;
    set.fixed_capacity_ = slots;
    // Reserves without creating slots, so `slot_count` starts at 0; the limit is enforced in
    // `add`.
    set.slots_.reserve(slots);
    return set;
}

SocketHandle SocketSet::add(TcpSocket socket) {
    const auto free = std::find_if(slots_.begin(), slots_.end(), [](const auto& slot) { return !slot; });
    // Without an empty slot this equals `slots_.size()`, the index that `emplace_back` is about to
    // create.
    const auto index = static_cast<std::size_t>(free - slots_.begin());
    if (free == slots_.end()) {
        if (fixed_capacity_ && slots_.size() >= *fixed_capacity_) {
            invariant_failed("adding a socket to a full SocketSet");
        }
        slots_.emplace_back();
    }
    const SocketHandle handle{index};
    KLOG_TRACE(kTarget, "adding", logging::field("handle", handle.index));
    // Stamps are given out from 1, so the initial 0 matches no heap entry left by an earlier
    // socket of this slot.
    auto& slot = slots_[index].emplace(
        Slot{std::move(socket), SocketMeta{handle}, Filing{}, false, std::nullopt, false, false, 0});
    ++live_;
    refile(slot);
    mark_stale(slot);
    return handle;
}

SocketSet::Slot& SocketSet::occupied(SocketHandle handle) {
    auto& slot = slots_.at(handle.index);
    if (!slot) {
        invariant_failed(kInvalidHandle);
    }
    return *slot;
}

const TcpSocket& SocketSet::get(SocketHandle handle) const {
    const auto& slot = slots_.at(handle.index);
    if (!slot) {
        invariant_failed(kInvalidHandle);
    }
    return slot->socket;
}

TcpSocket& SocketSet::get_mut(SocketHandle handle) {
    Slot& slot = occupied(handle);
    // The flag keeps each index in `dirty_` at most once, however often the socket is handed out.
    if (!slot.dirty) {
        slot.dirty = true;
        dirty_.push_back(handle.index);
    }
    mark_stale(slot);
    return slot.socket;
}

TcpSocket SocketSet::remove(SocketHandle handle) {
    Slot& slot = occupied(handle);
    KLOG_TRACE(kTarget, "removing", logging::field("handle", handle.index));
    // Works from the recorded filing, not the socket's present endpoints, so a dirty socket is
    // still found where it was put.
    unfile(slot);
    if (slot.dirty) {
        // The loops over `dirty_` and `stale_` dereference their slots unchecked, so an emptied
        // slot must not stay listed. Its heap entry may stay, since `current` rejects it.
        std::erase(dirty_, handle.index);
    }
    if (slot.stale) {
        std::erase(stale_, handle.index);
    }
    TcpSocket socket = std::move(slot.socket);
    slots_[handle.index].reset();
    --live_;
    return socket;
}

SocketSet::Filing SocketSet::filing_of(const TcpSocket& socket) {
    switch (socket.state()) {
        case TcpState::Closed: return {};
        case TcpState::Listen: {
            const auto& local = socket.listen_local();
            const auto& remote = socket.listen_remote();
            // Only a listener with both addresses set has a complete key; one on port 80 with no
            // remote address goes to the wildcard list.
            if (local.address && remote.address) {
                return {Filing::Kind::Keyed, TcpTuple{{*local.address, local.port}, {*remote.address, remote.port}}};
            }
            return {Filing::Kind::Wildcard, {}};
        }
        default:
            if (const auto& tuple = socket.tuple()) {
                return {Filing::Kind::Keyed, *tuple};
            }
            return {Filing::Kind::Wildcard, {}};
    }
}

void SocketSet::file(const Slot& slot) {
    // A remembered miss for this key would otherwise hide the socket filed now.
    last_key_.reset();
    const std::size_t index = slot.meta.handle.index;
    switch (slot.filing.kind) {
        case Filing::Kind::Keyed: insert_sorted(by_tuple_[slot.filing.key], index); break;
        case Filing::Kind::Wildcard: insert_sorted(wildcard_, index); break;
        case Filing::Kind::None: break;
    }
}

void SocketSet::unfile(const Slot& slot) {
    last_key_.reset();
    const std::size_t index = slot.meta.handle.index;
    switch (slot.filing.kind) {
        case Filing::Kind::Keyed:
            if (const auto found = by_tuple_.find(slot.filing.key); found != by_tuple_.end()) {
                erase_sorted(found->second, index);
                // Dropping the empty list frees the vector `last_entry_` may point to, which is
                // why the remembered lookup was reset first.
                if (found->second.empty()) {
                    by_tuple_.erase(found);
                }
            }
            break;
        case Filing::Kind::Wildcard: erase_sorted(wildcard_, index); break;
        case Filing::Kind::None: break;
    }
}

void SocketSet::refile(Slot& slot) {
    const Filing now = filing_of(slot.socket);
    if (now == slot.filing) {
        return;
    }
    // `unfile` reads the old filing and `file` the new one, so the assignment has to sit between
    // them.
    unfile(slot);
    slot.filing = now;
    file(slot);
}

void SocketSet::refile(SocketHandle handle) {
    refile(occupied(handle));
}

void SocketSet::mark_stale(Slot& slot) {
    if (!slot.stale) {
        slot.stale = true;
        stale_.push_back(slot.meta.handle.index);
    }
}

void SocketSet::repoll(Slot& slot, stack_time::StackInstant now, std::size_t mtu) {
    slot.stale = false;
    const socket::tcp::PollAt at = slot.socket.next_poll(now, mtu);
    std::optional<std::int64_t> key;
    // `kPollNow` is the smallest 64-bit value, so these entries come ahead of real instants.
    if (at.is_now()) {
        key = kPollNow;
    } else if (const auto instant = at.instant()) {
        key = instant->time_since_epoch().count();
    }
    // An unchanged time needs a new entry only if `take_due` has taken the old one out.
    if (key == slot.poll_key && (slot.queued || !key)) {
        return;
    }
    slot.poll_key = key;
    // Retires the old entry even when no new one follows. If a socket queued for 500 with stamp 7
    // now wants 300, it gets a new stamp, and the entry for 500 is skipped later.
    slot.queued = false;
    if (!key) {
        return;
    }
    slot.stamp = next_stamp_++;
    slot.queued = true;
    polls_.push_back(PollEntry{*key, slot.stamp, slot.meta.handle.index});
    std::push_heap(polls_.begin(), polls_.end(), LaterPoll{});
}

void SocketSet::repoll_stale(stack_time::StackInstant now, std::size_t mtu) {
    for (const std::size_t index : stale_) {
        repoll(*slots_[index], now, mtu);
    }
    stale_.clear();
    // Left-over entries beyond twice the live ones: keep the current only.
    if (polls_.size() > 2 * live_ + 64) {
        // With 10 live sockets this runs from 85 entries and leaves at most 10, one per slot;
        // removal breaks the heap order, hence the rebuild.
        std::erase_if(polls_, [this](const PollEntry& entry) { return !current(entry); });
        std::make_heap(polls_.begin(), polls_.end(), LaterPoll{});
    }
}

bool SocketSet::current(const PollEntry& entry) const {
    const auto& slot = slots_[entry.index];
    // The stamp alone is not enough: it stays in the slot after its entry was taken out or its
    // wish ended, when `queued` is false.
    return slot && slot->queued && slot->stamp == entry.stamp;
}

void SocketSet::take_due(stack_time::StackInstant now, std::size_t mtu) {
    repoll_stale(now, mtu);
    due_.clear();
    const std::int64_t until = now.time_since_epoch().count();
    // With `until` at 1000, entries for `kPollNow` and 1000 are taken and one for 1001 stays.
    while (!polls_.empty() && polls_.front().at <= until) {
        std::pop_heap(polls_.begin(), polls_.end(), LaterPoll{});
        const PollEntry entry = polls_.back();
        polls_.pop_back();
        if (current(entry)) {
            // Lets the `repoll` after the visit queue the socket again even for the same time.
            // That entry waits for the next call, so a socket that still wants `now` cannot
            // prolong this round.
            slots_[entry.index]->queued = false;
            due_.push_back(entry.index);
        }
    }
    std::sort(due_.begin(), due_.end());
}

std::optional<stack_time::StackInstant> SocketSet::next_poll_at(stack_time::StackInstant now, std::size_t mtu) {
    repoll_stale(now, mtu);
    // Only the top matters for the minimum, so left-over entries deeper down can stay.
    while (!polls_.empty() && !current(polls_.front())) {
        std::pop_heap(polls_.begin(), polls_.end(), LaterPoll{});
        polls_.pop_back();
    }
    if (polls_.empty()) {
        return std::nullopt;
    }
    const std::int64_t at = polls_.front().at;
    return at == kPollNow ? now : stack_time::instant_at(at);
}

std::optional<SocketHandle> SocketSet::find_for_segment(const ip_wire::IpRepr& ip, const ip_wire::TcpRepr& tcp) {
    // Has to precede the remembered lookup, because refiling may change the lists and reset
    // `last_key_`.
    for (const std::size_t index : dirty_) {
        Slot& slot = *slots_[index];
        slot.dirty = false;
        refile(slot);
    }
    dirty_.clear();

    std::optional<std::size_t> best;
    // Seen from the socket, the segment's destination is the local endpoint and its source the
    // remote one.
    const TcpTuple key{{ip.dst_addr(), tcp.dst_port}, {ip.src_addr(), tcp.src_port}};
    if (last_key_ != key) {
        const auto found = by_tuple_.find(key);
        last_key_ = key;
        // A miss is remembered too, as null. The pointer survives rehashing, since an
        // `unordered_map` does not move its elements.
        last_entry_ = found != by_tuple_.end() ? &found->second : nullptr;
    }
    if (last_entry_ != nullptr) {
        for (const std::size_t index : *last_entry_) {
            if (slots_[index]->socket.matches_segment(ip, tcp)) {
                best = index;
                break;
            }
        }
    }
    // Sockets waiting for any peer come first only where their slot does.
    for (const std::size_t index : wildcard_) {
        // With a keyed match in slot 5 and wildcard slots 2 and 7, slot 2 is still tried and may
        // win, while 7 ends the search.
        if (best && index > *best) {
            break;
        }
        if (slots_[index]->socket.matches_segment(ip, tcp)) {
            best = index;
            break;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return SocketHandle{*best};
}

}  // namespace korvane::tcpip::iface
