/*
 * Holds offered packets in one FIFO bucket per flow and hands them out in batches for one
 * destination, with deficit round robin between flows and CoDel within each. An offer files the
 * packet under its key, sheds backlog when slots or bytes run out, and may wake a waiter. A
 * selection moves packets into a SelectedBatch and marks its destination busy; retiring the batch
 * returns the slots and lets that destination's buckets be served again. The bookkeeping is
 * guarded by the queue's mutex, and an exception thrown while a guard is held poisons the queue.
 */
#include "mesh_vpn/service/queue/vpn_outbound_queue.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

#include "mesh_vpn/service/queue/codel.hpp"
#include "platform/hashing/siphash.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/first_of.hpp"
#include "relay/metrics/relay_metrics.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::queue {

namespace {

using platform::runtime::Duration;
using platform::runtime::Instant;

constexpr std::int16_t kNone = -1;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Adds without wrapping: a counter that would pass the 64-bit maximum stays there, so it does not
// fall back to a small number.
void bump(std::uint64_t& counter, std::uint64_t by = 1) {
    counter = by > kU64Max - counter ? kU64Max : counter + by;
}

std::size_t class_index(QueueClass queue_class) {
    return static_cast<std::size_t>(queue_class);
}

errors::ServiceError poisoned_error() {
    return errors::ServiceError{errors::ServiceError::State{std::string(kPoisonedText)}};
}

enum class ListKind : std::uint8_t { None, New, Old };
// Anything but New maps to index 1, None included, so callers must rule out None before they pick
// a list with the result.
std::size_t list_index(ListKind kind) {
    return kind == ListKind::New ? 0 : 1;
}

// A node of a doubly linked list whose neighbours are bucket numbers, not pointers. `list` tells
// which list holds the node, and None means that it is on no list. A bucket has two nodes, one for
// its class and one for its destination, so it can leave the first list and stay on the second.
struct Link {
    std::int16_t prev = kNone;
    std::int16_t next = kNone;
    ListKind list = ListKind::None;
};

struct ListEnds {
    std::int16_t head = kNone;
    std::int16_t tail = kNone;
    bool empty() const { return head == kNone; }
};

// An ordered set of the indices 0..511 of one class's buckets.
class IndexSet {
public:
    // Index 130 is bit 2 (130 % 64) of word 2 (130 / 64). Inserting a present index or erasing an
    // absent one changes nothing, so callers may erase a bucket from both the free and the idle
    // set without asking which one holds it.
    void insert(std::size_t i) { words_[i / 64] |= std::uint64_t{1} << (i % 64); }
    void erase(std::size_t i) { words_[i / 64] &= ~(std::uint64_t{1} << (i % 64)); }
    std::optional<std::size_t> smallest() const {
        for (std::size_t w = 0; w < words_.size(); ++w)
            if (words_[w] != 0) return w * 64 + static_cast<std::size_t>(std::countr_zero(words_[w]));
        return std::nullopt;
    }
    void fill() { words_.fill(~std::uint64_t{0}); }

private:
    std::array<std::uint64_t, kBucketsPerClass / 64> words_{};
};

// A hash table of small item indices with linear probing and deletion by
// backward shift; the items and their equality live with the caller.
template <std::size_t Capacity>
class FixedIndex {
    static_assert(std::has_single_bit(Capacity));

public:
    template <class Equal>
    std::int16_t find(std::uint64_t hash, Equal equal) const {
        // The search ends at an empty entry, so the table must not fill up. Both tables have twice
        // as many entries as there are buckets, and neither holds more items than that, so at
        // least half the entries are empty.
        for (std::size_t i = hash & kMask;; i = (i + 1) & kMask) {
            const Entry& entry = entries_[i];
            if (entry.value == kNone) return kNone;
            if (entry.hash == hash && equal(entry.value)) return entry.value;
        }
    }
    // Does not look for an equal item. The caller must have searched first, or the same key would
    // end up with two entries.
    void insert(std::uint64_t hash, std::int16_t value) {
        std::size_t i = hash & kMask;
        while (entries_[i].value != kNone)
            i = (i + 1) & kMask;
        entries_[i] = Entry{hash, value};
    }
    void erase(std::uint64_t hash, std::int16_t value) {
        std::size_t i = hash & kMask;
        while (entries_[i].value != value) {
            if (entries_[i].value == kNone) return;
            i = (i + 1) & kMask;
        }
        // Closes the gap so that searches, which stop at an empty entry, still reach the entries
        // behind it. With 8 entries, a gap at 6 and an entry at 1: with home 7 it stays, since its
        // search starts after the gap; with home 5 it moves to 6, since its search would end at
        // the gap.
        for (std::size_t j = (i + 1) & kMask; entries_[j].value != kNone; j = (j + 1) & kMask) {
            const std::size_t home = entries_[j].hash & kMask;
            // Entry j stays when its home lies cyclically in (i, j].
            const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (stays) continue;
            entries_[i] = entries_[j];
            i = j;
        }
        entries_[i] = Entry{};
    }

private:
    static constexpr std::size_t kMask = Capacity - 1;
    struct Entry {
        std::uint64_t hash = 0;
        std::int16_t value = kNone;
    };
    std::array<Entry, Capacity> entries_{};
};

// Compares bytes when the pointers differ, and takes a null destination and an empty one as equal.
// destination_hash must agree with this, or a lookup would miss an equal destination.
bool same_destination(const Destination& a, const Destination& b) {
    if (a == b) return true;
    const std::size_t a_size = a ? a->size() : 0;
    const std::size_t b_size = b ? b->size() : 0;
    return a_size == b_size && (a_size == 0 || std::memcmp(a->data(), b->data(), a_size) == 0);
}

// Compares the identity of the shared handle, not the authorization's id. Buckets are keyed by the
// id, so one bucket can hold packets with different handles, and this test keeps those out of a
// common batch.
bool same_authorization_handle(const std::optional<QueueAuthorization>& a, const std::optional<QueueAuthorization>& b) {
    if (!a || !b) return !a && !b;
    return a->handle.get() == b->handle.get();
}

// `matches` leaves out `hash`, which only narrows the search in the bucket index. Two keys with
// equal hashes are still told apart by their other fields.
struct BucketKey {
    Destination destination;
    packets::FlowKey flow;
    std::optional<std::array<std::uint8_t, 16>> authorization_id;
    QueueClass queue_class = QueueClass::General;
    std::uint64_t hash = 0;

