// korvane-vpn-helper as built, in a host of the end-to-end rig that has
// system folders (the standard `client`): the system it needs made there
// (`StandInSystem`: the overlays, the private bus at its usual path, the
// stand-ins for logind and resolved), the helper started and ready for a
// caller on its socket. Declared after the rig, so that it goes first: it
// stops the helper (judging its end), then the system.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bin/korvane-vpn-helper/helper_process.hpp"
#include "support/stand_in_system.hpp"
#include "testbed/rig/host.hpp"

namespace korvane::test_support {

inline const std::string kHelperSocketPath = "/run/korvane-vpnhelper.sock";

class HelperInRigHost {
public:
    // Null when it did not get ready (with a failure of the test).
    static std::unique_ptr<HelperInRigHost> start(testbed::rig::Host& host) {
        std::unique_ptr<HelperInRigHost> made(new HelperInRigHost());
        const auto ran = host.run([&] { made->system_ = std::make_unique<StandInSystem>(); });
        if (!ran.empty()) {
            ADD_FAILURE() << "the helper's system in host " << host.name() << ": " << ran;
            return nullptr;
        }
        made->helper_ = host.start({.name = "korvane-vpn-helper", .path = kHelperProgram});
        if (made->helper_ == nullptr) return nullptr;
        if (!made->helper_->wait_for_text("Korvane VPN service ready", std::chrono::seconds(30))) {
            ADD_FAILURE() << "korvane-vpn-helper did not get ready in host " << host.name() << ":\n"
                          << made->helper_->log();
            return nullptr;
        }
        return made;
    }
    ~HelperInRigHost() {
        if (helper_ != nullptr) helper_->stop();
        system_.reset();
    }
    HelperInRigHost(const HelperInRigHost&) = delete;
    HelperInRigHost& operator=(const HelperInRigHost&) = delete;

    testbed::rig::Program& program() { return *helper_; }
    StandInSystem& system() { return *system_; }

private:
    HelperInRigHost() = default;

    std::unique_ptr<StandInSystem> system_;
    testbed::rig::Program* helper_ = nullptr;
};

}  // namespace korvane::test_support
