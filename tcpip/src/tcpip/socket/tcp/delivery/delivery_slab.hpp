// The delivery groups of one interface, held in its context beside the
// socket set: slots of `DeliveryGroup` named by a `GroupHandle` (slot index
// and generation, checked on every use), a free-slot list, the maximum slot
// count and the delivery-error latch that keeps the first accounting error
// a socket reported.
#pragma once

#include "tcpip/socket/tcp/delivery/delivery_group.hpp"
#include "tcpip/socket/tcp/delivery/tcp_delivery_error.hpp"
#include "tcpip/stack_time/stack_clock.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <vector>

namespace korvane::tcpip::socket::tcp::delivery {

class DeliverySlab {
public:
    // The least number of slots the vector grows to.
    static constexpr std::size_t kMinSlots = 4;

    // The most groups the slab holds; the socket driver sets it at start to
    // the stack's effective TCP socket limit. Accounting when a group
    // already exists.
    std::expected<void, TcpDeliveryError> set_max_slots(std::size_t max_slots);
    std::size_t max_slots() const { return max_slots_; }

    // A new group in a free slot, or in one appended (the vector doubles, to
    // at least 4 slots, never past the maximum; Capacity at it): the cap
    // given, every instant at `now`, steady phase, the next probe 5 s on,
    // filling.
    std::expected<GroupHandle, TcpDeliveryError> create_group(std::uint64_t cap, StackInstant now);
    // StaleGroup for a handle of another generation; Accounting when the
    // slot is vacant or bytes are still outstanding; otherwise the slot is
    // freed for a later generation.
    std::expected<void, TcpDeliveryError> remove_group(GroupHandle handle);
    // The peer's retained bytes grow by `bytes` (Accounting on overflow).
    std::expected<void, TcpDeliveryError> add_retained_bytes(GroupHandle handle, std::uint64_t bytes);
    // The rate model's pass for one peer (see `model.hpp`).
    std::expected<GroupSnapshot, TcpDeliveryError> update_group_model(GroupHandle handle, StackInstant now,
                                                                      const PeerSnapshot& peer);

    // The group a handle names. A stale handle (vacant slot or another
    // generation) gives StaleGroup and always sets the latch to it.
    std::expected<DeliveryGroup*, TcpDeliveryError> lookup(GroupHandle handle);
    // The same without touching the latch, for readers.
    const DeliveryGroup* find(GroupHandle handle) const;
    // Groups held.
    std::size_t len() const { return len_; }

    // Keeps the first error; later ones do not replace it.
    void latch_delivery_error(TcpDeliveryError error) {
        if (!latched_) {
            latched_ = error;
        }
    }
    const std::optional<TcpDeliveryError>& delivery_error() const { return latched_; }

private:
    struct Slot {
        DeliveryGroup group;
        std::uint64_t generation = 0;
        bool occupied = false;
    };

    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::size_t len_ = 0;
    std::size_t max_slots_ = std::numeric_limits<std::uint32_t>::max();
    // Records carry the identity of the group they were sent in.
    std::uint64_t next_identity_ = 1;
    std::optional<TcpDeliveryError> latched_;
};

}  // namespace korvane::tcpip::socket::tcp::delivery
