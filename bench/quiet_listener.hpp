// A network event listener that takes nothing and ignores everything: for
// the benchmarks' identities whose messages and events are not measured.
// Header only.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "corvat/events/network_event_listener.hpp"

namespace korvane::bench {

class QuietListener final : public corvat::events::NetworkEventListener {
public:
    bool on_message(corvat::events::InboundMessage) override { return false; }
    void on_data(corvat::events::ReceivedData) override {}
    void on_event(const corvat::events::NetworkEvent&) override {}
    void on_log(const std::string&) override {}
    void on_delivery_status(std::span<const std::uint8_t>, corvat::events::DeliveryStatus) override {}
    void on_routes_ready() override {}
};

}  // namespace korvane::bench
