#include "support/endpoint_pair.hpp"

#include "support/connection_fixture.hpp"
#include "support/endpoint_fixture.hpp"
#include "support/interop_pair.hpp"

namespace korvane::quic::test {

const asio::ip::udp::endpoint EndpointPair::kServerAddress(asio::ip::make_address("192.0.2.44"), 4433);

EndpointPair::EndpointPair(const testbed::in_memory::Ngtcp2ServerOptions& options, LocalIdGeneratorFactory generator)
    : now(kStart) {
    auto settings = endpoint_test_settings();
    if (generator) {
        settings->local_id_generator_factory = std::move(generator);
    }
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x2c);
    endpoint = new_endpoint(settings, nullptr, true, seed);
    ClientSettings client_settings(test_client_crypto());
    auto started = endpoint->connect_endpoint(now, client_settings, kServerAddress, "relay");
    if (!started) {
        error = started.error().to_string();
        return;
    }
    index = started->first;
    client = std::move(started->second);
    // The server is made from the client's first datagram and takes the
    // rest of the first flight.
    for (const auto& datagram : drain_datagrams(*client, now)) {
        if (server) {
            server->receive(datagram, nanos(now));
        } else if (server = testbed::in_memory::Ngtcp2Server::accept(datagram, nanos(now), options, error); !server) {
            return;
        }
    }
    if (!server && error.empty()) {
        error = "the client sent nothing";
    }
}

bool EndpointPair::deliver_from_server(const std::vector<std::uint8_t>& datagram) {
    OutputBuffer buf;
    auto outcome =
        endpoint->handle_endpoint_datagram(now, kServerAddress, std::nullopt, std::nullopt, PacketBytes(datagram), buf);
    auto* routed = outcome ? std::get_if<ForConnection>(&*outcome) : nullptr;
    if (routed == nullptr || routed->index != index || drained) {
        ++unrouted;
        return false;
    }
    routed_dst_ids.push_back(routed->event.first.dst_cid());
    client->handle_connection_event(std::move(routed->event));
    pump_endpoint_updates();
    return true;
}

void EndpointPair::pump_endpoint_updates() {
    while (auto update = client->poll_endpoint_event()) {
        drained = drained || is_connection_drained(*update);
        updates.push_back(*update);
        std::optional<Retirement> retirement;
        if (const auto* retired = std::get_if<LocalIdRetired>(&*update)) {
            retirement = Retirement{*retired, std::nullopt, std::nullopt};
            const auto& held = endpoint->connection(index)->local_ids;
            if (const auto found = held.find(retired->sequence); found != held.end()) {
                retirement->id = found->second;
            }
        }
        auto input = endpoint->handle_endpoint_event(index, std::move(*update));
        if (retirement) {
            if (const auto* issued = input ? std::get_if<NewLocalIds>(&*input) : nullptr) {
                retirement->replacement = *issued;
            }
            retirements.push_back(std::move(*retirement));
        }
        if (input) {
            client->handle_connection_event(std::move(*input));
        }
    }
}

void EndpointPair::step(Duration step) {
    std::vector<std::vector<std::uint8_t>> from_server;
    while (auto datagram = server->send(nanos(now))) {
        from_server.push_back(std::move(*datagram));
    }
    for (const auto& datagram : from_server) {
        deliver_from_server(datagram);
    }
    if (!drained) {
        for (const auto& datagram : drain_datagrams(*client, now)) {
            server->receive(datagram, nanos(now));
        }
    }
    const auto server_deadline = [this]() -> std::optional<Instant> {
        const auto expiry = server->expiry();
        return expiry ? std::optional(Instant::from_origin(Duration::from_nanos(*expiry))) : std::nullopt;
    };
    if (const auto due = server_deadline(); due && *due <= now) {
        server->handle_expiry(nanos(now));
    }
    // The clock jumps to the first of: one step on, either side's timer.
    Instant wake = now + step;
    for (const auto deadline : {drained ? std::nullopt : client->next_connection_timeout(), server_deadline()}) {
        if (deadline && *deadline > now) {
            wake = std::min(wake, *deadline);
        }
    }
    now = wake;
    if (drained) {
        return;
    }
    if (const auto due = client->next_connection_timeout(); due && *due <= now) {
        client->handle_connection_timeout(now);
    }
    pump_endpoint_updates();
}

bool EndpointPair::handshake_done() const {
    return client && client->is_established() && server->handshake_completed();
}

bool EndpointPair::complete_handshake() {
    for (int round = 0; round < 20 && !handshake_done(); ++round) {
        step();
    }
    return handshake_done();
}

}  // namespace korvane::quic::test