    bool matches(const BucketKey& other) const {
        return queue_class == other.queue_class && authorization_id == other.authorization_id && flow == other.flow &&
               same_destination(destination, other.destination);
    }
};

// One flow's FIFO of packet slots with its CoDel and round-robin state. The bucket is active while
// `destination_entry` is set, and an active bucket on no class list is parked behind a busy
// destination. The key and the CoDel counts outlive the last packet, so a returning flow finds its
// old bucket until another flow takes it over.
struct FlowBucket {
    std::int16_t head = kNone;
    std::int16_t tail = kNone;
    std::optional<Instant> first_above_time;
    std::optional<Instant> drop_next;
    std::uint32_t count = 0;
    std::uint32_t lastcount = 0;
    bool dropping = false;
    std::optional<BucketKey> key;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    // Bytes the bucket may still send in this round. It is signed because the last packet of a
    // round may take it below zero.
    std::int64_t deficit = 0;
    Link class_link;
    Link destination_link;
    // Its entry in the destination index while active.
    std::int16_t destination_entry = kNone;
};

// A destination that has active buckets. Its lists name those buckets by class and kind even while
// they are parked, which is how unpark finds them.
struct DestinationEntry {
    Destination destination;
    std::uint64_t hash = 0;
    // [class][new, old]
    std::array<std::array<ListEnds, 2>, 2> lists{};
    bool empty() const {
        for (const auto& per_class : lists)
            for (const auto& ends : per_class)
                if (!ends.empty()) return false;
        return true;
    }
};

// The slot number stays taken from the offer until the packet is discarded or its batch retired.
// Once the packet is selected, `packet` is empty but the slot is not yet free. `next` chains the
// slots of one bucket in order of arrival.
struct PacketSlot {
    std::optional<OutboundVpnPacket> packet;
    std::int16_t next = kNone;
};

// A destination with a batch in flight. `parked` records that a bucket was kept off the class
// lists because of it, so retirement knows whether to call unpark.
struct BusyDestination {
    Destination destination;
    bool parked = false;
};

// `eligible` counts the buckets that have packets and stand on a class list, which leaves out
// parked ones, while `queued` counts the packets of parked buckets too. `free_buckets` holds
// inactive buckets and `idle_buckets` active ones that ran empty; a bucket with packets is in
// neither.
struct ClassState {
    std::size_t in_flight = 0;
    std::size_t eligible = 0;
    std::size_t queued = 0;
    std::array<ListEnds, 2> lists{};  // new, old
    std::array<BusyDestination, kClassBusyDestinations> busy{};
    std::size_t busy_count = 0;
    IndexSet free_buckets;
    IndexSet idle_buckets;
};

struct HeapEntry {
    std::uint64_t bytes = 0;
    std::int16_t bucket = kNone;
};

// Ties go to the higher bucket number, which makes the order total and the choice of a victim
// repeatable.
bool heap_higher(const HeapEntry& a, const HeapEntry& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.bucket > b.bucket;
}

enum class Served { Delivered, DoesNotFit, Empty };

}  // namespace

// The queue's bookkeeping, in fixed arrays that refer to each other by number. Its methods take no
// lock themselves; the caller holds the owner's mutex. A bucket can be reached by key, by class
// list, by destination and by backlog, so a change to its packets or its activity has to go
// through the methods that keep these four views in step.
struct QueueState {
    QueueState(VpnOutboundQueue& owner, std::uint16_t mtu)
        : owner(owner),
          mtu(mtu),
          byte_bound(std::uint64_t{mtu} * kPacketSlots),
          hash_key(platform::hashing::fresh_table_key()) {
        // The free numbers are popped from the end, so they are stored in descending order: the
        // first offer gets slot 0.
        for (std::size_t i = 0; i < kPacketSlots; ++i)
            free_slots[i] = static_cast<std::uint16_t>(kPacketSlots - 1 - i);
        free_slot_count = kPacketSlots;
        for (std::size_t i = 0; i < kFlowBuckets; ++i)
            free_destinations[i] = static_cast<std::int16_t>(kFlowBuckets - 1 - i);
        free_destination_count = kFlowBuckets;
        heap_position.fill(kNone);
        for (auto& per_class : classes)
            per_class.free_buckets.fill();
    }

    VpnOutboundQueue& owner;
    const std::uint64_t mtu;
    const std::uint64_t byte_bound;
    const platform::hashing::SipKey hash_key;

    std::array<PacketSlot, kPacketSlots> slots{};
    std::array<std::uint16_t, kPacketSlots> free_slots{};
    std::size_t free_slot_count = 0;
    std::array<FlowBucket, kFlowBuckets> buckets{};
    FixedIndex<2 * kFlowBuckets> bucket_index;
    std::array<DestinationEntry, kFlowBuckets> destinations{};
    std::array<std::int16_t, kFlowBuckets> free_destinations{};
    std::size_t free_destination_count = 0;
    FixedIndex<2 * kFlowBuckets> destination_index;
    std::array<HeapEntry, kFlowBuckets> heap{};
    std::size_t heap_size = 0;
    // Where each bucket sits in `heap`, or kNone when its backlog is zero bytes. It spares
    // heap_update a search.
    std::array<std::int16_t, kFlowBuckets> heap_position{};
    std::array<ClassState, 2> classes{};
    QueueSnapshot counters;
    bool stopped = false;

    // The lowest bit of a bucket number is its class and the rest its rank: bucket 7 is class 1,
    // rank 3, and 3 * 2 + 1 gives 7 again.
    static std::size_t class_of(std::int16_t b) { return static_cast<std::size_t>(b) & 1; }
    static std::size_t rank_of(std::int16_t b) { return static_cast<std::size_t>(b) >> 1; }
    static std::int16_t bucket_of(std::size_t c, std::size_t rank) { return static_cast<std::int16_t>(rank * 2 + c); }

    // ---- Keys ----------------------------------------------------------------

    std::uint64_t destination_hash(const Destination& destination) const {
        if (!destination) return platform::hashing::siphash13(hash_key, {});
        return platform::hashing::siphash13(hash_key, *destination);
    }

    // The hash input has a fixed size of 67 bytes: 41 for the flow, 1 for the presence of an id,
    // 16 for the id, 1 for the class and 8 for the destination's own hash. Using that hash keeps
    // the size fixed whatever the destination's length; BucketKey::matches still compares the real
    // bytes.
    BucketKey key_of(const OutboundVpnPacket& packet) const {
        BucketKey key{packet.destination, packet.flow, std::nullopt, packet.queue_class, 0};
        if (packet.authorization) key.authorization_id = packet.authorization->id;
        std::array<std::uint8_t, packets::kFlowKeyBytes + 17 + 1 + 8> bytes{};
        const auto flow = packets::flow_key_bytes(packet.flow);
        std::copy(flow.begin(), flow.end(), bytes.begin());
        std::size_t at = flow.size();
        bytes[at++] = key.authorization_id ? 1 : 0;
        if (key.authorization_id) std::copy(key.authorization_id->begin(), key.authorization_id->end(), &bytes[at]);
        // Steps over the id even when there is none, so the class stays at offset 58 and an absent
        // id is 16 zero bytes behind a zero presence byte.
        at += 16;
        bytes[at++] = static_cast<std::uint8_t>(packet.queue_class);
        const std::uint64_t destination = destination_hash(packet.destination);
        std::memcpy(&bytes[at], &destination, sizeof destination);
        key.hash = platform::hashing::siphash13(hash_key, bytes);
        return key;
    }

    // May return an inactive bucket that still carries this key; offer brings it back into use.
    std::int16_t find_bucket(const BucketKey& key) const {
        return bucket_index.find(key.hash, [&](std::int16_t b) { return buckets[b].key->matches(key); });
    }

    // ---- Class lists ---------------------------------------------------------

    ListEnds& class_list(std::int16_t b, ListKind kind) { return classes[class_of(b)].lists[list_index(kind)]; }

    // The link is a template argument so that one routine serves both of a bucket's lists. `ends`
    // must belong to the list the node is on, or removing a first or last node would change the
    // wrong head or tail.
    template <auto LinkMember>
    void list_remove(ListEnds& ends, std::int16_t b) {
        Link& link = buckets[b].*LinkMember;
        if (link.prev != kNone)
            (buckets[link.prev].*LinkMember).next = link.next;
        else
            ends.head = link.next;
        if (link.next != kNone)
            (buckets[link.next].*LinkMember).prev = link.prev;
        else
            ends.tail = link.prev;
        link = Link{};
    }

