// The route guardian of a Home policy lifetime, both sides. The service
// starts a second copy of its program with "--native-home-route-guardian"
// (standard input: a duplicate of the journal's lock descriptor; standard
// output: one end of a socket pair), waits for its readiness line, and at
// the policy's end removes the journal and tells it to finish by closing its
// writing side. The guardian recovers the journal once at start and again
// when the socket ends, for whatever reason, so a dead service's changes are
// undone. Blocking; the service side runs on the blocking pool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/native_home/linux/policy_journal.hpp"
#include "mesh_vpn/native_home/linux/policy_routes.hpp"
#include "platform/io/owned_fd.hpp"

namespace korvane::mesh_vpn::native_home::linux {

inline constexpr std::string_view kRouteGuardianFlag = "--native-home-route-guardian";
// The guardian's readiness line, without its newline.
inline constexpr std::string_view kRouteGuardianReadyToken = "KORVANE_NATIVE_ROUTE_GUARD_READY";
inline constexpr std::chrono::seconds kRouteGuardianReadyDeadline{5};
inline constexpr std::size_t kMaxRouteGuardianReadyBytes = 4096;
inline constexpr std::chrono::seconds kRouteGuardianFinishWait{5};
inline constexpr std::string_view kRouteGuardianFailedText =
    "Home route lifetime guardian stopped or failed to acknowledge readiness/cleanup";
inline constexpr std::string_view kUnexpectedGuardianInputText = "Unexpected Home route guardian input";

// The service's handle of a running guardian. Released without having been
// finished, it finishes it and logs a failure.
class RouteGuardian {
public:
    RouteGuardian() = default;
    RouteGuardian(RouteGuardian&& other) noexcept;
    RouteGuardian& operator=(RouteGuardian&& other) noexcept;
    ~RouteGuardian();

    pid_t pid = -1;
    platform::io::OwnedFd pidfd;
    platform::io::OwnedFd socket;  // the service's end
    bool finished = true;
};

// Starts this program in guardian mode beside the open journal.
std::expected<RouteGuardian, errors::ServiceError> spawn_route_guardian(const PolicyJournal& journal);
// As above with another program and arguments (the tests' stand-ins); the
// descriptor layout and readiness rules are the same.
std::expected<RouteGuardian, errors::ServiceError> spawn_route_guardian_program(
    const PolicyJournal& journal, const std::string& program, const std::vector<std::string>& arguments);

std::expected<void, errors::ServiceError> finish_route_guardian(RouteGuardian& guardian);
void drop_route_guardian(RouteGuardian& guardian);
// Fails with the route-class text once the guardian has exited.
std::expected<void, errors::ServiceError> check_route_guardian_alive(int pidfd);
// How the guardian behind `pidfd` ended ("exited with status 0", "killed by
// signal 9", "still running"), for the log; leaves it to be reaped.
std::string route_guardian_end_text(int pidfd);

// The guardian mode, on the service's journal folder.
std::expected<void, errors::ServiceError> run_route_guardian();
// The guardian mode on `folder`, undoing the kinds `steps` covers besides
// policy routing.
std::expected<void, errors::ServiceError> run_route_guardian_in(const std::filesystem::path& folder,
                                                                const RecoverySteps& steps = {});

}  // namespace korvane::mesh_vpn::native_home::linux
