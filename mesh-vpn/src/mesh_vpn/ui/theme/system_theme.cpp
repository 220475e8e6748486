/*
 * Reads the desktop's colour scheme through sd-bus and keeps one atomic flag in step with it. The
 * constructor opens the bus, subscribes, reads the value and starts the thread, which then has the
 * connection to itself until it is joined. follow() lets sd-bus dispatch each signal to
 * on_setting_changed, which updates the flag and calls the callback. The destructor wakes the
 * thread through an eventfd and joins it before the connection is released.
 */
#include "mesh_vpn/ui/theme/system_theme.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace korvane::mesh_vpn::ui::theme {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// Reads a `u` held in one or more variants ("Read" wraps the value twice,
// the signal once).
std::optional<std::uint32_t> read_scheme_value(sd_bus_message* message) {
    // For a value wrapped twice the loop enters two variants, takes the number and leaves depth at
    // 2, so two exits bring the message back out. Another type, or the message's end, gives no
    // value.
    int depth = 0;
    std::optional<std::uint32_t> value;
    for (;;) {
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(message, &type, &contents) <= 0) break;
        if (type == SD_BUS_TYPE_VARIANT) {
            if (sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, contents) < 0) break;
            ++depth;
            continue;
        }
        if (type == SD_BUS_TYPE_UINT32) {
            std::uint32_t scheme = 0;
            if (sd_bus_message_read_basic(message, SD_BUS_TYPE_UINT32, &scheme) >= 0) value = scheme;
        }
        break;
    }
    while (depth-- > 0)
        (void)sd_bus_message_exit_container(message);
    return value;
}

// The portal may be started on demand by the bus; start-up waits for it at
// most this long and is light if it does not answer.
constexpr std::uint64_t kReadTimeoutUs = 2'000'000;

std::optional<std::uint32_t> read_scheme(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    std::optional<std::uint32_t> value;
    if (sd_bus_message_new_method_call(bus, &call, kPortalName, kPortalPath, kSettingsInterface, "Read") >= 0 &&
        sd_bus_message_append(call, "ss", kAppearance, kColorScheme) >= 0 &&
        sd_bus_call(bus, call, kReadTimeoutUs, &error, &reply) >= 0) {
        value = read_scheme_value(reply);
    }
    // Reached on success and failure alike; sd-bus accepts the null pointers left by a step that
    // did not run.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return value;
}

}  // namespace

struct SystemThemeWatcher::Bus {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    ~Bus() {
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
    }
};

int on_setting_changed(void* message, void* user, void* /*error*/) {
    auto* m = static_cast<sd_bus_message*>(message);
    auto* watcher = static_cast<SystemThemeWatcher*>(user);
    const char* space = nullptr;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "ss", &space, &key) < 0) return 0;
    if (std::string_view(space) != kAppearance || std::string_view(key) != kColorScheme) return 0;
    const bool dark = scheme_is_dark(read_scheme_value(m));
    // The exchange returns the old flag, so the callback runs only when dark turns to light or
    // back: a change from 0 to 2 is light both times and stays silent.
    if (watcher->dark_.exchange(dark) != dark && watcher->changed_) watcher->changed_();
    return 0;
}

namespace {
int setting_changed_thunk(sd_bus_message* m, void* user, sd_bus_error* error) {
    return on_setting_changed(m, user, error);
}
}  // namespace

SystemThemeWatcher::SystemThemeWatcher(std::function<void()> changed) : changed_(std::move(changed)) {
    auto bus = std::make_unique<Bus>();
    if (sd_bus_open_user(&bus->bus) < 0) return;  // no session bus: light
    connected_ = true;
    // The match first, so no change between the read and the match is lost.
    (void)sd_bus_match_signal(bus->bus, &bus->slot, nullptr, kPortalPath, kSettingsInterface, "SettingChanged",
                              setting_changed_thunk, this);
    dark_ = scheme_is_dark(read_scheme(bus->bus));
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    // Without a stop descriptor or a match no thread starts: `bus` is closed on return, and dark()
    // keeps the value just read.
    if (stop_fd_ < 0 || bus->slot == nullptr) return;
    bus_ = std::move(bus);
    thread_ = std::thread([this] { follow(); });
}

SystemThemeWatcher::~SystemThemeWatcher() {
    if (thread_.joinable()) {
        // The eventfd is never read back, so it stays readable and the thread sees it even when it
        // is not yet in poll().
        const std::uint64_t one = 1;
        (void)::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void SystemThemeWatcher::follow() {
    sd_bus* bus = bus_->bus;
    for (;;) {
        int processed = 0;
        // Empties sd-bus's own queue before sleeping: a signal that came in during the
        // constructor's Read is already off the socket, and poll() would not report it.
        while ((processed = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (processed < 0) return;  // the bus went away: keep the last scheme
        const int fd = sd_bus_get_fd(bus);
        const int events = sd_bus_get_events(bus);
        if (fd < 0 || events < 0) return;
        pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {stop_fd_, POLLIN, 0}};
        const int got = ::poll(fds, 2, -1);
        // On EINTR revents still hold the 0 set above, so the loop goes round again.
        if (got < 0 && errno != EINTR) return;
        if ((fds[1].revents & POLLIN) != 0) return;
    }
}

}  // namespace korvane::mesh_vpn::ui::theme
