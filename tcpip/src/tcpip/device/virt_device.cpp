/*
 * Passes packets between an ingress queue and an outbound queue, with one reserved outbound place
 * behind each token. receive and transmit get a place from take_place and push it on reserved_;
 * the token's end pops one, through send with a packet or discard without. Between
 * hold_transmissions and hand_over_transmissions, send stores place and packet in held_ instead,
 * and send_held empties it in order. Packet storage comes from and returns to the pool.
 */
#include "tcpip/device/virt_device.hpp"

#include "tcpip/invariant/invariant.hpp"

namespace korvane::tcpip::device {

namespace runtime = platform::runtime;

namespace {
// Tokens out at once: the interface holds a reply token and at most one
// transmit token.
constexpr std::size_t kReservedPlaces = 4;
}  // namespace

VirtDevice::Parts VirtDevice::create(runtime::mpsc::Sender<Packet> outbound, std::size_t ingress_capacity,
                                     std::size_t mtu) {
    return create(std::move(outbound), ingress_capacity, mtu, std::make_shared<PacketPool>());
}

VirtDevice::Parts VirtDevice::create(runtime::mpsc::Sender<Packet> outbound, std::size_t ingress_capacity,
                                     std::size_t mtu, std::shared_ptr<PacketPool> pool) {
    auto [ingress_sender, ingress_receiver] = runtime::mpsc::channel<Packet>(ingress_capacity);
    auto available = std::make_shared<std::atomic<bool>>(false);
    // available is copied here and moved into Parts below, so both hold the same atomic.
    auto device =
        std::make_shared<VirtDevice>(std::move(outbound), std::move(ingress_receiver), available, mtu, std::move(pool));
    return Parts{std::move(device), std::move(ingress_sender), std::move(available)};
}

VirtDevice::VirtDevice(runtime::mpsc::Sender<Packet> outbound, runtime::mpsc::Receiver<Packet> ingress,
                       std::shared_ptr<std::atomic<bool>> ingress_available, std::size_t mtu,
                       std::shared_ptr<PacketPool> pool)
    : outbound_(std::move(outbound)),
      ingress_(std::move(ingress)),
      ingress_available_(std::move(ingress_available)),
      mtu_(mtu),
      pool_(std::move(pool)) {
    reserved_.reserve(kReservedPlaces);
}

std::optional<Place> VirtDevice::take_place() {
    if (spare_) {
        // Moving out of an optional leaves it engaged, so the exchange is what stops a used-up
        // place being given out twice.
        return std::exchange(spare_, std::nullopt);
    }
    if (auto place = outbound_.try_reserve()) {
        return std::move(*place);
    }
    return std::nullopt;
}

void VirtDevice::keep_place(Place place) {
    if (!spare_) {
        spare_.emplace(std::move(place));
    }
}

std::optional<iface::Received> VirtDevice::receive() {
    // The place comes before the packet: with the outbound queue full, the packet stays in ingress
    // and the flag stays as it was, so neither is lost.
    auto place = take_place();
    if (!place) {
        return std::nullopt;
    }
    auto packet = ingress_.try_receive();
    if (!packet) {
        ingress_available_->store(false, std::memory_order_release);
        keep_place(std::move(*place));
        return std::nullopt;
    }
    reserved_.push_back(std::move(*place));
    return iface::Received{std::move(*packet), iface::TxToken(*this)};
}

std::optional<iface::TxToken> VirtDevice::transmit() {
    auto place = take_place();
    if (!place) {
        return std::nullopt;
    }
    reserved_.push_back(std::move(*place));
    return iface::TxToken(*this);
}

bool VirtDevice::has_transmit_room() const {
    // take_place serves the spare without asking the queue, so it counts as room even at zero free
    // slots.
    return spare_.has_value() || outbound_.free_slots() > 0;
}

bool VirtDevice::has_more_ingress() const {
    return ingress_available_->load(std::memory_order_acquire);
}

runtime::Task<bool> VirtDevice::wait_transmit_room() {
    // The place goes back at once: only the room matters here.
    auto place = co_await outbound_.reserve();
    co_return place.has_value();
}

void VirtDevice::send(Packet packet) {
    if (reserved_.empty()) {
        invariant_failed("virtual device sent without a reserved place");
    }
    auto place = std::move(reserved_.back());
    reserved_.pop_back();
    if (holding_) {
        // The size is read before the move on the next line empties the packet.
        held_bytes_ += packet.size();
        held_.emplace_back(std::move(place), std::move(packet));
        if (held_bytes_ >= kHandOverBytes) {
            send_held();
        }
        return;
    }
    // Nobody reads the stack's output any more: the packet goes nowhere.
    (void)std::move(place).send(std::move(packet));
}

void VirtDevice::hold_transmissions() {
    holding_ = true;
}

// Ends the hold; a flush from send at kHandOverBytes leaves holding_ set, so later packets gather
// again.
void VirtDevice::hand_over_transmissions() {
    holding_ = false;
    send_held();
}

void VirtDevice::send_held() {
    for (auto& [place, packet] : held_) {
        (void)std::move(place).send(std::move(packet));
    }
    held_.clear();
    held_bytes_ = 0;
}

void VirtDevice::recycle(Packet packet) {
    pool_->give(std::move(packet));
}

Packet VirtDevice::packet_buffer(std::size_t length) {
    return pool_->take(length);
}

// If two tokens are dropped in a row with no spare, the first place becomes the spare and the
// second is let go.
void VirtDevice::discard() {
    if (!reserved_.empty()) {
        Place place = std::move(reserved_.back());
        reserved_.pop_back();
        keep_place(std::move(place));
    }
}

}  // namespace korvane::tcpip::device
