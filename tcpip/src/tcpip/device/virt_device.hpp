// The door of a stack that its interface sees, inside the TCP runner: the
// device hands the interface the packets the packet input queued for it
// and puts what the interface emits on the stack's outbound queue. Every
// token it gives out holds one reserved place in that queue, so a packet
// the interface sends always fits; a received packet comes only with such
// a place for its reply. The runner keeps the ingress queue's sender and
// the shared flag that says packets are waiting. A place a token leaves
// unused stays with the device for the next token, so taking in packets
// that need no reply costs the queue nothing. The packets the device emits
// are written into buffers of the stack's packet pool, and the packets it
// has received go back there. While the driver's turn holds its
// transmissions, sent packets wait in the device, each with its place,
// and go into the queue together once they carry a grant step's bytes and
// when the turn hands them over: the queue's reader is woken once for a
// grant step's segments rather than once a packet, and is not left idle
// while the turn builds the rest.
#pragma once

#include "tcpip/device/packet_pool.hpp"
#include "tcpip/tcp/socket_driver.hpp"

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace korvane::tcpip::device {

using Packet = std::vector<std::uint8_t>;
using Place = platform::runtime::mpsc::Permit<Packet>;

class VirtDevice final : public tcp::DriverDevice {
public:
    // While holding, the held packets go into the queue together once they
    // carry a grant step's bytes, so the reader writes out the first of a
    // turn's segments while the driver builds the rest.
    static constexpr std::size_t kHandOverBytes = tcp::kGrantStep;

    // What creating a device gives: the device, the sender of its ingress
    // queue and a second handle of the ingress-available flag.
    struct Parts {
        std::shared_ptr<VirtDevice> device;
        platform::runtime::mpsc::Sender<Packet> ingress;
        std::shared_ptr<std::atomic<bool>> ingress_available;
    };
    static Parts create(platform::runtime::mpsc::Sender<Packet> outbound, std::size_t ingress_capacity,
                        std::size_t mtu);
    // The same with the pool the device's buffers come from and go back to.
    static Parts create(platform::runtime::mpsc::Sender<Packet> outbound, std::size_t ingress_capacity, std::size_t mtu,
                        std::shared_ptr<PacketPool> pool);

    std::size_t mtu() const override { return mtu_; }
    // A packet from the ingress queue with a reserved outbound place for its
    // reply; none when the outbound queue is full or nothing waits.
    std::optional<iface::Received> receive() override;
    // A token holding one reserved outbound place; none when the queue is
    // full (the interface reports the device exhausted).
    std::optional<iface::TxToken> transmit() override;
    bool has_transmit_room() const override;
    bool has_more_ingress() const override;
    platform::runtime::Task<bool> wait_transmit_room() override;
    void recycle(Packet packet) override;
    void hold_transmissions() override;
    void hand_over_transmissions() override;

    VirtDevice(platform::runtime::mpsc::Sender<Packet> outbound, platform::runtime::mpsc::Receiver<Packet> ingress,
               std::shared_ptr<std::atomic<bool>> ingress_available, std::size_t mtu, std::shared_ptr<PacketPool> pool);

protected:
    void send(Packet packet) override;
    void discard() override;
    Packet packet_buffer(std::size_t length) override;

private:
    // A place for a token: the kept one, else a new reservation.
    std::optional<Place> take_place();
    // Keeps an unused place for the next token (one at most).
    void keep_place(Place place);
    // Puts the held packets into the queue, in order.
    void send_held();

    platform::runtime::mpsc::Sender<Packet> outbound_;
    platform::runtime::mpsc::Receiver<Packet> ingress_;
    std::shared_ptr<std::atomic<bool>> ingress_available_;
    std::size_t mtu_;
    std::shared_ptr<PacketPool> pool_;
    // One place per token given out and not yet used; interchangeable.
    std::vector<Place> reserved_;
    std::optional<Place> spare_;
    // Sent in the current turn and not yet handed over, in order.
    bool holding_ = false;
    std::vector<std::pair<Place, Packet>> held_;
    std::size_t held_bytes_ = 0;
};

}  // namespace korvane::tcpip::device
