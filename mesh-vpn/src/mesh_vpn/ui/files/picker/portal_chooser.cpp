/*
 * Asks the desktop portal on the user's D-Bus for one file and turns its reply into a
 * `ChooserAnswer`. `choose_file_with_portal` works out the request object's path from a token,
 * subscribes to that object's `Response` signal, calls `OpenFile` and runs its own bus loop until
 * `on_response` has filled in `Pending`. A URI in the response becomes a path through
 * `path_from_file_uri`. The call blocks its thread while the dialog is open, so it must stay off
 * the drawing thread.
 */
#include "mesh_vpn/ui/files/picker/portal_chooser.hpp"

#include "platform/logging/logger.hpp"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <string>

namespace korvane::mesh_vpn::ui::files::picker {

namespace {

constexpr std::string_view kLogTarget = "mesh_vpn::ui::files::picker";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooserInterface = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// The portal answers the call itself at once; only the user's answer
// (the signal) takes long.
constexpr std::uint64_t kCallTimeoutUs = 25'000'000;

// Atomic because calls may come from different threads; each takes the next number, which keeps
// their request paths apart within one process.
std::atomic<std::uint32_t> next_token{0};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lives on the stack of `choose_file_with_portal` while the match holds its address, so the match
// must be released before that function returns.
struct Pending {
    bool done = false;
    ChooserAnswer answer = ChooserUnavailable{};
};

// Reads the "uris" entry of the response's results.
std::optional<std::string> first_uri(sd_bus_message* message) {
    std::optional<std::string> uri;
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return uri;
    while (sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &key) < 0) break;
        if (std::string_view(key) == "uris" && sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, "as") > 0) {
            if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "s") > 0) {
                const char* value = nullptr;
                // Keeps the first URI only, as a copy, because `value` points into the message's
                // own memory.
                if (sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &value) > 0 && !uri) uri = value;
                (void)sd_bus_message_skip(message, nullptr);
                (void)sd_bus_message_exit_container(message);
            }
            (void)sd_bus_message_exit_container(message);
        } else if (sd_bus_message_skip(message, "v") < 0) {
            break;
        }
        (void)sd_bus_message_exit_container(message);
    }
    (void)sd_bus_message_exit_container(message);
    return uri;
}

int on_response(sd_bus_message* message, void* data, sd_bus_error*) {
    auto& pending = *static_cast<Pending*>(data);
    // The portal sends 0 for a choice, 1 for a cancelled dialog and 2 for any other end; a code
    // that cannot be read counts as 2.
    std::uint32_t response = 2;
    if (sd_bus_message_read_basic(message, SD_BUS_TYPE_UINT32, &response) < 0) response = 2;
    pending.done = true;
    if (response == 1) {
        pending.answer = ChooserCancelled{};
    } else if (response != 0) {
        pending.answer = ChooserUnavailable{};
    } else if (const auto uri = first_uri(message)) {
        // An address that is not a local file cannot be read from here.
        const auto path = path_from_file_uri(*uri);
        // The empty path is deliberate input for the later check: `stat` fails on it, so the task
        // reports code 6 rather than a silent cancel.
        pending.answer = ChooserPath{path.value_or(std::filesystem::path())};
    } else {
        pending.answer = ChooserCancelled{};
    }
    return 0;
}

// The request object the portal will answer on for `token`.
std::string request_path(sd_bus* bus, const std::string& token) {
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0 || unique == nullptr) return {};
    std::string sender(unique[0] == ':' ? unique + 1 : unique);
    // The portal builds the path from the unique name without its colon and with dots as
    // underscores: `:1.42` becomes `1_42`, giving `/org/freedesktop/portal/desktop/request/1_42/`
    // plus the token.
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

}  // namespace

std::optional<std::filesystem::path> path_from_file_uri(std::string_view uri) {
    constexpr std::string_view kScheme = "file://";
    if (uri.size() < kScheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(uri[i]))) != kScheme[i]) return std::nullopt;
    uri.remove_prefix(kScheme.size());
    const auto slash = uri.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = uri.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    std::string path;
    for (std::size_t i = slash; i < uri.size(); ++i) {
        const char c = uri[i];
        // A bare `?` or `#` ends the path; one that belongs to a file name arrives as `%3F` or
        // `%23` and is decoded below.
        if (c == '?' || c == '#') break;
        if (c != '%') {
            path.push_back(c);
            continue;
        }
        if (i + 2 >= uri.size()) return std::nullopt;
        const int high = hex_value(uri[i + 1]);
        const int low = hex_value(uri[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // `%41` gives 4 * 16 + 1 = 65, the letter `A`.
        const char decoded = static_cast<char>(high * 16 + low);
        // A zero byte would cut the path short once it is passed on as a C string.
        if (decoded == '\0') return std::nullopt;
        path.push_back(decoded);
        i += 2;
    }
    return std::filesystem::path(path);
}

ChooserAnswer choose_file_with_portal(std::string_view title) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return ChooserUnavailable{};
    Pending pending;
    sd_bus_slot* match = nullptr;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const std::string token = "korvane" + std::to_string(::getpid()) + "_" + std::to_string(++next_token);
    std::string expected = request_path(bus, token);
    const std::string title_text(title);
    // Subscribed before the call, so that a quick answer is not missed.
    int r = expected.empty() ? -EINVAL
                             : sd_bus_match_signal(bus, &match, nullptr, expected.c_str(), kRequestInterface,
                                                   "Response", on_response, &pending);
    // Each step runs only if `r` is still not negative, so the first failure skips the rest and
    // reaches the common cleanup.
    if (r >= 0) r = sd_bus_message_new_method_call(bus, &call, kPortalName, kPortalPath, kChooserInterface, "OpenFile");
    if (r >= 0) r = sd_bus_message_append(call, "ss", "", title_text.c_str());
    if (r >= 0)
        r = sd_bus_message_append(call, "a{sv}", 3, "handle_token", "s", token.c_str(), "multiple", "b", 0, "modal",
                                  "b", 1);
    // Waits at most 25 seconds for the reply, which only names the request object; the user's
    // choice comes later as the signal.
    if (r >= 0) r = sd_bus_call(bus, call, kCallTimeoutUs, &error, &reply);
    if (r >= 0) {
        const char* handle = nullptr;
        if (sd_bus_message_read(reply, "o", &handle) >= 0 && handle != nullptr && expected != handle) {
            // An older portal names its own request object.
            sd_bus_slot_unref(match);
            match = nullptr;
            expected = handle;
            r = sd_bus_match_signal(bus, &match, nullptr, expected.c_str(), kRequestInterface, "Response", on_response,
                                    &pending);
        }
    } else {
        KLOG_INFO(kLogTarget, "the desktop's file chooser is not available",
                  platform::logging::field("error", std::string(error.message ? error.message : "no portal")));
    }
    while (r >= 0 && !pending.done) {
        // `on_response` runs inside this call, on this thread, so `pending` needs no lock. The
        // loop waits, without a time limit, only once nothing is left to process.
        r = sd_bus_process(bus, nullptr);
        if (r > 0 || pending.done) continue;
        if (r >= 0) r = sd_bus_wait(bus, UINT64_MAX);
    }
    // Reached after success and failure alike: the unref calls accept null, so steps that never
    // ran need no tests here.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_slot_unref(match);
    sd_bus_flush_close_unref(bus);
    // A bus that fails before the response leaves `done` false, which reads as no chooser.
    return pending.done ? pending.answer : ChooserAnswer{ChooserUnavailable{}};
}

}  // namespace korvane::mesh_vpn::ui::files::picker
