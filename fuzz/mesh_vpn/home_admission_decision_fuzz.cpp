// Home admission requests decoded from outside bytes, decided against one
// host (a paired device with a live admission, and a password client on
// the same host). Whatever the request, the decision ends, and once it has
// no per-device lock entry, no address and no extra authorization is held.
// Seeds: the requests the device sends (initial, renewal, replacement,
// probe, with and without a password).
// Where g++ 12 inlines the join of a decision or commit into its caller, it
// takes Asio's recycling frame allocator (in the runtime's headers) for a
// mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>
#include <variant>

#include "admission/home_admission/decision_fixture.hpp"
#include "harness/round_trip.hpp"
#include "mesh_vpn/vpn_messages/home_control.hpp"

namespace {

using namespace korvane::mesh_vpn;
using namespace korvane::mesh_vpn::admission::home_admission::testing;
using korvane::fuzz::Input;
using korvane::fuzz::require;

// Device 1 is paired and admitted; device 2 is a password client.
struct Host {
    Host() {
        host.require_password_route({device_identity(1)});
        require(host.install_password("correct horse"));
        live = host.session(0x11);
        entry = host.admit(initial_request(1), device_identity(1), *live);
        require(entry != nullptr);
    }
    DecisionHost host;
    std::shared_ptr<TestSession> live;
    korvane::mesh_vpn::admission::AdmissionEntryPtr entry;
};

Host& shared_host() {
    static Host* host = new Host();
    return *host;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    std::vector<Input> out;
    auto request = initial_request(2);
    out.push_back(seed_of(vpn_messages::encode_home_request(request)));
    request.access_password = "correct horse";
    out.push_back(seed_of(vpn_messages::encode_home_request(request)));
    request.access_password.reset();
    request.operation = HomeOperation::Renew;
    request.session_id = test_support::session(4);
    request.known_policy_generation = kPolicyGeneration;
    out.push_back(seed_of(vpn_messages::encode_home_request(request)));
    request.operation = HomeOperation::Replace;
    out.push_back(seed_of(vpn_messages::encode_home_request(request)));
    request.operation = HomeOperation::Probe;
    request.session_id.reset();
    out.push_back(seed_of(vpn_messages::encode_home_request(request)));
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = vpn_messages::decode_home_request_frame(vpn_messages::ByteView(data, size));
    if (!decoded || !std::holds_alternative<vpn_messages::HomeAdmissionRequest>(*decoded)) return 0;
    auto& shared = shared_host();
    auto& host = shared.host;
    const auto free = host.context().address_pool()->free_count();
    const auto admitted = [&] {
        std::shared_lock lock(host.context().table_mutex());
        return host.context().table_locked().identities.size();
    };
    const auto admitted_before = admitted();
    for (std::uint8_t device : {1, 2}) {
        const auto request = std::get<vpn_messages::HomeAdmissionRequest>(*decoded);
        auto session = host.session(device == 1 ? 0x22 : 0x33);
        {
            auto outcome = host.run(request, device_identity(device), *session);
            if (outcome) {
                if (const auto* prepared = std::get_if<admission::home_admission::PreparedHomeAdmission>(&*outcome)) {
                    require(!prepared->request.access_password);
                    require(!prepared->authorization.check_current());
                }
            }
        }
        require(host.host->locks->device_count() == 0);
        require(host.context().address_pool()->free_count() == free);
        require(admitted() == admitted_before);
    }
    return 0;
}
