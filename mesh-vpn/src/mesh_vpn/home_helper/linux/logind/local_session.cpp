/*
 * Asks systemd-logind over sd-bus whether a uid has a local session, in blocking calls on one
 * connection. check_local_session opens the bus, lists the sessions, then reads five properties of
 * each session of that uid and tests them with is_local_user_session. Calls go through
 * DeadlineBus, which gives each one the time the earlier ones left over. sd-bus results are
 * negative error numbers on failure, and bus_failure turns them into LocalSessionCheckError. Bus
 * objects are held by owning wrappers, so an early return releases them.
 */
#include "mesh_vpn/home_helper/linux/logind/local_session.hpp"

#include <systemd/sd-bus.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace korvane::mesh_vpn::home_helper::linux::logind {

namespace {

using Failure = std::unexpected<LocalSessionCheckError>;

constexpr const char* kDestination = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// Matched exactly, so a session of another type, such as "unspecified", does not count as local.
constexpr std::array<std::string_view, 4> kLocalTypes{"tty", "x11", "mir", "wayland"};

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd-bus may allocate the error's strings. They are freed at the end of the scope, so bus_failure
// copies the text it needs before that.
struct ScopedBusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~ScopedBusError() { sd_bus_error_free(&error); }
};

Failure timed_out() {
    return std::unexpected(LocalSessionCheckError{LocalSessionCheckError::Kind::TimedOut, {}});
}

// A failed sd-bus step: its D-Bus error's message when it has one, else the
// system's text for the error number.
Failure bus_failure(int result, const sd_bus_error* error = nullptr) {
    // Tested before the error's text, so a call that ran out of time gives the same kind as a
    // deadline that had already passed. The result must be a negative error number, as strerror
    // below takes its positive form.
    if (result == -ETIMEDOUT) return timed_out();
    std::string text;
    if (error != nullptr && error->message != nullptr) {
        text = error->message;
    } else if (error != nullptr && error->name != nullptr) {
        text = error->name;
    } else {
        text = std::strerror(-result);
    }
    return std::unexpected(LocalSessionCheckError{LocalSessionCheckError::Kind::Bus, std::move(text)});
}

Failure bus_failure_text(std::string_view text) {
    return std::unexpected(LocalSessionCheckError{LocalSessionCheckError::Kind::Bus, std::string(text)});
}

// Calls one method with what is left until the deadline as its time-out.
class DeadlineBus {
public:
    // The clock is kept by reference and must outlive this object. open must succeed before the
    // first call, because bus_ is null until then.
    DeadlineBus(const platform::runtime::Clock& clock, platform::runtime::Instant deadline)
        : clock_(clock), deadline_(deadline) {}

    std::expected<void, LocalSessionCheckError> open() {
        sd_bus* bus = nullptr;
        if (const int result = sd_bus_open_system(&bus); result < 0) return bus_failure(result);
        bus_.reset(bus);
        return {};
    }

    // A method call of `member` on `path` and `interface`, its arguments
    // appended by `append`; the reply or the failure.
    template <class Append>
    std::expected<Message, LocalSessionCheckError> call(const char* path, const char* interface, const char* member,
                                                        Append append) {
        // Worked out anew for each call, so all calls share one deadline: if it was 5 s away and
        // earlier calls took 1.2 s, this one gets 3,800,000 microseconds.
        const auto left = deadline_ - clock_.now();
        if (left <= platform::runtime::Duration::zero()) return timed_out();
        const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        sd_bus_message* raw = nullptr;
        int result = sd_bus_message_new_method_call(bus_.get(), &raw, kDestination, path, interface, member);
        if (result < 0) return bus_failure(result);
        // Owned before the arguments are appended, so a failed append still releases the request.
        const Message request(raw);
        if ((result = append(request.get())) < 0) return bus_failure(result);
        ScopedBusError error;
        sd_bus_message* reply = nullptr;
        // A remainder below one microsecond is cut to 0, which sd_bus_call takes as its own
        // default time-out, far longer than what is left. It is raised to 1 instead.
        result = sd_bus_call(bus_.get(), request.get(), static_cast<std::uint64_t>(usec > 0 ? usec : 1), &error.error,
                             &reply);
        if (result < 0) return bus_failure(result, &error.error);
        return Message(reply);
    }

private:
    const platform::runtime::Clock& clock_;
    platform::runtime::Instant deadline_;
    Bus bus_;
};

struct ListedSession {
    uid_t uid = 0;
    std::string object_path;
};