    // The node must be off its old list already, because its links are overwritten without
    // repairing its former neighbours.
    template <auto LinkMember>
    void list_append(ListEnds& ends, std::int16_t b, ListKind kind) {
        Link& link = buckets[b].*LinkMember;
        link = Link{ends.tail, kNone, kind};
        if (ends.tail != kNone)
            (buckets[ends.tail].*LinkMember).next = b;
        else
            ends.head = b;
        ends.tail = b;
    }

    void unlink_bucket(std::int16_t b) {
        const ListKind kind = buckets[b].class_link.list;
        if (kind == ListKind::None) return;
        list_remove<&FlowBucket::class_link>(class_list(b, kind), b);
    }

    // Moves a bucket that is already listed, since it unlinks first. `eligible` is not touched, so
    // callers that bring a bucket in from outside the class lists have to adjust it.
    void push_bucket_tail(std::int16_t b, ListKind kind) {
        unlink_bucket(b);
        list_append<&FlowBucket::class_link>(class_list(b, kind), b, kind);
    }

    // ---- Destination index ---------------------------------------------------

    std::int16_t find_destination(const Destination& destination, std::uint64_t hash) const {
        return destination_index.find(
            hash, [&](std::int16_t e) { return same_destination(destinations[e].destination, destination); });
    }

    // Puts the bucket at the tail of one of its destination's lists. For a bucket that becomes
    // active it finds or creates the destination's entry. The free entries cannot run out there:
    // there are as many entries as buckets, and each one in use has at least one other active
    // bucket.
    void destination_move(std::int16_t b, ListKind kind) {
        FlowBucket& bucket = buckets[b];
        if (bucket.destination_entry == kNone) {
            const Destination& destination = bucket.key->destination;
            const std::uint64_t hash = destination_hash(destination);
            std::int16_t entry = find_destination(destination, hash);
            if (entry == kNone) {
                entry = free_destinations[--free_destination_count];
                destinations[entry].destination = destination;
                destinations[entry].hash = hash;
                destination_index.insert(hash, entry);
            }
            bucket.destination_entry = entry;
        } else if (bucket.destination_link.list != ListKind::None) {
            list_remove<&FlowBucket::destination_link>(
                destinations[bucket.destination_entry].lists[class_of(b)][list_index(bucket.destination_link.list)], b);
        }
        list_append<&FlowBucket::destination_link>(
            destinations[bucket.destination_entry].lists[class_of(b)][list_index(kind)], b, kind);
    }

    void destination_forget(std::int16_t b) {
        FlowBucket& bucket = buckets[b];
        const std::int16_t entry = bucket.destination_entry;
        if (entry == kNone) return;
        if (bucket.destination_link.list != ListKind::None)
            list_remove<&FlowBucket::destination_link>(
                destinations[entry].lists[class_of(b)][list_index(bucket.destination_link.list)], b);
        bucket.destination_entry = kNone;
        // The entry goes with its last bucket of either class. The index is cleared first, because
        // that needs the hash which the reset wipes out.
        if (destinations[entry].empty()) {
            destination_index.erase(destinations[entry].hash, entry);
            destinations[entry] = DestinationEntry{};
            free_destinations[free_destination_count++] = entry;
        }
    }

    // ---- Busy and parked destinations ----------------------------------------

    BusyDestination* busy_entry(std::size_t c, const Destination& destination) {
        // The pointer is good only until a retirement, which moves the last busy entry into the
        // gap it leaves.
        ClassState& per_class = classes[c];
        for (std::size_t i = 0; i < per_class.busy_count; ++i)
            if (same_destination(per_class.busy[i].destination, destination)) return &per_class.busy[i];
        return nullptr;
    }

    // ---- Backlog heap --------------------------------------------------------

    void heap_place(std::size_t at, HeapEntry entry) {
        heap[at] = entry;
        heap_position[entry.bucket] = static_cast<std::int16_t>(at);
    }

    void heap_sift(std::size_t at) {
        // Moves the entry up or down, whichever its byte count calls for; at most one of the loops
        // has an effect. The entry is held aside while others shift into the gap, and heap_place
        // updates their positions as they move.
        HeapEntry entry = heap[at];
        while (at > 0) {
            const std::size_t parent = (at - 1) / 2;
            if (!heap_higher(entry, heap[parent])) break;
            heap_place(at, heap[parent]);
            at = parent;
        }
        while (true) {
            const std::size_t left = 2 * at + 1;
            if (left >= heap_size) break;
            std::size_t child = left;
            if (left + 1 < heap_size && heap_higher(heap[left + 1], heap[left])) child = left + 1;
            if (!heap_higher(heap[child], entry)) break;
            heap_place(at, heap[child]);
            at = child;
        }
        heap_place(at, entry);
    }

    // Has to follow each change of a bucket's bytes, or evict would choose its victim from a stale
    // order.
    void heap_update(std::int16_t b) {
        const std::uint64_t bytes = buckets[b].bytes;
        const std::int16_t position = heap_position[b];
        if (bytes == 0) {
            if (position == kNone) return;
            heap_position[b] = kNone;
            const auto at = static_cast<std::size_t>(position);
            // The last entry fills the gap. It may come from another subtree and so may have to
            // move either way. The size is reduced first, so that the sift does not look at the
            // old last place.
            --heap_size;
            if (at != heap_size) {
                heap_place(at, heap[heap_size]);
                heap_sift(at);
            }
            return;
        }
        if (position == kNone) {
            heap_place(heap_size, HeapEntry{bytes, b});
            heap_sift(heap_size++);
            return;
        }
        heap[static_cast<std::size_t>(position)].bytes = bytes;
        heap_sift(static_cast<std::size_t>(position));
    }

    // ---- Buckets -------------------------------------------------------------

    std::optional<std::pair<std::uint16_t, OutboundVpnPacket>> pop_bucket_head(std::int16_t b) {
        // Takes the head packet out of the queued counts but does not free its slot. The slot
        // number goes to the caller, which must either free it or store it in a batch.
        FlowBucket& bucket = buckets[b];
        if (bucket.head == kNone || !slots[bucket.head].packet) return std::nullopt;
        const auto slot = static_cast<std::uint16_t>(bucket.head);
        OutboundVpnPacket packet = std::move(*slots[slot].packet);
        slots[slot].packet.reset();
        bucket.head = slots[slot].next;
        slots[slot].next = kNone;
        if (bucket.head == kNone) bucket.tail = kNone;
        const std::size_t len = packet.payload.size();
        ClassState& per_class = classes[class_of(b)];
        bucket.bytes -= len;
        --bucket.packets;
        heap_update(b);
        --counters.queued_packets;
        counters.queued_bytes -= len;
        --per_class.queued;
        // An emptied bucket stays active and on its lists, so a flow that refills it soon neither
        // counts as new again nor gets a fresh deficit. As an idle bucket it may be given to
        // another flow. `count`, `lastcount` and `drop_next` are kept for the resume test in
        // serve_bucket.
        if (bucket.packets == 0) {
            per_class.idle_buckets.insert(rank_of(b));
            if (bucket.class_link.list != ListKind::None) --per_class.eligible;
            bucket.first_above_time.reset();
            bucket.dropping = false;
        }
        return std::pair{slot, std::move(packet)};
    }

