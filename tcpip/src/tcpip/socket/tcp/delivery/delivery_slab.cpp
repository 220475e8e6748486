#include "tcpip/socket/tcp/delivery/delivery_slab.hpp"

#include "tcpip/socket/tcp/delivery/model.hpp"

#include <algorithm>
#include <limits>
#include <new>

namespace korvane::tcpip::socket::tcp::delivery {

std::expected<void, TcpDeliveryError> DeliverySlab::set_max_slots(std::size_t max_slots) {
    if (len_ != 0) {
        return std::unexpected(TcpDeliveryError::Accounting);
    }
    max_slots_ = std::min<std::size_t>(max_slots, std::numeric_limits<std::uint32_t>::max());
    return {};
}

std::expected<GroupHandle, TcpDeliveryError> DeliverySlab::create_group(std::uint64_t cap, StackInstant now) {
    std::uint32_t index = 0;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        if (slots_.size() >= max_slots_) {
            return std::unexpected(TcpDeliveryError::Capacity);
        }
        if (slots_.size() == slots_.capacity()) {
            const std::size_t grown = std::min(std::max(slots_.capacity() * 2, kMinSlots), max_slots_);
            try {
                slots_.reserve(grown);
            } catch (const std::bad_alloc&) {
                return std::unexpected(TcpDeliveryError::Capacity);
            }
        }
        index = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    Slot& slot = slots_[index];
    DeliveryGroup group;
    group.cap = cap;
    group.delivered_instant = now;
    group.first_sent_instant = now;
    group.last_active = now;
    group.aggregation_epoch_start = now;
    group.next_probe = now + kProbeInterval;
    group.identity = next_identity_++;
    slot.group = group;
    slot.occupied = true;
    ++len_;
    return GroupHandle{index, slot.generation};
}

std::expected<void, TcpDeliveryError> DeliverySlab::remove_group(GroupHandle handle) {
    if (handle.index >= slots_.size() || slots_[handle.index].generation != handle.generation) {
        latched_ = TcpDeliveryError::StaleGroup;
        return std::unexpected(TcpDeliveryError::StaleGroup);
    }
    Slot& slot = slots_[handle.index];
    if (!slot.occupied || slot.group.counters.original_outstanding_bytes != 0) {
        return std::unexpected(TcpDeliveryError::Accounting);
    }
    slot.occupied = false;
    ++slot.generation;
    free_.push_back(handle.index);
    --len_;
    return {};
}

std::expected<DeliveryGroup*, TcpDeliveryError> DeliverySlab::lookup(GroupHandle handle) {
    if (handle.index >= slots_.size() || !slots_[handle.index].occupied ||
        slots_[handle.index].generation != handle.generation) {
        latched_ = TcpDeliveryError::StaleGroup;
        return std::unexpected(TcpDeliveryError::StaleGroup);
    }
    return &slots_[handle.index].group;
}

const DeliveryGroup* DeliverySlab::find(GroupHandle handle) const {
    if (handle.index >= slots_.size() || !slots_[handle.index].occupied ||
        slots_[handle.index].generation != handle.generation) {
        return nullptr;
    }
    return &slots_[handle.index].group;
}

std::expected<void, TcpDeliveryError> DeliverySlab::add_retained_bytes(GroupHandle handle, std::uint64_t bytes) {
    auto group = lookup(handle);
    if (!group) {
        return std::unexpected(group.error());
    }
    std::uint64_t& retained = (*group)->retained_bytes;
    if (retained > std::numeric_limits<std::uint64_t>::max() - bytes) {
        return std::unexpected(TcpDeliveryError::Accounting);
    }
    retained += bytes;
    return {};
}

std::expected<GroupSnapshot, TcpDeliveryError> DeliverySlab::update_group_model(GroupHandle handle, StackInstant now,
                                                                                const PeerSnapshot& peer) {
    auto group = lookup(handle);
    if (!group) {
        return std::unexpected(group.error());
    }
    return delivery::update_group_model(**group, now, peer);
}

}  // namespace korvane::tcpip::socket::tcp::delivery
