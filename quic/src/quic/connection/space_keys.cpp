// Retiring the keys of the Initial or Handshake space: the packets still in
// flight there are forgotten, neither acknowledged nor lost.
#include "quic/connection/quic_connection.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

void QuicConnection::drop_packet_space_keys(Instant now, PacketNumberSpace s) {
    if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
        sink->emit(TraceLevel::Trace, kConnectionTarget, "discarding " + std::string(space_name(s)) + " keys", {});
    }
    if (s == PacketNumberSpace::Initial && side() == Side::Client) {
        initial_token_ = SharedBytes{};
    }
    SpaceState& sp = space(s);
    sp.keys.reset();
    sp.time_of_last_ack_eliciting.reset();
    sp.loss_time.reset();
    while (!sp.sent_packets.empty()) {
        const std::uint64_t number = sp.sent_packets.begin()->first;
        auto record = sp.take_sent_packet(number);
        release_from_flight(sp, number, *record);
    }
    set_loss_detection_timer(now);
}

void QuicConnection::release_from_flight(const SpaceState& sp, std::uint64_t number, const SentPacketRecord& record) {
    if (record.path_id == path_.id && number >= sp.first_packet_of_controller) {
        path_.controller->on_inflight_decrease(record.size);
    }
    if (InFlight* in_flight = in_flight_of(record.path_id)) {
        in_flight->remove(record);
    }
}

}  // namespace korvane::quic
