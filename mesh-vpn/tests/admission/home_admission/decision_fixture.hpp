// A Home host for admission decisions: a manual clock, an admission context
// with a Home host policy, an approval record for the paired device, a
// network inventory that matches the policy (and can be held or made to
// fail), a client policy derivation, scripted peer sessions, and the
// commit of a prepared admission. Shared by the
// decision tests and the decision fuzz target.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <argon2.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "admission/home_authorization/authorization_fixture.hpp"
#include "mesh_vpn/admission/home_admission/home_admission_service.hpp"
#include "mesh_vpn/admission/home_admission/lifecycle.hpp"
#include "platform/runtime/runtime.hpp"
#include "vpn_messages/home_control_values.hpp"

namespace korvane::mesh_vpn::admission::home_admission::testing {

namespace rt = platform::runtime;
using home_authorization::HomeEndpointBinding;
using home_authorization::PeerSessionBinding;
using home_authorization::testing::ScriptedPeerLink;
using vpn_messages::HomeAdmissionRequest;
using vpn_messages::HomeOperation;

inline constexpr std::uint64_t kPolicyGeneration = 7;
inline constexpr std::array<std::uint8_t, 6> kHomeMac{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};

inline AuthenticatedIdentity device_identity(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return AuthenticatedIdentity(relay::crypto::IdentityKey::from_seed(seed).public_key());
}

inline home::HostHomePolicy home_policy(bool allow_home_internet) {
    home::HostHomePolicy policy;
    policy.display_name = "Home";
    policy.generation.value = kPolicyGeneration;
    policy.selected_interface = home::HardwareInterface{"eth0", kHomeMac};
    policy.approved_networks.push_back(*platform::records::parse_ip_network("192.168.7.0/24"));
    policy.allow_home_internet = allow_home_internet;
    policy.strict_resolver = {*platform::records::parse_ip_address("192.168.7.1"), 53};
    return policy;
}

// The host's network: eth0 on 192.168.7.0/24, unless told to fail; a held
// inventory waits in its survey until released.
class TestInventory final : public HomeNetworkInventory {
public:
    bool refresh_change_monitor() override { return changed.exchange(false); }
    std::expected<home_setup::HomeInventory, home_setup::HomeInventoryError> take_inventory() override {
        {
            std::unique_lock lock(mutex_);
            ++started_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return !held_; });
        }
        if (fail) return std::unexpected(home_setup::HomeInventoryError::inventory_failed("no interfaces"));
        home_setup::HomeInventoryEntry entry;
        entry.index = 2;
        entry.identity = home::HardwareInterface{"eth0", kHomeMac};
        entry.addresses.push_back(*platform::records::parse_ip_address("192.168.7.10"));
        entry.connected_networks.push_back(*platform::records::parse_ip_network("192.168.7.0/24"));
        return home_setup::HomeInventory{entry};
    }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        cv_.notify_all();
    }
    // Waits until `n` surveys have started.
    void wait_started(int n) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return started_ >= n; });
    }

    std::atomic<bool> changed{true};
    std::atomic<bool> fail{false};

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    int started_ = 0;
};

class TestHostLink final : public HomeHostLink {
public:
    explicit TestHostLink(std::uint8_t state) : state_(state) {}
    std::uint8_t home_host_link_state() const override { return state_; }

private:
    std::uint8_t state_;
};

// One peer session of a device: its binding, its liveness and the endpoint
// a request on it carries.
struct TestSession {
    std::pair<rt::watch::Sender<bool>, rt::watch::Receiver<bool>> live = rt::watch::channel(true);
    std::shared_ptr<const HomeEndpointBinding> endpoint;
};

struct DecisionHostOptions {
    config::HostAccessMode access = config::HostAccessMode::internet;
    bool allow_home_internet = true;
    bool policy = true;
};

class DecisionHost {
public:
    using Options = DecisionHostOptions;

    DecisionHost() : DecisionHost(Options{}) {}
    explicit DecisionHost(Options options) {
        config::AppConfig config;
        config.host_access = options.access;
        if (options.policy) config.home_host = home_policy(options.allow_home_internet);
        auto protection = password_access::new_password_protection(clock);
        host->context = new_admission_context(config, false, protection, clock);
        host->context->set_device_access_lists(std::make_shared<const HomeDeviceAccessLists>());
        host->network = std::make_shared<HomeNetworkCheck>(inventory);
        host->derive_policy = [](const home::HostHomePolicy& policy, home_helper::HomePolicyMode mode,
                                 bool strict_dns) -> std::expected<home_helper::HomeNetworkPolicy, ServiceError> {
            home_helper::HomeNetworkPolicy out;
            out.routes = std::make_shared<const std::vector<platform::records::IpNetwork>>(policy.approved_networks);
            out.policy_generation = policy.generation.value;
            out.mode = mode;
            out.dns_kind = strict_dns ? home_helper::HomeDnsKind::Strict : home_helper::HomeDnsKind::CurrentNetwork;
            return out;
        };
        approve({device_identity(1)});
    }

