/*
 * Supplies the backend of a service that cannot activate Home connections: preflight, activation
 * and relay additions fail at once with one and the same service-state error, while teardown
 * succeeds. No method reads its arguments, keeps state or waits, so one object can serve several
 * sessions at a time. Callers see only the base class, since the concrete one is local to this
 * file.
 */
#include "mesh_vpn/home_helper/server/home_network_backend.hpp"

namespace korvane::mesh_vpn::home_helper::server {

namespace {

using errors::ServiceError;
using platform::runtime::Task;

ServiceError unavailable() {
    return ServiceError{ServiceError::State{std::string(kHomeActivationUnavailableText)}};
}

class UnavailableBackend final : public HomeNetworkBackend {
public:
    Task<std::expected<std::unique_ptr<HomePreflight>, ServiceError>> preflight(const HomeServiceContext&) override {
        co_return std::unexpected(unavailable());
    }
    Task<std::expected<std::unique_ptr<ActiveHomeNetwork>, ServiceError>> activate(const protocol::HomeActivation&,
                                                                                   std::unique_ptr<HomePreflight>,
                                                                                   const HomeServiceContext&) override {
        co_return std::unexpected(unavailable());
    }
    Task<std::expected<void, ServiceError>> add_relays(ActiveHomeNetwork&, std::vector<IpAddress>) override {
        co_return std::unexpected(unavailable());
    }
    // Succeeds because this backend never applies anything that would need undoing; an error here
    // would report a failed cleanup where none was due.
    Task<std::expected<void, ServiceError>> tear_down(std::unique_ptr<ActiveHomeNetwork>) override {
        co_return std::expected<void, ServiceError>{};
    }
};

}  // namespace

std::shared_ptr<HomeNetworkBackend> unavailable_home_network_backend() {
    return std::make_shared<UnavailableBackend>();
}

}  // namespace korvane::mesh_vpn::home_helper::server
