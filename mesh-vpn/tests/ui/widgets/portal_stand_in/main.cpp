// A stand-in for the desktop portal's settings on a private session bus:
// owns org.freedesktop.portal.Desktop and answers
// org.freedesktop.portal.Settings.Read for org.freedesktop.appearance
// color-scheme. Starts dark (1); a line "light" or "dark" on standard input
// changes the scheme and emits SettingChanged. Also answers
// org.freedesktop.portal.OpenURI.OpenURI by printing "opened URI" (the
// address it was asked to open) in place of starting a browser. Prints
// "ready" once it owns the name.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";
std::uint32_t scheme = 1;

int read_setting(sd_bus_message* call, void*, sd_bus_error* error) {
    const char* space = nullptr;
    const char* key = nullptr;
    if (sd_bus_message_read(call, "ss", &space, &key) < 0) return -EINVAL;
    if (std::strcmp(space, "org.freedesktop.appearance") != 0 || std::strcmp(key, "color-scheme") != 0) {
        return sd_bus_error_set(error, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    // The portal's Read wraps the value in two variants.
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "v");
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "u");
    if (r >= 0) r = sd_bus_message_append(reply, "u", scheme);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

constexpr const char* kOpenUriInterface = "org.freedesktop.portal.OpenURI";

int open_uri(sd_bus_message* call, void*, sd_bus_error*) {
    const char* parent = nullptr;
    const char* uri = nullptr;
    if (sd_bus_message_read(call, "ss", &parent, &uri) < 0) return -EINVAL;
    std::printf("opened %s\n", uri);
    std::fflush(stdout);
    return sd_bus_reply_method_return(call, "o", "/org/freedesktop/portal/desktop/request/1_1/korvane");
}

const sd_bus_vtable kOpenUri[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("OpenURI", "ssa{sv}", "o", open_uri, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kSettings[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Read", "ss", "v", read_setting, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("SettingChanged", "ssv", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return 1;
    if (sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface, kSettings, nullptr) < 0) return 1;
    if (sd_bus_add_object_vtable(bus, nullptr, kPath, kOpenUriInterface, kOpenUri, nullptr) < 0) return 1;
    if (sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0) < 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    std::string pending;
    for (;;) {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                         {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if ((fds[1].revents & (POLLIN | POLLHUP)) == 0) continue;
        char chunk[64];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            scheme = line == "dark" ? 1 : 2;
            (void)sd_bus_emit_signal(bus, kPath, kInterface, "SettingChanged", "ssv", "org.freedesktop.appearance",
                                     "color-scheme", "u", scheme);
            (void)sd_bus_flush(bus);
            std::printf("ok\n");
            std::fflush(stdout);
        }
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