    AdmissionContext& context() const { return *host->context; }

    // A confirmed record, valid for an hour, approving `devices`.
    void approve(std::vector<AuthenticatedIdentity> devices, bool confirmed = true, bool password_access = true) {
        HostApprovalRecord record;
        record.valid_until = clock->now() + std::chrono::hours(1);
        for (const auto& device : devices)
            record.approved.insert(device.key().bytes());
        record.confirmed = confirmed;
        record.password_access = password_access;
        context().set_host_approval_record(record);
    }

    // Puts devices on the password route: the allow list in force with
    // only `paired` in it.
    void require_password_route(std::vector<AuthenticatedIdentity> paired = {}) {
        auto lists = std::make_shared<HomeDeviceAccessLists>();
        lists->allow_in_force = true;
        for (const auto& device : paired)
            lists->allow.insert(device.key().bytes());
        context().set_device_access_lists(lists);
    }

    // Installs a verifier of `password`, hashed cheaply.
    bool install_password(std::string_view password = "correct horse") {
        const std::vector<std::uint8_t> salt(16, 9);
        std::array<char, 256> encoded{};
        if (argon2id_hash_encoded(1, 8, 1, password.data(), password.size(), salt.data(), salt.size(), 32,
                                  encoded.data(), encoded.size()) != ARGON2_OK) {
            return false;
        }
        return password_access::install_password_verifier(*context().protection(), encoded.data()).has_value();
    }

    std::shared_ptr<TestSession> session(std::uint8_t key_byte) {
        auto session = std::make_shared<TestSession>();
        PeerSessionBinding binding;
        binding.session_expiry = clock->now() + std::chrono::hours(2);
        binding.session_key.fill(key_byte);
        session->endpoint = std::make_shared<const HomeEndpointBinding>(HomeEndpointBinding{
            binding, corvat::network::peer_sessions::LivePeerSessionHandle{session->live.second, nullptr}, link});
        return session;
    }

    rt::Task<std::expected<HomeAdmissionOutcome, ServiceError>> decide(
        HomeAdmissionRequest request, const AuthenticatedIdentity& device, const TestSession& on,
        std::shared_ptr<const HomeHostLink> host_link = nullptr) {
        return home_admission_service(host, std::move(request), HomeRequestEndpoint{device, on.endpoint},
                                      std::move(host_link));
    }

    std::expected<HomeAdmissionOutcome, ServiceError> run(HomeAdmissionRequest request,
                                                          const AuthenticatedIdentity& device, const TestSession& on,
                                                          std::shared_ptr<const HomeHostLink> host_link = nullptr) {
        auto joined = runtime.block_on(decide(std::move(request), device, on, std::move(host_link)));
        if (!joined) return std::unexpected(ServiceError{ServiceError::State{"decision task failed"}});
        return std::move(*joined);
    }

    // Commits a prepared admission as its worker does; null when the
    // commit failed.
    AdmissionEntryPtr commit(PreparedHomeAdmission& prepared) {
        auto joined = runtime.block_on(commit_home_admission(host->context, std::move(prepared)));
        if (!joined || !*joined) return nullptr;
        return **joined;
    }

    // Decides `request` and commits what it prepared; null when the
    // decision prepared nothing or the authorization did not activate.
    AdmissionEntryPtr admit(HomeAdmissionRequest request, const AuthenticatedIdentity& device, const TestSession& on) {
        auto outcome = run(std::move(request), device, on);
        if (!outcome || !std::holds_alternative<PreparedHomeAdmission>(*outcome)) return nullptr;
        return commit(std::get<PreparedHomeAdmission>(*outcome));
    }

    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<ScriptedPeerLink> link = std::make_shared<ScriptedPeerLink>();
    std::shared_ptr<TestInventory> inventory = std::make_shared<TestInventory>();
    std::shared_ptr<HomeAdmissionHost> host = std::make_shared<HomeAdmissionHost>();
    rt::Runtime runtime{rt::Runtime::current_thread("home-admission-test")};
};

inline HomeAdmissionRequest initial_request(std::uint8_t attempt = 1) {
    return HomeAdmissionRequest{.attempt_id = test_support::attempt(attempt), .operation = HomeOperation::Initial};
}

// A short description of an outcome: "prepared", "confirmed", "probe",
// "Kind(Detail): message" for a refusal, "error: text" for an error.
inline std::string describe(const std::expected<HomeAdmissionOutcome, ServiceError>& outcome) {
    if (!outcome) return "error: " + errors::to_string(outcome.error());
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, HomeAdmissionRefused>) {
                return errors::log_form(value.refusal.refusal) + ": " + value.refusal.message;
            } else if constexpr (std::is_same_v<T, HomeAdmissionConfirmed>) {
                return "confirmed";
            } else if constexpr (std::is_same_v<T, PreparedHomeAdmission>) {
                return "prepared";
            } else {
                return "probe";
            }
        },
        *outcome);
}

}  // namespace korvane::mesh_vpn::admission::home_admission::testing
