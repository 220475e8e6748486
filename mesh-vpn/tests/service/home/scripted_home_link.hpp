// A scripted relay link toward a Home host on a manual clock, and the
// host's answers as the engine inbox would hold them, for the tests of the
// Home admission request and the Home probe. Header only.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "mesh_vpn/service/home/home_attempts.hpp"
#include "mesh_vpn/vpn_messages/home_control.hpp"
#include "platform/runtime/clock.hpp"
#include "support/ip_values.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::home::scripted {

namespace rt = platform::runtime;
using errors::HomeAdmissionRefusal;
using errors::HomeRefusalKind;
using home_helper::HomeDnsKind;
using home_helper::HomePolicyMode;
using test_support::ip;
using test_support::ips;
using test_support::nets;

// Stands in for the link that an admission attempt talks through, and builds the answers a host
// could give. The link logs each delivery and session invalidation with the time elapsed on a
// manual clock, so a test can compare their order and spacing without real waiting. The builders
// fill an acceptance or rejection with fixed values around the caller's attempt identifier, then
// wrap its encoded form as an engine message. By default that message carries the session bytes
// that the link's endpoint check accepts.
inline const std::string kHost = "host-identity-text-of-the-home-host-under-test";

// Deliveries succeed unless told otherwise; the live endpoint is the one
// whose session identifier starts with 0x77.
class ScriptedLink final : public HomeAdmissionLink {
public:
    // The start time is read through the member, since the parameter has already been moved from.
    // This relies on clock_ being declared before start_.
    explicit ScriptedLink(std::shared_ptr<rt::ManualClock> clock) : clock_(std::move(clock)), start_(clock_->now()) {}

    struct Delivery {
        rt::Duration at;
        bool ledger;
        std::vector<std::uint8_t> bytes;
    };

    rt::Task<std::expected<void, ServiceError>> deliver(std::vector<std::uint8_t> request, bool ledger) override {
        // Recorded before any hold or failure, so held and failed deliveries are listed too, and
        // the list's size is the current delivery's number, counting from 1.
        deliveries.push_back(Delivery{clock_->now() - start_, ledger, std::move(request)});
        // The token is a fresh one that nothing else can cancel, so the held delivery never
        // finishes by itself. With hold_delivery = 2, the first call returns at once and the
        // second stays suspended until its task is dropped or cancelled from outside.
        if (hold_delivery == deliveries.size()) co_await rt::CancellationToken{}.cancelled();
        if (fail_delivery == deliveries.size())
            co_return std::unexpected(ServiceError{ServiceError::Mesh{"circuit-only delivery failed closed: x"}});
        co_return std::expected<void, ServiceError>{};
    }
    std::expected<void, ServiceError> invalidate_host_session() override {
        // Measured from the same start as Delivery::at, so the two can be compared directly.
        invalidations.push_back(clock_->now() - start_);
        return {};
    }
    std::expected<void, ServiceError> check_live_endpoint(const HomeEndpointRecordBytes& endpoint) override {
        if (endpoint.session_id[0] == 0x77) return {};
        return std::unexpected(ServiceError{ServiceError::Security{"no live endpoint"}});
    }
    void record_answer() override { ++answers; }
    std::shared_ptr<rt::Clock> clock() const override { return clock_; }

    // The delivered requests, decoded.
    std::vector<vpn_messages::HomeAdmissionRequest> requests() const {
        std::vector<vpn_messages::HomeAdmissionRequest> out;
        for (const auto& delivery : deliveries) {
            auto decoded = vpn_messages::decode_home_control(delivery.bytes);
            // An undecodable delivery fails the test but is skipped, so later indexes no longer
            // line up with deliveries. A message that decodes to another kind makes std::get
            // throw.
            EXPECT_TRUE(decoded);
            if (decoded) out.push_back(std::get<vpn_messages::HomeAdmissionRequest>(*decoded));
        }
        return out;
    }