std::expected<std::vector<ListedSession>, LocalSessionCheckError> list_sessions(DeadlineBus& bus) {
    auto reply = bus.call(kManagerPath, kManagerInterface, "ListSessions", [](sd_bus_message*) { return 0; });
    if (!reply) return std::unexpected(std::move(reply.error()));
    sd_bus_message* message = reply->get();
    int result = sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "(susso)");
    if (result < 0) return bus_failure(result);
    std::vector<ListedSession> sessions;
    for (;;) {
        const char* id = nullptr;
        std::uint32_t uid = 0;
        const char* name = nullptr;
        const char* seat = nullptr;
        const char* path = nullptr;
        // Reads one struct per turn: above 0 means a session was read, 0 means the array has
        // ended.
        result = sd_bus_message_read(message, "(susso)", &id, &uid, &name, &seat, &path);
        if (result < 0) return bus_failure(result);
        if (result == 0) break;
        // Tested before the push, so a list of exactly 4096 sessions passes and the 4097th entry
        // fails it.
        if (sessions.size() == kMaxListedSessions) return bus_failure_text(kTooManySessionsText);
        // The strings read above belong to the reply, which is released on return, so the path is
        // copied into the ListedSession.
        sessions.push_back(ListedSession{uid, path});
    }
    return sessions;
}

// Reads one property of the session interface; `read` takes the variant's
// content.
template <class Read>
std::expected<void, LocalSessionCheckError> read_property(DeadlineBus& bus, const std::string& path, const char* name,
                                                          const char* signature, Read read) {
    auto reply = bus.call(path.c_str(), kPropertiesInterface, "Get", [name](sd_bus_message* request) {
        return sd_bus_message_append(request, "ss", kSessionInterface, name);
    });
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Get answers with a variant. Entering it with the expected signature makes a property of
    // another type a failure instead of a misread value.
    int result = sd_bus_message_enter_container(reply->get(), SD_BUS_TYPE_VARIANT, signature);
    if (result >= 0) result = read(reply->get());
    if (result < 0) return bus_failure(result);
    return {};
}

std::expected<LogindSessionInfo, LocalSessionCheckError> read_session(DeadlineBus& bus, const std::string& path) {
    LogindSessionInfo info;
    auto read_text = [](std::string& into) {
        // The returned reader keeps a reference to a field of info, which is fine because
        // read_property runs it before returning. The text belongs to the reply and is copied
        // while the reply is alive.
        return [&into](sd_bus_message* message) {
            const char* text = nullptr;
            const int result = sd_bus_message_read(message, "s", &text);
            if (result > 0) into = text;
            return result;
        };
    };
    auto read_flag = [](bool& into) {
        return [&into](sd_bus_message* message) {
            // sd-bus stores a "b" value through an int pointer, so a bool here would be written
            // past its end.
            int flag = 0;
            const int result = sd_bus_message_read(message, "b", &flag);
            into = flag != 0;
            return result;
        };
    };
    auto read_seat = [&info](sd_bus_message* message) {
        const char* seat = nullptr;
        const char* seat_path = nullptr;
        const int result = sd_bus_message_read(message, "(so)", &seat, &seat_path);
        if (result > 0) info.seat_id = seat;
        return result;
    };
    // Each property is its own call and the first failure ends the reading. With the list call, a
    // user with two sessions costs up to 11 calls on the one deadline.
    if (auto read = read_property(bus, path, "Class", "s", read_text(info.session_class)); !read)
        return std::unexpected(std::move(read.error()));
    if (auto read = read_property(bus, path, "Type", "s", read_text(info.type)); !read)
        return std::unexpected(std::move(read.error()));
    if (auto read = read_property(bus, path, "Seat", "(so)", read_seat); !read)
        return std::unexpected(std::move(read.error()));
    if (auto read = read_property(bus, path, "Active", "b", read_flag(info.active)); !read)
        return std::unexpected(std::move(read.error()));
    if (auto read = read_property(bus, path, "Remote", "b", read_flag(info.remote)); !read)
        return std::unexpected(std::move(read.error()));
    return info;
}

}  // namespace

bool is_local_user_session(const LogindSessionInfo& session) {
    bool local_type = false;
    for (const auto type : kLocalTypes)
        local_type = local_type || session.type == type;
    // All five conditions must hold. A "user" session of type "wayland" with seat "seat0", active
    // and not remote passes; a "greeter" on the same seat fails by its class, and an SSH login of
    // type "tty" fails as remote.
    return session.session_class == "user" && local_type && !session.seat_id.empty() && session.active &&
           !session.remote;
}

std::expected<bool, LocalSessionCheckError> check_local_session(uid_t uid, const platform::runtime::Clock& clock,
                                                                platform::runtime::Instant deadline) {
    DeadlineBus bus(clock, deadline);
    if (auto opened = bus.open(); !opened) return std::unexpected(std::move(opened.error()));
    auto sessions = list_sessions(bus);
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    for (const auto& listed : *sessions) {
        if (listed.uid != uid) continue;
        auto info = read_session(bus, listed.object_path);
        if (!info) return std::unexpected(std::move(info.error()));
        // Stops at the first match, so a later session that can't be read does no harm, while one
        // listed before the match fails the check. A user with no listed session gets false
        // without any property call.
        if (is_local_user_session(*info)) return true;
    }
    return false;
}

}  // namespace korvane::mesh_vpn::home_helper::linux::logind
