// The renewal task's view of an attached Home client session
// (`HomeClientRenewal`): its current authorization, and the Renew requests
// `begin_home_renewal` builds from it. With a sharing record a request
// carries the Home directory revision this device holds, read from its
// source at every build, and hides the device from file sharing unless it
// is visible; without one it carries revision 0 and hides nothing.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "mesh_vpn/service/home/home_renewal.hpp"
#include "mesh_vpn/service/renewal/renewal_request.hpp"

namespace korvane::mesh_vpn::service::renewal {

// The Home directory revision this device holds now.
using DirectoryRevisionSource = std::function<std::uint64_t()>;

class HomeClientRenewal final : public RenewalHome {
public:
    // `access_password`: the one the client was admitted with, offered
    // again by every renewal.
    HomeClientRenewal(home::HomeClientAuthorization client, DirectoryRevisionSource directory_revision,
                      std::optional<config::SecretText> access_password = std::nullopt,
                      home::RandomRead read = home::system_random_read());

    mesh_vpn::admission::home_authorization::HomeAuthorization authorization() const override;
    std::expected<RequestBytes, ServiceError> begin_home_renewal(
        const std::shared_ptr<const home_runtime::SharingRecord>& sharing, bool visible) override;

private:
    home::HomeClientAuthorization client_;
    DirectoryRevisionSource directory_revision_;
    std::optional<config::SecretText> access_password_;
    home::RandomRead read_;
};

}  // namespace korvane::mesh_vpn::service::renewal
