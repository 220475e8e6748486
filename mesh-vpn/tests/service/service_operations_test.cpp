// The small operations the VPN service offers other parts of korvane-host:
// the saved-connection path, the network membership test with its cache,
// the management binding to this host, and the state signals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mesh_vpn/config/management_settings.hpp"
#include "mesh_vpn/service/management_identity.hpp"
#include "mesh_vpn/service/network_membership.hpp"
#include "mesh_vpn/service/saved_connection.hpp"
#include "mesh_vpn/service/service_signals.hpp"
#include "support/ip_values.hpp"
#include "support/test_identities.hpp"

namespace korvane::mesh_vpn::service {
namespace {

TEST(SavedConnectionPath, TakesOnlyThirtyTwoHexDigits) {
    const std::string lower = "0123456789abcdef0123456789abcdef";
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    EXPECT_EQ(saved_connection_path("/home/u/.config/korvane/connections", lower).value(),
              "/home/u/.config/korvane/connections/" + lower + ".toml");
    EXPECT_EQ(saved_connection_path("/home/u/connections/", upper).value(), "/home/u/connections/" + upper + ".toml");
    for (const std::string& bad : {lower.substr(1), lower + "0", "g" + lower.substr(1), std::string()}) {
        SCOPED_TRACE(bad);
        const auto path = saved_connection_path("/home/u/connections", bad);
        ASSERT_FALSE(path.has_value());
        EXPECT_EQ(errors::to_string(path.error()), "configuration error: VPN connection identifier is invalid");
    }
}

NetworkList networks(std::initializer_list<std::string_view> texts) {
    return std::make_shared<const std::vector<platform::records::IpNetwork>>(test_support::nets(texts));
}

tcpip::ip_wire::IpAddress address(std::string_view text) {
    const auto parsed = test_support::ip(text);
    if (parsed.is_v4()) return tcpip::ip_wire::Ipv4Address(parsed.to_v4().to_bytes());
    return tcpip::ip_wire::Ipv6Address(parsed.to_v6().to_bytes());
}

TEST(NetworksContainAddress, AnswersForTheListPassedWhateverTheCacheHolds) {
    const auto home = networks({"192.168.1.0/24", "10.20.0.0/16", "10.20.5.0/24", "fd00:1::/64"});
    const auto other = networks({"172.16.0.0/12"});
    NetworkListCache cache;
    const struct {
        std::string_view address;
        bool in_home;
        bool in_other;
    } rows[] = {
        {"192.168.1.0", true, false},
        {"192.168.1.255", true, false},
        {"192.168.2.0", false, false},
        {"10.20.255.255", true, false},
        {"10.21.0.0", false, false},
        {"fd00:1::ffff", true, false},
        {"fd00:2::1", false, false},
        {"172.16.0.1", false, true},
        {"172.31.255.255", false, true},
        // The IPv4 value 192.168.1.1 as an IPv6 address is another address.
        {"::c0a8:101", false, false},
    };
    // The first list given fills the cache; the other list is answered from
    // ranges of its own, before and after.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(networks_contain_address(cache, other, address(row.address)), row.in_other);
        EXPECT_EQ(networks_contain_address(cache, home, address(row.address)), row.in_home);
    }
    NetworkListCache home_first;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(networks_contain_address(home_first, home, address(row.address)), row.in_home);
        EXPECT_EQ(networks_contain_address(home_first, other, address(row.address)), row.in_other);
    }
    // A list with the very contents of the cached one, but another list, and
    // no list at all.
    const auto copy = networks({"192.168.1.0/24"});
    EXPECT_TRUE(networks_contain_address(home_first, copy, address("192.168.1.7")));
    EXPECT_FALSE(networks_contain_address(home_first, nullptr, address("192.168.1.7")));
}

