/*
 * Connects the server's home-network interfaces to the native Linux steps for preflight,
 * activation, relays and teardown. The server holds the results only through base classes and
 * hands them back: activate consumes what preflight made, and add_relays and tear_down work on
 * what activate made. Errors of the steps are passed on as they come. One set of tools, kept by
 * the backend, serves all four operations.
 */
#include "mesh_vpn/home_helper/linux/native_home_backend.hpp"

#include "mesh_vpn/home_helper/linux/recovery_steps.hpp"
#include "mesh_vpn/home_helper/protocol/address_range_set.hpp"
#include "mesh_vpn/native_home/linux/activation/home_activation.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::home_helper::linux {
namespace {

namespace activation = native_home::linux::activation;
namespace routes = native_home::linux::routes;
using errors::ServiceError;
using platform::runtime::JoinHandle;
using platform::runtime::Task;

class NativePreflight final : public server::HomePreflight {
public:
    // In `result(std::move(result))` the outer name is the member and the inner one the parameter.
    explicit NativePreflight(activation::HomePreflightResult result) : result(std::move(result)) {}
    activation::HomePreflightResult result;
};

// Owns the activation state for as long as the network is up. The accessors dereference the
// monitor and the tunnel without a test, so both must be set in the state it is built from.
class NativeActiveNetwork final : public server::ActiveHomeNetwork {
public:
    explicit NativeActiveNetwork(std::unique_ptr<activation::HomeActivationState> state) : state(std::move(state)) {}

    // The view must not be kept longer than this object, which owns the tunnel it is taken from.
    std::string_view interface_name() const override { return tunnel().interface_name; }
    std::uint32_t interface_index() const override { return tunnel().interface_index; }
    // Only lent: the device keeps the descriptor, so the caller must not close it.
    int tunnel_descriptor() const override { return tunnel().device.get(); }
    JoinHandle<std::expected<void, ServiceError>>& monitor() override { return *state->connection.monitor; }

    std::unique_ptr<activation::HomeActivationState> state;

private:
    const tun::HomeTunnelDevice& tunnel() const { return *state->connection.parts.tunnel; }
};

class NativeBackend final : public server::HomeNetworkBackend {
public:
    explicit NativeBackend(routes::HomeNetworkTools tools) : tools_(std::move(tools)) {}

    Task<std::expected<std::unique_ptr<server::HomePreflight>, ServiceError>> preflight(
        const server::HomeServiceContext& context) override {
        auto checking = activation::preflight_home_policy(context.tunnel_name, context.journal_folder, tools_);
        auto result = co_await std::move(checking);
        if (!result) co_return std::unexpected(std::move(result.error()));
        co_return std::make_unique<NativePreflight>(std::move(*result));
    }

    Task<std::expected<std::unique_ptr<server::ActiveHomeNetwork>, ServiceError>> activate(
        const protocol::HomeActivation& request, std::unique_ptr<server::HomePreflight> preflight,
        const server::HomeServiceContext& context) override {
        // The cast gives null both for a missing preflight and for one of another class, so either
        // ends in the error below before activation starts.
        auto* prepared = dynamic_cast<NativePreflight*>(preflight.get());
        if (prepared == nullptr)
            co_return std::unexpected(ServiceError{ServiceError::State{"Home activation has no preflight"}});
        // The result is moved out, so one preflight serves one activation; a new attempt needs a
        // new preflight.
        auto activating =
            activation::activate_home_policy(std::move(prepared->result), request, context.tunnel_name, tools_);
        auto state = co_await std::move(activating);
        if (!state) co_return std::unexpected(std::move(state.error()));
        co_return std::make_unique<NativeActiveNetwork>(std::move(*state));
    }

    Task<std::expected<void, ServiceError>> add_relays(server::ActiveHomeNetwork& active,
                                                       std::vector<IpAddress> relays) override {
        // This cast is not checked at run time: active must be an object that activate of this
        // class returned. The same holds in tear_down.
        auto& state = *static_cast<NativeActiveNetwork&>(active).state;
        route::AddRelaysTarget target;
        // Assigned without a move, because the state still needs its own lease and policy routing
        // for later relays and for teardown.
        target.route_lease = state.connection.parts.route_lease;
        target.policy_routing = state.connection.parts.policy_routing;
        // Set only in HomeOnly mode with routes present; otherwise the target keeps its default
        // for this field.
        if (state.policy.mode == HomePolicyMode::HomeOnly && state.policy.routes)
            target.home_only_routes = protocol::range_set_from_prefixes(std::span(*state.policy.routes));
        tools_.observe("relays");
        auto adding = route::execute_add_relays(std::move(target), std::move(relays));
        co_return co_await std::move(adding);
    }

    Task<std::expected<void, ServiceError>> tear_down(std::unique_ptr<server::ActiveHomeNetwork> active) override {
        // The reference stays valid across the await because active is a parameter held in the
        // coroutine frame; the network object is destroyed only after the teardown has finished.
        auto& state = *static_cast<NativeActiveNetwork&>(*active).state;
        co_return co_await routes::tear_down_home_connection(state.connection, tools_);
    }

private:
    routes::HomeNetworkTools tools_;
};

}  // namespace

routes::HomeNetworkTools system_home_network_tools() {
    // Only the recovery steps are replaced; the other tools keep their defaults.
    routes::HomeNetworkTools tools;
    tools.recovery = service_recovery_steps();
    return tools;
}

std::shared_ptr<server::HomeNetworkBackend> native_home_network_backend(routes::HomeNetworkTools tools) {
    return std::make_shared<NativeBackend>(std::move(tools));
}

}  // namespace korvane::mesh_vpn::home_helper::linux
