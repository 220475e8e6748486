// A Home host for the host-context and enrollment tests: the real device
// registry in a temporary folder, a status hub, the pairing host with a
// scripted relay side, an admission context, all on one manual clock, and a
// scripted publisher of the account service's answers. `pair_device` takes
// a device through the pairing host up to both approvals, so that the pair
// lands on the enrollment queue exactly as in the service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "home_runtime/account_binding_fixture.hpp"
#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/admission/password_access/password_protection.hpp"
#include "mesh_vpn/config/default_config.hpp"
#include "mesh_vpn/home_runtime/account_binding.hpp"
#include "mesh_vpn/home_runtime/host_context/home_host_context.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/pairing/pairing_code.hpp"
#include "pairing/host/scripted_pairing_link.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/temp_folder.hpp"
#include "support/test_identities.hpp"

namespace korvane::test_support {

namespace home_runtime = mesh_vpn::home_runtime;

class TestHomeHost {
public:
    TestHomeHost() {
        auto identity = mesh_vpn::identity::create_identity_file(folder.path() / "identity.key");
        EXPECT_TRUE(identity);
        host_key = identity->public_key().bytes();
        host_identity = identity->public_key().text();
        auto loaded = home_runtime::HomeDeviceRegistry::load(
            host_identity, {folder.path() / "registry" / "devices.fb", folder.path() / "registry" / "pending.fb"});
        EXPECT_TRUE(loaded);
        registry = *loaded;
        auto [sender, receiver] = mesh_vpn::mesh::host_reporting::device_report_answer_channel();
        answers.emplace(std::move(sender));
        runtime = std::make_shared<home_runtime::HomeRuntime>(
            home_runtime::HomeRuntimeParts{registry, hub, pairing_host, folder.path(), std::move(receiver)});
        config = mesh_vpn::config::default_app_config();
        config.mode = mesh_vpn::config::VpnMode::gateway;
        config.identity_path = folder.path() / "identity.key";
        host_id.fill(0x5a);
        config.kor_vane = mesh_vpn::config::KorvaneHostConfig{{host_id}, "Den host"};
        admission = mesh_vpn::admission::new_admission_context(
            config, false, mesh_vpn::admission::password_access::new_password_protection(clock), clock);
    }

    // The binding file "korvane-account.fb" naming this host and `bound_id`.
    void write_binding(const home_runtime::HomeHostId& bound_id, mode_t mode = 0600) {
        write_file_bytes(folder.path() / home_runtime::kAccountBindingFileName,
                         account_binding_bytes(bound_id, host_key, "Den host"), mode);
    }

    home_runtime::InstalledHomeHostContext install() {
        return home_runtime::install_home_host_context(runtime, config, link);
    }

    // Opens an invitation and takes the device `seed` through begin and
    // approve on session `session`; the pair lands on the enrollment queue.
    mesh_vpn::pairing::PairingId pair_device(std::uint8_t seed, std::uint8_t session = 1) {
        namespace pairing = mesh_vpn::pairing;
        auto code = pairing::host::open_pairing_invitation(*pairing_host, host_identity);
        EXPECT_TRUE(code);
        auto invitation = pairing::parse_pairing_code(*code);
        EXPECT_TRUE(invitation);
        const auto device = identity_text_of_seed(seed);
        const auto record = link->open(device, session, clock->now() + std::chrono::hours(1));
        auto begin = send(device, record,
                          {pairing::PairingMessage::Begin{invitation->host_identity, invitation->invitation_id,
                                                          invitation->secret, filled(0x30), "Laptop"}});
        auto* challenge = begin ? std::get_if<pairing::PairingMessage::Challenge>(&begin->value) : nullptr;
        EXPECT_NE(challenge, nullptr);
        if (!challenge) return {};
        auto approved = send(device, record, {pairing::PairingMessage::Approve{challenge->pair_id, challenge->digest}});
        EXPECT_TRUE(approved);
        return challenge->pair_id;
    }

    // The pairing host's current status.
    mesh_vpn::pairing::PairingStatus pairing_status() {
        auto locked = mesh_vpn::pairing::host::lock_pairing_state(*pairing_host);
        return mesh_vpn::pairing::host::pairing_status_snapshot(locked.state, clock->now()).status;
    }

    // Runs ready work, the registry's blocking-pool jobs included, until
    // nothing is left to run.
    void settle() {
        for (;;) {
            executor.run_until_idle();
            if (executor.handle().blocking_jobs() > 0) {
                std::this_thread::yield();
                continue;
            }
            if (executor.run_until_idle() == 0 && executor.handle().blocking_jobs() == 0) return;
        }
    }

    TempFolder folder;
    std::shared_ptr<platform::runtime::ManualClock> clock = platform::runtime::ManualClock::create();
    platform::runtime::Runtime executor{platform::runtime::Runtime::current_thread("home-host-test")};
    relay::crypto::PublicKeyBytes host_key{};
    std::string host_identity;
    home_runtime::HomeHostId host_id{};
    home_runtime::HomeDeviceRegistryPtr registry;
    std::shared_ptr<mesh_vpn::telemetry::StatusHub> hub = mesh_vpn::telemetry::new_status_hub(clock);
    std::shared_ptr<mesh_vpn::pairing::host::PairingHost> pairing_host =
        mesh_vpn::pairing::host::new_pairing_host(clock);
    std::shared_ptr<ScriptedPairingLink> link = std::make_shared<ScriptedPairingLink>();
    // The scripted publisher of the account service's answers.
    std::optional<mesh_vpn::mesh::host_reporting::DeviceReportAnswerSender> answers;
    home_runtime::HomeRuntimePtr runtime;
    mesh_vpn::config::AppConfig config;
    mesh_vpn::admission::AdmissionContextPtr admission;

private:
    static mesh_vpn::pairing::PairingKey filled(std::uint8_t first) {
        mesh_vpn::pairing::PairingKey key;
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<std::uint8_t>(first + i);
        return key;
    }

    std::expected<mesh_vpn::pairing::PairingMessage, mesh_vpn::errors::ServiceError> send(
        const std::string& sender, const mesh_vpn::pairing::host::PairingSessionRecord& record,
        mesh_vpn::pairing::PairingMessage message) {
        auto frame = mesh_vpn::pairing::encode_pairing_frame(message);
        EXPECT_TRUE(frame);
        auto answer = mesh_vpn::pairing::host::handle_pairing_frame(*pairing_host, *link, sender, record, *frame);
        if (!answer) return std::unexpected(answer.error());
        return mesh_vpn::pairing::decode_pairing_frame(*answer);
    }
};

}  // namespace korvane::test_support
