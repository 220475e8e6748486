/*
 * Turns one Status exchange with the service into a line of text or an error. The blocking entry
 * drives a coroutine on a runtime built for that single query; the coroutine opens a session,
 * makes one call and hands the answer to the text mapping. Errors pass through the coroutines as
 * they are, and the blocking entry then wraps them in a State error.
 */
#include "mesh_vpn/helper_client/service_status.hpp"

#include <optional>
#include <system_error>
#include <variant>

#include "mesh_vpn/helper_client/helper_session.hpp"
#include "platform/runtime/runtime.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::helper_client {

namespace {

namespace runtime = platform::runtime;
using errors::ServiceError;
using home_helper::protocol::HelperServiceState;
using runtime::Task;

// The status line of a StatusReport; any other reply is unexpected here. A
// descriptor that came with it closes with the answer.
std::expected<std::string, ServiceError> status_line(const std::expected<HelperAnswer, ServiceError>& answer) {
    if (!answer) return std::unexpected(answer.error());
    if (const auto* report = std::get_if<HelperReply::StatusReport>(&answer->reply.kind))
        return std::string(service_status_text(report->state));
    return std::unexpected(unexpected_helper_answer(answer->reply));
}

}  // namespace

std::string_view service_status_text(HelperServiceState state) {
    switch (state) {
        case HelperServiceState::NoHomeConnection:
            return "Korvane VPN service is running; no Home connection is active";
        case HelperServiceState::OwnHomeConnection:
            return "Korvane VPN service is running; your Home connection is active";
        case HelperServiceState::OtherAccountHomeConnection:
            return "Korvane VPN service is running; another account's Home connection is active";
    }
    // Reached only for a value that none of the cases names, so even then the caller gets a line
    // that claims nothing about a Home connection.
    return "Korvane VPN service is running";
}

Task<std::expected<std::string, ServiceError>> query_helper_status(HelperEndpoint endpoint,
                                                                   std::shared_ptr<runtime::Clock> clock) {
    auto session = co_await open_helper_session(std::move(endpoint), std::move(clock));
    if (!session) co_return std::unexpected(std::move(session.error()));
    HelperRequest request{HelperRequest::Status{}};
    auto answer = co_await call_helper_service(*session, std::move(request));
    // After a reply the session has nothing more to do.
    if (answer) session->connection.abort();
    co_return status_line(answer);
}

Task<std::expected<std::string, ServiceError>> query_helper_status() {
    return query_helper_status(HelperEndpoint::system(), runtime::system_clock());
}

std::expected<std::string, ServiceError> query_service_status() {
    std::optional<runtime::Runtime> status_runtime;
    try {
        status_runtime.emplace(runtime::Runtime::current_thread("korvane-status"));
    } catch (const std::system_error& error) {
        // Building the runtime can throw; the exception stops here, so callers see this failure as
        // an expected error, with the system's error code kept.
        return std::unexpected(ServiceError{ServiceError::Io{errors::IoError{error.code(), {}}}});
    }
    auto outcome = status_runtime->block_on(query_helper_status());
    // The runtime is shut down and destroyed before the outcome is looked at, so the success and
    // the error path both leave with it gone.
    status_runtime->shutdown();
    status_runtime.reset();
    // Only the message survives the wrapping: a caller can print the error but can't tell from its
    // kind whether connecting or the call failed.
    if (!outcome) return std::unexpected(ServiceError{ServiceError::State{outcome.error().message()}});
    return std::move(*outcome);
}

}  // namespace korvane::mesh_vpn::helper_client