    std::vector<Delivery> deliveries;
    std::vector<rt::Duration> invalidations;
    // Both numbers count from 1. Zero never matches, because the list already holds the current
    // delivery when they are compared.
    std::size_t hold_delivery = 0;
    std::size_t fail_delivery = 0;
    int answers = 0;

private:
    std::shared_ptr<rt::ManualClock> clock_;
    rt::Instant start_;
};

inline std::array<std::uint8_t, 16> filled(std::uint8_t byte) {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(byte);
    return bytes;
}

// Mode picks the routes, and the DNS kind adds to them only outside HomeInternet.
inline vpn_messages::HomeAcceptance acceptance(const mesh_vpn::home::HomeAttemptId& attempt, HomePolicyMode mode,
                                               HomeDnsKind dns) {
    home_helper::HomeNetworkPolicy policy;
    if (mode == HomePolicyMode::HomeInternet) {
        policy.routes = std::make_shared<const std::vector<platform::records::IpNetwork>>(nets({"0.0.0.0/0", "::/0"}));
        policy.home_networks = nets({"192.168.50.0/24"});
    } else {
        policy.routes = std::make_shared<const std::vector<platform::records::IpNetwork>>(
            dns == HomeDnsKind::Strict ? nets({"192.168.50.0/24", "10.77.0.1/32", "fd77:a4c1:5e29::1/128"})
                                       : nets({"192.168.50.0/24"}));
    }
    if (dns != HomeDnsKind::CurrentNetwork) policy.virtual_dns_endpoints = ips({"10.77.0.1", "fd77:a4c1:5e29::1"});
    policy.policy_generation = 9;
    policy.mode = mode;
    policy.dns_kind = dns;
    return vpn_messages::HomeAcceptance{.tunnel_ipv4 = ip("10.77.0.5"),
                                        .tunnel_ipv6 = ip("fd77:a4c1:5e29::5"),
                                        .attempt_id = attempt,
                                        .session_id = *mesh_vpn::home::require_home_session_id(filled(0x11)),
                                        .policy = std::move(policy),
                                        .host_name = std::nullopt,
                                        .directory_available = false,
                                        .dns_observation = std::nullopt,
                                        .home_internet = errors::HomeInternetAvailable{}};
}

inline vpn_messages::HomeRejection rejection(const mesh_vpn::home::HomeAttemptId& attempt,
                                             HomeAdmissionRefusal refusal) {
    vpn_messages::HomeRejection rejected{.attempt_id = attempt,
                                         .refusal = refusal,
                                         .message = "the host's reason",
                                         .current_session_id = std::nullopt,
                                         .policy_generation = 0};
    // Only this refusal names a current session and a nonzero policy generation; other kinds keep
    // the empty value and 0.
    if (refusal.kind() == HomeRefusalKind::ReconnectRequired) {
        rejected.current_session_id = *mesh_vpn::home::require_home_session_id(filled(0x44));
        rejected.policy_generation = 7;
    }
    return rejected;
}

// Override one default to vary just the sender, session or authentication of an otherwise matching
// message.
inline mesh::EngineMessage message(vpn_messages::Bytes payload, std::string sender = kHost, std::uint8_t session = 0x77,
                                   bool authenticated = true) {
    mesh::EngineMessage out;
    out.sender = std::move(sender);
    out.payload = std::move(payload);
    out.delivery.session.session_id.fill(session);
    out.delivery.authenticated = authenticated;
    return out;
}

inline mesh::EngineMessage accepted(const vpn_messages::HomeAcceptance& answer) {
    // value() throws if encoding fails, so a test never goes on with an empty payload.
    return message(vpn_messages::encode_home_accepted(answer).value());
}

inline mesh::EngineMessage rejected(const vpn_messages::HomeRejection& answer) {
    return message(vpn_messages::encode_home_rejected(answer).value());
}

}  // namespace korvane::mesh_vpn::service::home::scripted