    void free_slot(std::uint16_t slot) { free_slots[free_slot_count++] = slot; }

    // Makes a bucket inactive by taking it off its class list and its destination. It must hold no
    // packets, since `eligible` is not adjusted here. The key and its index entry stay, and the
    // caller decides whether the bucket joins the free set or goes straight to a new flow.
    void release_bucket(std::int16_t b) {
        FlowBucket& bucket = buckets[b];
        classes[class_of(b)].idle_buckets.erase(rank_of(b));
        if (bucket.destination_entry == kNone) return;
        unlink_bucket(b);
        destination_forget(b);
        --counters.active_buckets;
    }

    // Prefers an inactive bucket and otherwise takes an active one that ran empty. Nullopt means
    // that all buckets of the class hold packets. The bucket returned is in neither set and may
    // still be indexed under its former key, which offer removes.
    std::optional<std::int16_t> allocate_bucket(std::size_t c) {
        ClassState& per_class = classes[c];
        if (const auto rank = per_class.free_buckets.smallest()) {
            per_class.free_buckets.erase(*rank);
            return bucket_of(c, *rank);
        }
        if (const auto rank = per_class.idle_buckets.smallest()) {
            const std::int16_t b = bucket_of(c, *rank);
            per_class.idle_buckets.erase(*rank);
            release_bucket(b);
            return b;
        }
        return std::nullopt;
    }

    // Discards the head packet of `b` for good and returns its slot.
    bool discard_head(std::int16_t b) {
        auto popped = pop_bucket_head(b);
        if (!popped) return false;
        free_slot(popped->first);
        // The sink runs with the queue's lock held, so time spent in it delays other users of the
        // queue.
        if (owner.discarded_) owner.discarded_(std::move(popped->second.payload));
        return true;
    }

    // ---- Offer ---------------------------------------------------------------

    // One round of shedding; true when the offered packet was discarded.
    bool evict(std::int16_t own, std::uint64_t len, std::uint64_t& result) {
        // The victim is the bucket with the most bytes, unless the offered packet would lift its
        // own flow above that: with 9000 bytes at the top, 8000 in the own bucket and 1500
        // offered, 9500 exceeds 9000 and the own flow pays. A flow without a bucket weighs only
        // the offered bytes, and if the top backlog is smaller than those, the offered packet is
        // the one discarded.
        const std::int16_t top = heap_size > 0 ? heap[0].bucket : kNone;
        std::int16_t victim = top;
        if (own != kNone) {
            if (top == kNone || buckets[top].bytes < buckets[own].bytes + len) victim = own;
        } else if (top == kNone || buckets[top].bytes < len) {
            bump(counters.overlimit_drops);
            ++result;
            return true;
        }
        // Sheds about half the victim's packets, from 1 to 64, oldest first, so that one round
        // makes room for several offers. The own bucket counts the offered packet as well: 7
        // queued plus 1 gives 4.
        const std::uint64_t count =
            std::clamp<std::uint64_t>((buckets[victim].packets + (victim == own ? 1 : 0)) / 2, 1, 64);
        for (std::uint64_t i = 0; i < count; ++i) {
            // Fails only for an own bucket that is already empty, where the offered packet is all
            // that the flow has left to give.
            if (!discard_head(victim)) {
                bump(counters.overlimit_drops);
                ++result;
                return true;
            }
            bump(counters.overlimit_drops);
            ++result;
            if (buckets[victim].packets == 0) {
                release_bucket(victim);
                classes[class_of(victim)].free_buckets.insert(rank_of(victim));
            }
        }
        return false;
    }

    // Wakes a waiter only when the class goes from no eligible bucket to some. A packet that lands
    // in a parked bucket wakes nobody; retiring the batch in flight does that. The result is the
    // number of packets discarded by this offer, the offered one included if it was refused.
    std::uint64_t enqueue(OutboundVpnPacket&& packet) {
        const std::size_t c = class_index(packet.queue_class);
        ClassState& per_class = classes[c];
        const bool had_eligible = per_class.eligible > 0;
        const std::uint64_t len = packet.payload.size();
        std::uint64_t result = offer(std::move(packet), c, len);
        if (!had_eligible && per_class.eligible > 0) {
            bump(counters.notifications);
            owner.wakeups_[c].notify_one();
        }
        return result;
    }

    // Moves from `packet` only where it is put into its slot. On a refusal the caller therefore
    // still has the payload, which enqueue_vpn_packet relies on.
    std::uint64_t offer(OutboundVpnPacket&& packet, std::size_t c, std::uint64_t len) {
        if (stopped) {
            bump(counters.cancelled_packets);
            return 1;
        }
        if (len > mtu || len > kMaxQueuedPacketBytes) {
            bump(counters.overlimit_drops);
            return 1;
        }
        BucketKey key = key_of(packet);
        const std::int16_t own = find_bucket(key);
        std::uint64_t result = 0;
        // Selected bytes count towards the bound because batches still hold those buffers. Each
        // round discards a queued packet or gives up the offered one, so the loop ends. `own`
        // stays valid across rounds: shedding may make that bucket inactive but does not change
        // its key.
        while (free_slot_count == 0 || counters.queued_bytes + len + counters.selected_bytes > byte_bound)
            if (evict(own, len, result)) return result;

        const std::uint16_t slot = free_slots[--free_slot_count];
        ClassState& per_class = classes[c];
        std::int16_t b = own;
        if (b != kNone) {
            // An empty bucket found by key may be free or idle. It leaves both sets, so that
            // allocate_bucket cannot give it to another flow while it holds packets.
            if (buckets[b].packets == 0) {
                per_class.free_buckets.erase(rank_of(b));
                per_class.idle_buckets.erase(rank_of(b));
            }
        } else {
            const auto allocated = allocate_bucket(c);
            if (!allocated) {
                // The slot was taken before a bucket was found, so it goes back. The result adds
                // the offered packet to those already shed for it.
                free_slot(slot);
                bump(counters.overlimit_drops);
                return result + 1;
            }
            b = *allocated;
            FlowBucket& bucket = buckets[b];
            // A reused bucket may still be indexed under its former key. That entry has to go
            // before the key is replaced, because erasing needs the old hash. The resets below
            // keep the new flow from inheriting the old one's drop state.
            if (bucket.key) bucket_index.erase(bucket.key->hash, b);
            bucket.head = bucket.tail = kNone;
            bucket.first_above_time.reset();
            bucket.drop_next.reset();
            bucket.count = bucket.lastcount = 0;
            bucket.dropping = false;
            bucket.packets = bucket.bytes = 0;
            bucket.deficit = 0;
            bucket.key = std::move(key);
            bucket_index.insert(bucket.key->hash, b);
        }

        FlowBucket& bucket = buckets[b];
        slots[slot].packet.emplace(std::move(packet));
        slots[slot].next = kNone;
        if (bucket.tail != kNone)
            slots[bucket.tail].next = static_cast<std::int16_t>(slot);
        else
            bucket.head = static_cast<std::int16_t>(slot);
        bucket.tail = static_cast<std::int16_t>(slot);
        ++bucket.packets;
        bucket.bytes += len;
        heap_update(b);

        // A bucket that becomes active starts as New with one MTU of deficit. It joins its
        // destination's lists in either case, but a class list only if that destination has no
        // batch in flight; otherwise unpark adds it later. A bucket that is already active keeps
        // its place and its deficit.
        if (bucket.destination_entry == kNone) {
            destination_move(b, ListKind::New);
            if (BusyDestination* busy = busy_entry(c, bucket.key->destination))
                busy->parked = true;
            else
                push_bucket_tail(b, ListKind::New);
            bucket.deficit = static_cast<std::int64_t>(mtu);
            ++counters.active_buckets;
        }
        // A parked bucket is not counted here but in unpark, when it returns to a class list.
        if (bucket.packets == 1 && bucket.class_link.list != ListKind::None) ++per_class.eligible;
        ++counters.queued_packets;
        counters.queued_bytes += len;
        ++per_class.queued;
        // The peaks include selected packets, which keep their slots until retirement.
        counters.peak_packets = std::max(counters.peak_packets, counters.queued_packets + counters.selected_packets);
        counters.peak_bytes = std::max(counters.peak_bytes, counters.queued_bytes + counters.selected_bytes);
        counters.peak_active_buckets = std::max(counters.peak_active_buckets, counters.active_buckets);
        return result;
    }

