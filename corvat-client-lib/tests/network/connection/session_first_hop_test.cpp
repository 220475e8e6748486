// Whether a session circuit runs over the relay a connection is connected
// to: the circuit manager's first hop against the relay identity the
// channel handshake stored, one row per case.
#include "corvat/network/connection/relay_identity_view.hpp"

#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "relay/circuit/circuit_registration.hpp"
#include "relay/config/network_config.hpp"
#include "relay/dht/node_record.hpp"

namespace korvane::corvat::network::connection {
namespace {

namespace circuit = relay::circuit;
namespace dht = relay::dht;
namespace rt = platform::runtime;

TEST(SessionFirstHop, IsTheRelayTheConnectionIsConnectedTo) {
    rt::Runtime runtime{rt::Runtime::current_thread()};
    auto config = std::make_shared<relay::config::NetworkConfig>();
    const auto manager = circuit::new_circuit_manager(config, rt::ManualClock::create(), runtime.handle());
    const std::vector<dht::NodeRecord> path{
        dht::new_node_record("owner", "192.0.2.1", 4000, 0, 1'700'000'000),
        dht::new_node_record("relay-1", "192.0.2.2", 443, dht::relay_node_type, 1'700'000'000),
        dht::new_node_record("relay-2", "192.0.2.3", 443, dht::relay_node_type, 1'700'000'000)};
    const auto id = circuit::register_circuit(*manager, path, circuit::RegistrationMode::planned).value();

    const struct {
        const char* name;
        std::string circuit;
        std::optional<std::string> connected;
        std::string expected;
    } rows[] = {
        {"TheFirstHop", id, "relay-1", "matches"},
        {"NoRelayConnectedYet", id, std::nullopt, "connected relay is not the session circuit first hop"},
        {"AnotherRelayOfTheCircuit", id, "relay-2", "connected relay is not the session circuit first hop"},
        {"NoSuchCircuit", "no such circuit", "relay-1", "session circuit first hop is unavailable"},
        {"NoSuchCircuitAndNoRelay", "no such circuit", std::nullopt, "session circuit first hop is unavailable"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RelayIdentityView view;
        view.circuits = manager;
        view.relay_identity = std::make_shared<RelayIdentityCell>();
        view.relay_identity->identity = row.connected;
        const auto matched = session_first_hop_matches(view, row.circuit);
        EXPECT_EQ(matched ? std::string("matches") : circuit::to_string(matched.error()), row.expected);
    }
}

}  // namespace
}  // namespace korvane::corvat::network::connection
