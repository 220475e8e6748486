// The libngtcp2 client against the test relay: the handshake in every
// place and with every protocol the relay may pick, what the relay records
// of the client, the channel exporters and the key logs of both ends.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "../../../platform/tests/support/temp_folder.hpp"
#include "support/relay_support.hpp"
#include "testbed/protocol/constants.hpp"

namespace korvane::testbed {
namespace {

using fixture::Place;

TEST(RelayHandshake, EveryProtocolTheRelayPicksCompletesOverIpv4Ipv6AndInANamespace) {
    std::vector<std::optional<std::string>> picks;
    for (const auto alpn : protocol::kSessionAlpnList) {
        picks.emplace_back(std::string(alpn));
    }
    picks.emplace_back(std::nullopt);  // no ALPN at all
    for (const Place place : test::places()) {
        for (const auto& pick : picks) {
            SCOPED_TRACE(std::string(fixture::name_of(place)) + " " + pick.value_or("(none)"));
            server::Scenario scenario;
            scenario.alpn = pick ? std::vector<std::string>{*pick} : std::vector<std::string>{};
            scenario.transport.initial_max_streams_bidi = 5;
            scenario.transport.max_udp_payload_size = 1'400;
            auto relay = test::start_relay(scenario, place);
            ASSERT_TRUE(relay);
            client::ClientOptions options = relay->client_options();
            options.transport.initial_max_streams_uni = 17;
            options.transport.max_idle_timeout_ms = 12'345;
            auto client = client::Ngtcp2Client::connect(options);
            ASSERT_TRUE(client) << client.error();
            EXPECT_EQ((*client)->alpn(), pick);
            const auto announced = (*client)->server_parameters();
            EXPECT_EQ(announced.initial_max_streams_bidi, 5u);
            EXPECT_EQ(announced.max_udp_payload_size, 1'400u);

            const auto record = relay->relay().wait_handshake(0);
            ASSERT_TRUE(record);
            EXPECT_TRUE(record->handshake_completed);
            EXPECT_EQ(record->alpn, pick);
            EXPECT_EQ(record->server_name, "relay");
            EXPECT_EQ(record->client.port(), (*client)->local_address().port());
            ASSERT_TRUE(record->client_parameters);
            EXPECT_EQ(record->client_parameters->initial_max_streams_uni, 17u);
            EXPECT_EQ(record->client_parameters->max_idle_timeout_ms, 12'345u);
            EXPECT_EQ(record->client_parameters->initial_max_data, options.transport.initial_max_data);
        }
    }
}

TEST(RelayHandshake, AnyCertificateIsAcceptedButAClientWithoutTheRelaysProtocolIsRefused) {
    server::Scenario expired;
    expired.certificate.name = "elsewhere.example";
    expired.certificate.valid_from = -std::chrono::hours(48);
    expired.certificate.valid_until = -std::chrono::hours(24);
    auto relay = test::start_relay(expired);
    ASSERT_TRUE(relay);
    EXPECT_TRUE(test::connect(*relay));

    auto other = test::start_relay();
    ASSERT_TRUE(other);
    client::ClientOptions options = other->client_options();
    options.alpn = {"h3"};
    auto refused = client::Ngtcp2Client::connect(options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, client::ClientErrorKind::Handshake);
    ASSERT_TRUE(refused.error().end);
    EXPECT_EQ(refused.error().end->kind, connection::EndKind::PeerClosed);
    // CRYPTO_ERROR carrying TLS alert 120, no_application_protocol.
    EXPECT_EQ(refused.error().end->code, 0x100u + 120);
}

TEST(ChannelExporter, BothEndsAgreeForEachVersionAndEveryConnectionDiffers) {
    auto relay = test::start_relay();
    ASSERT_TRUE(relay);
    std::vector<std::unique_ptr<client::Ngtcp2Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(test::connect(*relay));
        ASSERT_TRUE(clients.back());
    }
    const auto label = protocol::kChannelExporterLabel;
    std::vector<std::vector<std::uint8_t>> seen;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const auto record = relay->relay().wait_handshake(i);
        ASSERT_TRUE(record && record->exporters);
        const auto a9 = clients[i]->export_keying_material(label, protocol::kChannelContext169, 32);
        const auto a8 = clients[i]->export_keying_material(label, protocol::kChannelContext168, 32);
        ASSERT_TRUE(a9 && a8);
        EXPECT_EQ(*a9, record->exporters->version_169);
        EXPECT_EQ(*a8, record->exporters->version_168);
        EXPECT_NE(*a9, *a8);
        EXPECT_EQ(a9->size(), protocol::kChannelExporterBytes);
        // The relay computes any other export on request too.
        const std::vector<std::uint8_t> context{0x01};
        const auto at_relay = relay->relay().export_keying_material(i, "EXPORTER-test", context, 16);
        const auto at_client = clients[i]->export_keying_material("EXPORTER-test", context, 16);
        ASSERT_TRUE(at_relay && at_client);
        EXPECT_EQ(*at_relay, *at_client);
        seen.push_back(*a9);
        seen.push_back(*a8);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// The lines of an NSS key log, by label and client random.
std::map<std::string, std::string> secrets_in(const std::string& path) {
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::string label;
    std::string random;
    std::string secret;
    while (in >> label >> random >> secret) {
        out[label + " " + random] = secret;
    }
    return out;
}

TEST(RelayKeyLog, BothEndsLogTheSameSecretsOfEachConnection) {
    const test_support::TempFolder folder;
    const std::string relay_log = (folder.path() / "relay-keys.log").string();
    const std::string client_log = (folder.path() / "client-keys.log").string();
    server::Scenario scenario;
    scenario.key_log_path = relay_log;
    auto relay = test::start_relay(scenario);
    ASSERT_TRUE(relay);
    client::ClientOptions options = relay->client_options();
    options.key_log_path = client_log;
    auto client = client::Ngtcp2Client::connect(options);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(relay->relay().wait_handshake(0));
    client->reset();

    const auto at_relay = secrets_in(relay_log);
    const auto at_client = secrets_in(client_log);
    EXPECT_EQ(at_relay, at_client);
    std::size_t traffic = 0;
    for (const auto& [key, secret] : at_relay) {
        traffic += key.starts_with("CLIENT_TRAFFIC_SECRET_0 ") || key.starts_with("SERVER_TRAFFIC_SECRET_0 ");
        EXPECT_TRUE(secret.size() == 64 || secret.size() == 96) << key;  // 32 or 48 bytes in hex
    }
    EXPECT_EQ(traffic, 2u);
}

}  // namespace
}  // namespace korvane::testbed