    // ---- Selection -----------------------------------------------------------

    void advance_drop_next(FlowBucket& bucket) const {
        // Steps from the previous deadline and not from the current time, so a late selection does
        // not stretch the drop schedule.
        if (bucket.drop_next) bucket.drop_next = codel_control_law(*bucket.drop_next, bucket.count, kCodelInterval);
    }

    void select_bucket_head(std::int16_t b, Instant now, std::optional<SelectedBatch>& batch,
                            const std::shared_ptr<VpnOutboundQueue>& queue,
                            const std::shared_ptr<telemetry::StatusHub>& status_hub) {
        // The bucket must have a head packet, as the pop is not checked. The slot is not freed but
        // recorded in the batch, and retire returns it.
        auto popped = pop_bucket_head(b);
        auto& [slot, packet] = *popped;
        const std::uint64_t len = packet.payload.size();
        buckets[b].deficit -= static_cast<std::int64_t>(len);
        ++counters.selected_packets;
        counters.selected_bytes += len;
        counters.peak_selected_packets = std::max(counters.peak_selected_packets, counters.selected_packets);
        record_residence(counters.queue_residence, residence_sample(packet.offered_at, now));
        // The first packet sets the batch's destination, authorization and forwarding; later ones
        // have passed the `fits` test in serve_bucket. Once `queue_` is set, destroying the batch
        // retires it.
        if (!batch) {
            batch.emplace(SelectedBatch{});
            batch->destination_ = packet.destination;
            batch->authorization_ = std::move(packet.authorization);
            batch->forwarding_ = std::move(packet.forwarding);
            batch->selected_at_ = now;
            batch->oldest_offered_ = packet.offered_at;
            batch->class_ = static_cast<QueueClass>(class_of(b));
            batch->queue_ = queue;
            batch->status_hub_ = status_hub;
        }
        batch->oldest_offered_ = std::min(batch->oldest_offered_, packet.offered_at);
        batch->total_bytes_ += len;
        batch->slots_[batch->count_] = slot;
        batch->payloads_[batch->count_] = std::move(packet.payload);
        ++batch->count_;
    }

    // Runs CoDel on the head packets of `b` until one is delivered into the
    // batch, one does not fit it, or the bucket runs empty.
    Served serve_bucket(std::int16_t b, Instant now, std::optional<SelectedBatch>& batch,
                        const std::shared_ptr<VpnOutboundQueue>& queue,
                        const std::shared_ptr<telemetry::StatusHub>& status_hub) {
        FlowBucket& bucket = buckets[b];
        const std::uint64_t target_ns = residence_sample(Instant{}, Instant{} + kCodelTarget);
        bool deliver_next = false;
        bool in_drop_loop = false;
        const auto deliver = [&] {
            select_bucket_head(b, now, batch, queue, status_hub);
            return Served::Delivered;
        };
        while (true) {
            if (bucket.head == kNone) {
                bucket.first_above_time.reset();
                bucket.dropping = false;
                return Served::Empty;
            }
            OutboundVpnPacket& packet = *slots[bucket.head].packet;
            const std::uint64_t len = packet.payload.size();
            // An empty batch accepts any packet, so one larger than the batch limit still gets
            // through alone. The strict comparison with + 1 admits a total of exactly kBatchBytes.
            const bool fits = !batch || (same_destination(packet.destination, batch->destination_) &&
                                         same_authorization_handle(packet.authorization, batch->authorization_) &&
                                         batch->total_bytes_ + len < kBatchBytes + 1);

            bool ok_to_drop = false;
            // A drop is allowed only after waiting times have stayed at or above the target for a
            // whole interval. The first such packet just sets the time. A shorter wait clears it,
            // and so does a queue with no more than one MTU besides this packet. `queued_bytes`
            // covers all flows, not just this bucket.
            if (residence_sample(packet.offered_at, now) < target_ns || counters.queued_bytes - len <= mtu) {
                bucket.first_above_time.reset();
            } else if (!bucket.first_above_time) {
                bucket.first_above_time = now + kCodelInterval;
            } else {
                ok_to_drop = now >= *bucket.first_above_time;
            }
            // Runs after a drop on schedule: the packet now at the head decides whether the next
            // drop is scheduled or the dropping state ends.
            if (in_drop_loop) {
                if (ok_to_drop)
                    advance_drop_next(bucket);
                else
                    bucket.dropping = false;
            }
            // Comes before this packet can be marked or dropped, so one that belongs in another
            // batch stays at the head unchanged. The CoDel times above have been updated for it
            // all the same.
            if (!fits) return Served::DoesNotFit;
            if (deliver_next) return deliver();

            // In the dropping state packets pass until `drop_next` is due. Each drop then raises
            // `count`, which shortens the gaps: count 4 gives half an interval, count 9 a third. A
            // packet that can carry the congestion mark is marked and delivered in place of the
            // drop.
            if (bucket.dropping) {
                if (!ok_to_drop) {
                    bucket.dropping = false;
                    return deliver();
                }
                if (!bucket.drop_next || now < *bucket.drop_next) return deliver();
                if (bucket.count != std::numeric_limits<std::uint32_t>::max()) ++bucket.count;
                in_drop_loop = true;
                if (mark(packet)) {
                    advance_drop_next(bucket);
                    return deliver();
                }
                codel_drop(b);
                continue;
            }
            if (!ok_to_drop) return deliver();

            // Enters the dropping state. If the last deadline is less than 16 intervals back and
            // the previous spell raised the count by at least 2, the rate picks up from there:
            // count 5 and lastcount 1 give 4, so the next drop is due after half an interval.
            // Otherwise the count restarts at 1 and a whole interval.
            const std::uint32_t delta = bucket.count > bucket.lastcount ? bucket.count - bucket.lastcount : 0;
            const bool resume =
                delta >= 2 && bucket.drop_next &&
                residence_sample(*bucket.drop_next, now) < 16 * residence_sample(Instant{}, Instant{} + kCodelInterval);
            bucket.count = resume ? delta : 1;
            bucket.lastcount = bucket.count;
            bucket.dropping = true;
            bucket.drop_next = codel_control_law(now, bucket.count, kCodelInterval);
            in_drop_loop = false;
            if (mark(packet)) return deliver();
            codel_drop(b);
            // Entry drops a single packet: the next head is delivered without another drop,
            // provided that it fits the batch.
            deliver_next = true;
        }
    }

