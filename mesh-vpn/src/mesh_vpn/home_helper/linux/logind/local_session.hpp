// Whether a user has an active session on this computer's own screen, as
// systemd-logind tells it over the D-Bus system bus (the address in
// DBUS_SYSTEM_BUS_ADDRESS, else the standard socket). The Korvane VPN
// service admits only such users. The check blocks: run it on the blocking
// pool. Every call it makes is bounded by what is left of its deadline.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/runtime/clock.hpp"

namespace korvane::mesh_vpn::home_helper::linux::logind {

// More sessions than this in logind's list fail the check.
inline constexpr std::size_t kMaxListedSessions = 4096;
inline constexpr std::string_view kTooManySessionsText = "systemd-logind reported too many sessions";

// The values of one logind session that decide whether it is local.
struct LogindSessionInfo {
    std::string session_class;
    std::string type;
    std::string seat_id;
    bool active = false;
    bool remote = false;
};

// A user session at a seat of this computer that is in the foreground and
// not remote: class "user", type "tty", "x11", "mir" or "wayland".
bool is_local_user_session(const LogindSessionInfo& session);

// Why the check has no answer: the deadline passed, or the bus or logind
// failed (with the D-Bus client's text).
struct LocalSessionCheckError {
    enum class Kind : std::uint8_t { TimedOut, Bus };
    Kind kind = Kind::Bus;
    std::string text;
};

// Lists logind's sessions and reads the properties of each of `uid`'s, in
// the list's order, until one is local: true then, false when none is. A
// property that cannot be read (a session that ended meanwhile) fails the
// whole check. Each call may take what is left until `deadline` on `clock`.
std::expected<bool, LocalSessionCheckError> check_local_session(uid_t uid, const platform::runtime::Clock& clock,
                                                                platform::runtime::Instant deadline);

}  // namespace korvane::mesh_vpn::home_helper::linux::logind