TEST(MatchConfiguredIdentity, BindsOnlySettingsForThisDevice) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(3);
    const auto device = relay::crypto::IdentityKey::from_seed(seed);
    auto settings_for = [](const std::string& host) {
        return config::validate_management_settings(
                   config::VpnHostManagementConfig{
                       host,
                       {{test_support::identity_text_of_seed(4), test_support::identity_text_of_seed(5)}},
                   })
            .value();
    };

    auto state = match_configured_identity(settings_for(device.text()), device);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->settings.host_identity, device.public_key().bytes());
    EXPECT_EQ(state->settings.administrators.size(), 1U);
    EXPECT_EQ(state->device_identity.public_key(), device.public_key());
    EXPECT_EQ(state->state_directory, "/var/lib/korvane-host");
    EXPECT_EQ(match_configured_identity(settings_for(device.text()), device, "/srv/korvane-state")->state_directory,
              "/srv/korvane-state");

    const auto other = match_configured_identity(settings_for(test_support::identity_text_of_seed(6)), device);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(management::to_string(other.error()), "management record targets another host");
}

TEST(ServiceSignals, WatchesPublishWithoutAnEarlyReceiver) {
    auto [sender, receiver] = empty_state_watch();
    EXPECT_FALSE(receiver.borrow());
    ASSERT_TRUE(sender.send(true).has_value());
    EXPECT_TRUE(receiver.has_changed().value());
    EXPECT_TRUE(receiver.borrow_and_update());

    auto signal = new_change_signal<std::uint64_t>(0);
    EXPECT_FALSE(signal.flag);
    // Made without a receiver: a plain send finds nobody, publishing does not
    // need one, and a receiver made later sees only what follows.
    EXPECT_EQ(signal.sender.receiver_count(), 0U);
    EXPECT_FALSE(signal.sender.send(1).has_value());
    signal.sender.send_if_modified([](std::uint64_t& count) {
        ++count;
        return true;
    });
    auto later = signal.sender.subscribe();
    EXPECT_FALSE(later.has_changed().value());
    signal.sender.send_if_modified([](std::uint64_t& count) {
        ++count;
        return true;
    });
    EXPECT_TRUE(later.has_changed().value());
    EXPECT_EQ(later.borrow(), 2U);
}

// What an engine's part sees of the engine's token as it is released.
struct Part {
    platform::runtime::CancellationToken token;
    std::shared_ptr<std::vector<bool>> cancelled_at_release;

    Part(platform::runtime::CancellationToken t, std::shared_ptr<std::vector<bool>> log)
        : token(std::move(t)), cancelled_at_release(std::move(log)) {}
    Part(Part&& other) noexcept = default;
    Part& operator=(Part&& other) noexcept {
        release();
        token = std::move(other.token);
        cancelled_at_release = std::move(other.cancelled_at_release);
        return *this;
    }
    ~Part() { release(); }

    void release() {
        if (cancelled_at_release) std::exchange(cancelled_at_release, nullptr)->push_back(token.is_cancelled());
    }
};

TEST(CancelTokenOnDrop, CancelsBeforeThePartsGoAndOnlyForTheLastOwner) {
    auto log = std::make_shared<std::vector<bool>>();
    platform::runtime::CancellationToken first;
    {
        auto handle = cancel_token_on_drop(first, Part(first, log));
        auto moved = std::move(handle);
        // The moved-from owner went nowhere yet; moving cancelled nothing.
        EXPECT_FALSE(first.is_cancelled());
        platform::runtime::CancellationToken second;
        {
            auto replaced = cancel_token_on_drop(second, Part(second, log));
            // Taking another engine over releases this owner's old one first.
            replaced = std::move(moved);
            EXPECT_TRUE(second.is_cancelled());
            EXPECT_EQ(*log, std::vector<bool>{true});
            EXPECT_FALSE(first.is_cancelled());
        }
        EXPECT_TRUE(first.is_cancelled());
        EXPECT_EQ(*log, (std::vector<bool>{true, true}));
    }
    // The moved-from owners released nothing more.
    EXPECT_EQ(log->size(), 2U);
}

}  // namespace
}  // namespace korvane::mesh_vpn::service