    bool mark(OutboundVpnPacket& packet) {
        if (!mark_congestion_experienced(packet.payload)) return false;
        bump(counters.ecn_marks);
        return true;
    }

    void codel_drop(std::int16_t b) {
        discard_head(b);
        // take_vpn_batch reports these drops to the status hub, from the change in this counter.
        bump(counters.codel_drops);
    }

    // Fills one batch from the class's buckets. The caller must have found a selection budget
    // above zero, because the first packet is taken without comparing against it and the batch
    // needs a free place in `busy`.
    void take(std::size_t c, Instant now, const std::shared_ptr<VpnOutboundQueue>& queue,
              const std::shared_ptr<telemetry::StatusHub>& status_hub, std::optional<SelectedBatch>& batch) {
        ClassState& per_class = classes[c];
        const std::size_t budget = selection_budget(c);
        while (true) {
            if (batch && batch->count_ >= budget) break;
            // New buckets come before Old ones, so a flow that just started is served ahead of
            // those with a standing backlog.
            std::int16_t b = per_class.lists[0].head;
            if (b == kNone) b = per_class.lists[1].head;
            if (b == kNone) break;
            FlowBucket& bucket = buckets[b];
            // A spent bucket gets one MTU and goes to the tail of Old. With an MTU of 1400 and
            // packets of 1000 bytes the deficit runs 1400, 400, -600, and the next round starts at
            // 800, so the overdraft is paid back.
            if (bucket.deficit <= 0) {
                bucket.deficit += static_cast<std::int64_t>(mtu);
                push_bucket_tail(b, ListKind::Old);
                destination_move(b, ListKind::Old);
                continue;
            }
            // An empty New bucket passes through Old before it is released. If it were released at
            // once, its flow could send a little, run empty and return as New ahead of the others
            // each time.
            if (bucket.packets == 0) {
                bucket.first_above_time.reset();
                bucket.dropping = false;
                if (bucket.class_link.list == ListKind::New) {
                    push_bucket_tail(b, ListKind::Old);
                    destination_move(b, ListKind::Old);
                } else {
                    release_bucket(b);
                    per_class.free_buckets.insert(rank_of(b));
                }
                continue;
            }
            // A destination has at most one batch in flight per class. The bucket leaves the class
            // list but stays on its destination's list, from which unpark restores it. The batch
            // being built enters `busy` only after the loop, so its own destination is not parked
            // here.
            if (BusyDestination* busy = busy_entry(c, bucket.key->destination)) {
                busy->parked = true;
                --per_class.eligible;
                unlink_bucket(b);
                continue;
            }
            // The first packet that does not fit closes the batch, even if another bucket has one
            // that would. The bucket stays where it is and is first in line for the next
            // selection.
            if (serve_bucket(b, now, batch, queue, status_hub) == Served::DoesNotFit) break;
        }
        if (batch) {
            per_class.busy[per_class.busy_count++] = BusyDestination{batch->destination_, false};
            per_class.in_flight += batch->count_;
            bump(counters.batches);
        }
    }

    // Packets a selection may take now: 0 when the class's window is closed.
    std::size_t selection_budget(std::size_t c) const {
        // `reserve` is what is in flight plus one packet for each destination place still open
        // after this batch. With 4 places and a window of 64, for example, one busy destination
        // with 10 packets gives 10 + 3 - 1 = 12 and leaves 52, cut to kBatchPackets. The first
        // test also keeps the subtraction from going below zero.
        const ClassState& per_class = classes[c];
        if (per_class.busy_count > kClassBusyDestinations - 1) return 0;
        const std::size_t reserve = per_class.in_flight + (kClassBusyDestinations - 1) - per_class.busy_count;
        if (reserve >= kClassInFlightPackets) return 0;
        if (stopped) return 0;
        return std::min(kClassInFlightPackets - reserve, kBatchPackets);
    }

    // ---- Retirement and stop -------------------------------------------------

    void retire(SelectedBatch& batch, Instant now) {
        // Undoes what take recorded, delivered or not. The batch must still have its slots, count,
        // bytes and destination, so SelectedBatch::retire clears them only afterwards.
        const std::size_t c = class_index(batch.class_);
        ClassState& per_class = classes[c];
        const std::size_t n = batch.count_;
        for (std::size_t i = 0; i < n; ++i)
            free_slot(batch.slots_[i]);
        counters.selected_packets -= n;
        counters.selected_bytes -= batch.total_bytes_;
        per_class.in_flight -= n;

        bool parked = false;
        for (std::size_t i = 0; i < per_class.busy_count; ++i) {
            if (!same_destination(per_class.busy[i].destination, batch.destination_)) continue;
            // The flag has to be read before the last entry is moved over this one. The order of
            // the entries does not matter, since lookups scan them all.
            parked = per_class.busy[i].parked;
            per_class.busy[i] = std::move(per_class.busy[per_class.busy_count - 1]);
            per_class.busy[--per_class.busy_count] = BusyDestination{};
            break;
        }
        if (parked) unpark(c, batch.destination_);

        // One sample of each kind per batch; the second runs from the offer of its oldest packet.
        record_residence(counters.selected_residence, residence_sample(batch.selected_at_, now));
        record_residence(counters.offer_to_completion, residence_sample(batch.oldest_offered_, now));
        if (!batch.delivered_) bump(counters.selected_drops, n);
        // The retired batch gave back window space and its destination, so a waiter may now find
        // work. `queued` includes packets of parked buckets, so the waiter may also find nothing
        // and wait again.
        if (per_class.queued > 0 && !stopped) {
            bump(counters.notifications);
            owner.wakeups_[c].notify_one();
        }
    }

    void unpark(std::size_t c, const Destination& destination) {
        // Without an entry there is nothing to restore: the parked buckets were emptied and
        // released by shedding or by drain.
        const std::int16_t entry = find_destination(destination, destination_hash(destination));
        if (entry == kNone) return;
        for (const ListKind kind : {ListKind::New, ListKind::Old}) {
            // Following the destination links is sound because push_bucket_tail changes only the
            // class links. Each bucket returns to its own kind of list in the destination's order.
            // One that was still on a class list just moves to the tail and is not counted as
            // eligible a second time.
            for (std::int16_t b = destinations[entry].lists[c][list_index(kind)].head; b != kNone;
                 b = buckets[b].destination_link.next) {
                if (buckets[b].class_link.list == ListKind::None && buckets[b].packets > 0) ++classes[c].eligible;
                push_bucket_tail(b, kind);
            }
        }
    }

    // Empties the buckets through the heap and then makes the active ones inactive. Batches in
    // flight are left alone and return their slots when they retire. `stopped` is set first and
    // not cleared again; a later call finds the queue empty and returns 0.
    std::uint64_t drain() {
        stopped = true;
        const std::uint64_t n = counters.queued_packets;
        while (heap_size > 0)
            discard_head(heap[0].bucket);
        for (std::int16_t e = 0; e < static_cast<std::int16_t>(kFlowBuckets); ++e) {
            DestinationEntry& entry = destinations[e];
            // A null destination can be a real entry, so an entry is passed over only when it has
            // no buckets either.
            if (!entry.destination && entry.empty()) continue;
            for (std::size_t c = 0; c < 2; ++c) {
                for (auto& ends : entry.lists[c]) {
                    for (std::int16_t b = ends.head; b != kNone;) {
                        // The successor is read before the node is reset. The nodes need no single
                        // removal, because the list ends are cleared as a whole after the walk.
                        const std::int16_t next = buckets[b].destination_link.next;
                        unlink_bucket(b);
                        buckets[b].destination_link = Link{};
                        buckets[b].destination_entry = kNone;
                        classes[c].idle_buckets.erase(rank_of(b));
                        classes[c].free_buckets.insert(rank_of(b));
                        --counters.active_buckets;
                        b = next;
                    }
                    ends = ListEnds{};
                }
            }
            destination_index.erase(entry.hash, e);
            entry = DestinationEntry{};
            free_destinations[free_destination_count++] = e;
        }
        bump(counters.cancelled_packets, n);
        return n;
    }
};

