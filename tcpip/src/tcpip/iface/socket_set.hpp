// The sockets one interface polls, addressed by `SocketHandle` (the index of
// their slot). Freed slots are reused, first free slot first; the list of
// slots grows when none is free (or, with fixed storage, stops the
// program). Besides the slots the set keeps an index from a connection's
// four endpoints to its sockets, so the interface finds the socket of a
// received segment without offering it to every slot; the answer is the
// one slot order would give. It also keeps when each socket next wants the
// interface (its `next_poll`, worked out again after every mutable access),
// so a poll visits only the sockets that have something to do and the
// earliest instant is found without looking at every slot. Single owner,
// no locking.
#pragma once

#include "tcpip/ip_wire/ip_repr.hpp"
#include "tcpip/ip_wire/tcp.hpp"
#include "tcpip/socket/tcp/tcp_socket.hpp"
#include "tcpip/stack_time/stack_clock.hpp"

#include "platform/hashing/siphash.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

namespace korvane::tcpip::iface {

using socket::tcp::TcpSocket;
using socket::tcp::TcpTuple;

struct SocketHandle {
    std::size_t index = 0;
    friend auto operator<=>(const SocketHandle&, const SocketHandle&) = default;
};

// A connection's endpoints under the per-process hash key, for the indexes
// that find a connection by them.
struct TcpTupleHash {
    platform::hashing::KeyedHash hash;
    std::size_t operator()(const TcpTuple& tuple) const;
};

// Kept beside each socket.
struct SocketMeta {
    SocketHandle handle;
};

class SocketSet {
public:
    // Growable storage.
    SocketSet() = default;
    // Storage of exactly `slots` slots that never grows.
    static SocketSet fixed(std::size_t slots);

    // Puts the socket into the first empty slot (or a new one) and gives its
    // handle. With fixed storage and no free slot: "adding a socket to a full
    // SocketSet".
    SocketHandle add(TcpSocket socket);
    // The socket of a live handle; "handle does not refer to a valid socket"
    // for an empty slot, an index failure past the list.
    const TcpSocket& get(SocketHandle handle) const;
    TcpSocket& get_mut(SocketHandle handle);
    // Mutable access for changes that leave the socket's endpoints and the
    // time it wants the interface at alone (its delivery bookkeeping); any
    // other change goes through `get_mut`.
    TcpSocket& get_mut_same_poll(SocketHandle handle) { return occupied(handle).socket; }
    // Takes the socket out and empties its slot; "handle does not refer to a
    // valid socket" when the slot is empty.
    TcpSocket remove(SocketHandle handle);

    // The slots, occupied or not: the high-water mark of sockets held at once.
    std::size_t slot_count() const { return slots_.size(); }
    std::size_t len() const { return live_; }

    // Every socket with its meta, in slot order.
    template <typename F>
    void for_each(F&& visit) const {
        for (const auto& slot : slots_) {
            if (slot) {
                visit(slot->socket, slot->meta);
            }
        }
    }
    template <typename F>
    void for_each_mut(F&& visit) {
        for (auto& slot : slots_) {
            if (slot) {
                visit(slot->socket, slot->meta);
                refile(*slot);
                mark_stale(*slot);
            }
        }
    }

    // Every socket that wants `produce_segment` at `now` on a device of
    // `mtu` (its `next_poll` is now or an instant that has come), in slot
    // order. The others would build nothing: they wait for a segment or for
    // their instant.
    template <typename F>
    void for_each_due(stack_time::StackInstant now, std::size_t mtu, F&& visit) {
        take_due(now, mtu);
        for (const std::size_t index : due_) {
            Slot& slot = *slots_[index];
            visit(slot.socket, slot.meta);
            refile(slot);
            repoll(slot, now, mtu);
        }
    }
    // The earliest instant a socket wants the interface at: `now` for one
    // that wants it at once, none when every socket waits for a segment.
    std::optional<stack_time::StackInstant> next_poll_at(stack_time::StackInstant now, std::size_t mtu);

    // The first socket in slot order that takes the segment
    // (`TcpSocket::matches_segment`), found through the endpoint index.
    std::optional<SocketHandle> find_for_segment(const ip_wire::IpRepr& ip, const ip_wire::TcpRepr& tcp);
    // Files the socket under its endpoints again after a call that may have
    // changed them (a SYN taken in LISTEN, a reset).
    void refile(SocketHandle handle);

private:
    // Where a socket is filed: under its endpoints, among the sockets that
    // wait for any peer, or nowhere (CLOSED takes no segment).
    struct Filing {
        enum class Kind : std::uint8_t { None, Keyed, Wildcard } kind = Kind::None;
        TcpTuple key{};
        friend bool operator==(const Filing&, const Filing&) = default;
    };
    struct Slot {
        TcpSocket socket;
        SocketMeta meta;
        Filing filing;
        bool dirty = false;
        // When the socket wants the interface (kPollNow, or an instant's
        // count; none: on a segment), worked out again when `stale`.
        std::optional<std::int64_t> poll_key;
        bool stale = false;
        // Its one valid entry in the heap, if any.
        bool queued = false;
        std::uint64_t stamp = 0;
    };
    // A socket's wish in the heap; an entry whose stamp is not its slot's
    // is left over and skipped.
    struct PollEntry {
        std::int64_t at;
        std::uint64_t stamp;
        std::size_t index;
    };
    static constexpr std::int64_t kPollNow = std::numeric_limits<std::int64_t>::min();

    static Filing filing_of(const TcpSocket& socket);
    void mark_stale(Slot& slot);
    // Works out a socket's poll time again and queues it when it changed or
    // was taken out.
    void repoll(Slot& slot, stack_time::StackInstant now, std::size_t mtu);
    void repoll_stale(stack_time::StackInstant now, std::size_t mtu);
    bool current(const PollEntry& entry) const;
    // Fills `due_` with the sockets due at `now`, in slot order, taking
    // their entries out.
    void take_due(stack_time::StackInstant now, std::size_t mtu);
    void refile(Slot& slot);
    void file(const Slot& slot);
    void unfile(const Slot& slot);
    Slot& occupied(SocketHandle handle);

    std::vector<std::optional<Slot>> slots_;
    std::optional<std::size_t> fixed_capacity_;
    std::size_t live_ = 0;
    // Slots handed out mutably by `get_mut`, refiled before the next lookup.
    std::vector<std::size_t> dirty_;
    // Endpoints to slots in ascending order; slots of sockets waiting for any
    // peer, ascending.
    std::unordered_map<TcpTuple, std::vector<std::size_t>, TcpTupleHash> by_tuple_;
    std::vector<std::size_t> wildcard_;
    // The endpoints looked up last and their entry: a flow's next segment
    // skips the hash. Forgotten whenever a socket is filed or unfiled.
    std::optional<TcpTuple> last_key_;
    const std::vector<std::size_t>* last_entry_ = nullptr;
    // Slots whose poll time is to be worked out again; the poll times as a
    // min-heap on the instant; the sockets due in the current egress.
    std::vector<std::size_t> stale_;
    std::vector<PollEntry> polls_;
    std::vector<std::size_t> due_;
    std::uint64_t next_stamp_ = 1;
};

}  // namespace korvane::tcpip::iface

template <>
struct fmt::formatter<korvane::tcpip::iface::SocketHandle> : fmt::formatter<std::size_t> {
    auto format(korvane::tcpip::iface::SocketHandle handle, fmt::format_context& ctx) const {
        return fmt::formatter<std::size_t>::format(handle.index, ctx);
    }
};