// ---- Snapshot text ----------------------------------------------------------

std::string debug_form(const QueueSnapshot& s) {
    std::string text = "QueueSnapshot { ";
    // Each number brings its own trailing comma, so the first nested snapshot can follow directly.
    const auto add = [&text](std::string_view name, std::uint64_t value) {
        text.append(name).append(": ").append(std::to_string(value)).append(", ");
    };
    add("queued_packets", s.queued_packets);
    add("queued_bytes", s.queued_bytes);
    add("selected_packets", s.selected_packets);
    add("selected_bytes", s.selected_bytes);
    add("active_buckets", s.active_buckets);
    add("peak_packets", s.peak_packets);
    add("peak_bytes", s.peak_bytes);
    add("peak_active_buckets", s.peak_active_buckets);
    add("peak_selected_packets", s.peak_selected_packets);
    add("overlimit_drops", s.overlimit_drops);
    add("codel_drops", s.codel_drops);
    add("ecn_marks", s.ecn_marks);
    add("selected_drops", s.selected_drops);
    add("cancelled_packets", s.cancelled_packets);
    add("notifications", s.notifications);
    add("batches", s.batches);
    text.append("queue_residence: ").append(debug_form(s.queue_residence));
    text.append(", selected_residence: ").append(debug_form(s.selected_residence));
    text.append(", offer_to_completion: ").append(debug_form(s.offer_to_completion));
    text.append(" }");
    return text;
}

// ---- Lock -------------------------------------------------------------------

QueueGuard::QueueGuard(VpnOutboundQueue& queue)
    : queue_(&queue), lock_(queue.mutex_), exceptions_(std::uncaught_exceptions()) {}

// More exceptions in flight than at construction means that a throw is leaving the guarded block,
// perhaps with its changes half made, so the queue is marked as poisoned. Comparing counts keeps a
// guard that is taken and released during an unwinding from doing so. A guard that no longer owns
// the lock does nothing.
QueueGuard::~QueueGuard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) queue_->poisoned_ = true;
}

// Refers to the live counters, so the reference may be used only while the guard is held;
// vpn_queue_snapshot returns a copy.
const QueueSnapshot& QueueGuard::counters() const {
    return queue_->state_->counters;
}
bool QueueGuard::stopped() const {
    return queue_->state_->stopped;
}

// `poisoned_` is read under the mutex, as it is also set there. A poisoned queue gives its State
// error and the mutex is unlocked again, so the caller holds nothing.
std::expected<QueueGuard, errors::ServiceError> lock_vpn_outbound_queue(VpnOutboundQueue& queue) {
    QueueGuard guard(queue);
    if (queue.poisoned_) {
        guard.lock_.unlock();
        return std::unexpected(poisoned_error());
    }
    return guard;
}

// ---- The queue --------------------------------------------------------------

VpnOutboundQueue::VpnOutboundQueue(Private, std::uint16_t mtu, std::shared_ptr<const platform::runtime::Clock> clock)
    : mtu_(mtu), clock_(std::move(clock)), state_(std::make_unique<QueueState>(*this, mtu)) {}

// A selected batch holds a shared reference to its queue, so none is in flight by now. The first
// lock has to end before the guard takes the same mutex, and the log line is written after both
// are released.
VpnOutboundQueue::~VpnOutboundQueue() {
    {
        std::unique_lock lock(mutex_);
        if (poisoned_) return;
        state_->drain();
    }
    QueueSnapshot final_counters;
    {
        auto guard = lock_vpn_outbound_queue(*this);
        if (!guard) return;
        final_counters = guard->counters();
    }
    KLOG_INFO(kQueueLogTarget, "VPN outbound queue stopped",
              platform::logging::field("queue", debug_form(final_counters)));
}

std::expected<std::shared_ptr<VpnOutboundQueue>, errors::ServiceError> new_vpn_outbound_queue(
    std::uint16_t mtu, std::shared_ptr<const platform::runtime::Clock> clock) {
    // With an MTU of zero, take would add nothing to a spent bucket's deficit, which could then
    // never become positive.
    if (mtu == 0) return errors::config_error(std::string(kInvalidMtuText));
    return std::make_shared<VpnOutboundQueue>(VpnOutboundQueue::Private{}, mtu, std::move(clock));
}

// Returns how many packets the offer cost, the offered one included if it was refused. On a
// poisoned queue the packet is freed with the parameter and does not reach the sink.
std::expected<std::uint64_t, errors::ServiceError> enqueue_vpn_packet(VpnOutboundQueue& queue,
                                                                      OutboundVpnPacket packet) {
    auto guard = lock_vpn_outbound_queue(queue);
    if (!guard) return std::unexpected(std::move(guard.error()));
    const std::uint64_t discarded = queue.state_->enqueue(std::move(packet));
    // A refused packet keeps its buffer; a queued one was moved from.
    if (queue.discarded_ && packet.payload.capacity() != 0) queue.discarded_(std::move(packet.payload));
    return discarded;
}

void set_vpn_queue_discard_sink(VpnOutboundQueue& queue, DiscardedPayloads sink) {
    // Locks the mutex directly and so works on a poisoned queue too. An empty sink is allowed,
    // since both places that call it test it first.
    std::lock_guard lock(queue.mutex_);
    queue.discarded_ = std::move(sink);
}

// An error means a poisoned queue. Nullopt means that nothing can be taken now: the window is
// closed, no packet is eligible, CoDel dropped what there was, or the queue is stopped. `batch` is
// declared outside the locked block because its destructor takes the same lock.
BatchResult take_vpn_batch(const std::shared_ptr<VpnOutboundQueue>& queue, QueueClass queue_class,
                           const std::shared_ptr<telemetry::StatusHub>& status_hub) {
    std::optional<SelectedBatch> batch;
    std::uint64_t codel_drops = 0;
    Instant now{};
    {
        auto guard = lock_vpn_outbound_queue(*queue);
        if (!guard) return std::unexpected(std::move(guard.error()));
        QueueState& state = *queue->state_;
        const std::size_t c = class_index(queue_class);
        if (state.selection_budget(c) == 0) return std::nullopt;
        now = queue->clock_->now();
        // The drops are taken as a difference here, so that the status hub can be told after the
        // lock is released.
        const std::uint64_t drops_before = state.counters.codel_drops;
        state.take(c, now, queue, status_hub, batch);
        codel_drops = state.counters.codel_drops - drops_before;
    }
    if (status_hub)
        for (std::uint64_t i = 0; i < codel_drops; ++i)
            telemetry::count_dropped_packet(*status_hub);
    if (batch)
        relay::metrics::relay_metrics().record_phase_sample(
            relay::metrics::SendPathKind::ReservedLiveSession, relay::metrics::SendPhase::SelectedQueueOldest,
            relay::metrics::ElapsedTime::between(batch->oldest_offered(), now));
    return batch;
}

// The waiters are woken after `stopped` is set and the lock released, so one that tries again
// finds a stopped queue and returns nullopt. The hub counts each discarded packet as dropped; a
// second call discards none.
std::expected<void, errors::ServiceError> stop_vpn_outbound_queue(VpnOutboundQueue& queue,
                                                                  telemetry::StatusHub& status_hub) {
    std::uint64_t discarded = 0;
    {
        auto guard = lock_vpn_outbound_queue(queue);
        if (!guard) return std::unexpected(std::move(guard.error()));
        discarded = queue.state_->drain();
    }
    for (std::uint64_t i = 0; i < discarded; ++i)
        telemetry::count_dropped_packet(status_hub);
    queue.wakeups_[0].notify_waiters();
    queue.wakeups_[1].notify_waiters();
    return {};
}

namespace {
BatchResult stop_for_shutdown(VpnOutboundQueue& queue, telemetry::StatusHub& status_hub) {
    if (auto stopped = stop_vpn_outbound_queue(queue, status_hub); !stopped)
        return std::unexpected(std::move(stopped.error()));
    return std::nullopt;
}
}  // namespace

// The parameters are passed by value so that the coroutine's frame keeps them alive across the
// wait. It ends with a batch, an error, or nullopt once the queue is stopped, which a shutdown
// brings about here.
platform::runtime::Task<BatchResult> wait_vpn_batch(std::shared_ptr<VpnOutboundQueue> queue, QueueClass queue_class,
                                                    platform::runtime::CancellationToken shutdown,
                                                    std::shared_ptr<telemetry::StatusHub> status_hub) {
    while (true) {
        // Subscribes before the attempt, so that a packet offered between an empty attempt and the
        // wait falls within the subscription.
        auto wakeup = queue->wakeups_[class_index(queue_class)].subscribe();
        if (shutdown.is_cancelled()) co_return stop_for_shutdown(*queue, *status_hub);
        auto taken = take_vpn_batch(queue, queue_class, status_hub);
        if (!taken || taken->has_value()) co_return std::move(taken);
        {
            // An empty attempt does not say whether the queue is stopped or just has nothing to
            // give, and only the second is worth waiting for.
            auto guard = lock_vpn_outbound_queue(*queue);
            if (!guard) co_return std::unexpected(std::move(guard.error()));
            if (guard->stopped()) co_return std::nullopt;
        }
        // Parked on the token and the class's wake-up directly.
        auto waiting = platform::runtime::first_of(shutdown.cancelled_source(), wakeup.source());
        const std::size_t woken = co_await std::move(waiting);
        // Index 0 is the shutdown source, the first argument of first_of. After a wake-up of the
        // class the loop tries again, as another taker may have been faster.
        if (woken == 0) co_return stop_for_shutdown(*queue, *status_hub);
    }
}

// For callers that wait by other means. Like wait_vpn_batch, they should subscribe before they try
// to take a batch.
platform::runtime::Notify::Subscription subscribe_vpn_batch_wakeup(const VpnOutboundQueue& queue,
                                                                   QueueClass queue_class) {
    return queue.wakeups_[class_index(queue_class)].subscribe();
}

std::expected<QueueSnapshot, errors::ServiceError> vpn_queue_snapshot(VpnOutboundQueue& queue) {
    auto guard = lock_vpn_outbound_queue(queue);
    if (!guard) return std::unexpected(std::move(guard.error()));
    return guard->counters();
}

// The same for each queue, since the tables are arrays inside QueueState. The packets' payload
// buffers are not included.
std::size_t vpn_queue_storage_bytes(const VpnOutboundQueue&) {
    return sizeof(VpnOutboundQueue) + sizeof(QueueState);
}

void log_vpn_batching_stopped(std::uint64_t batches, std::uint64_t packets, std::uint64_t ip_bytes,
                              std::uint64_t encoded_bytes) {
    KLOG_INFO(kSenderLogTarget, "VPN packet batching stopped", platform::logging::field("batches", batches),
              platform::logging::field("packets", packets), platform::logging::field("ip_bytes", ip_bytes),
              platform::logging::field("encoded_bytes", encoded_bytes));
}

// ---- Selected batch ---------------------------------------------------------

SelectedBatch::SelectedBatch(SelectedBatch&& other) noexcept {
    take_from(other);
}

// The batch held so far is retired first; otherwise its slots and its busy destination would stay
// taken. Self-assignment is skipped because retiring would empty the batch.
SelectedBatch& SelectedBatch::operator=(SelectedBatch&& other) noexcept {
    if (this != &other) {
        retire();
        take_from(other);
    }
    return *this;
}

// Leaves `other` without a queue and with a count of zero, so its destructor has nothing to retire
// and the slots are returned once.
void SelectedBatch::take_from(SelectedBatch& other) noexcept {
    for (std::size_t i = 0; i < kBatchPackets; ++i)
        payloads_[i] = std::move(other.payloads_[i]);
    slots_ = other.slots_;
    count_ = std::exchange(other.count_, 0);
    destination_ = std::move(other.destination_);
    authorization_ = std::move(other.authorization_);
    // A moved-from optional still holds a value, so it is emptied explicitly.
    other.authorization_.reset();
    forwarding_ = std::move(other.forwarding_);
    oldest_offered_ = other.oldest_offered_;
    selected_at_ = other.selected_at_;
    queue_ = std::move(other.queue_);
    status_hub_ = std::move(other.status_hub_);
    class_ = other.class_;
    total_bytes_ = std::exchange(other.total_bytes_, 0);
    delivered_ = std::exchange(other.delivered_, false);
}

SelectedBatch::~SelectedBatch() {
    retire();
}

void SelectedBatch::free_payloads() {
    // Swapping with an empty temporary frees the buffer now, where clearing would keep its
    // capacity.
    for (std::size_t i = 0; i < count_; ++i)
        Bytes().swap(payloads_[i]);
}

void SelectedBatch::release_handles() {
    authorization_.reset();
    forwarding_.reset();
}

// Without `queue_` it returns at once, so a repeated call or the destructor after a move does
// nothing. Packets of a batch not marked as delivered count as dropped. If the queue is poisoned,
// its own counts stay as they are, but the hub is still told and the buffers are freed.
void SelectedBatch::retire() noexcept {
    if (!queue_) return;
    // This may be the last reference to the queue, so it has to outlive the guard: the mutex must
    // not be destroyed while it is locked.
    const std::shared_ptr<VpnOutboundQueue> queue = std::move(queue_);
    {
        auto guard = lock_vpn_outbound_queue(*queue);
        if (!guard) {
            KLOG_ERROR(kQueueLogTarget, "VPN selected batch retirement failed",
                       platform::logging::field("error", errors::to_string(guard.error())));
        } else {
            queue->state_->retire(*this, queue->clock_->now());
        }
    }
    if (!delivered_ && status_hub_)
        for (std::size_t i = 0; i < count_; ++i)
            telemetry::count_dropped_packet(*status_hub_);
    status_hub_.reset();
    free_payloads();
    release_handles();
    destination_.reset();
    count_ = 0;
    total_bytes_ = 0;
    delivered_ = false;
}

}  // namespace korvane::mesh_vpn::service::queue
