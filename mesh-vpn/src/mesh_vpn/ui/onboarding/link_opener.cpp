/*
 * Checks a web address and opens it in the user's browser without holding up the caller.
 * is_openable_address is the gate: it admits https with a host, and plain http to this machine.
 * open_address then copies the text into a detached thread, which asks the desktop portal over the
 * session bus first and starts xdg-open if that call fails.
 */
#include "mesh_vpn/ui/onboarding/link_opener.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <thread>

// Handed to posix_spawnp below, so the started program inherits this process's environment.
extern char** environ;

namespace korvane::mesh_vpn::ui::onboarding {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kOpenUriInterface = "org.freedesktop.portal.OpenURI";
constexpr std::uint64_t kPortalTimeoutUs = 5'000'000;

// Unreserved and general delimiter characters, '%', '=' and '+': what a
// page address needs, and nothing a shell or a command line would read as
// more than text.
bool plain_address_character(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0) return true;
    return std::string_view("-._~:/?#[]@%=+,").find(c) != std::string_view::npos;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(b);
           });
}

// The host of "//authority/...": without user information, brackets kept
// for an IPv6 literal, the port cut off.
std::string_view host_of(std::string_view rest) {
    if (!rest.starts_with("//")) return {};
    rest.remove_prefix(2);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return {};  // no user information
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return {};
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(":")) return {};
        return authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 as a dotted quad.
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    std::size_t at = 0;
    // The last part ends at host.size(), which moves `at` one past it and ends the loop. A
    // trailing dot leaves `at` equal to the size, so one more pass finds an empty part and refuses
    // it.
    while (at <= host.size()) {
        const auto dot = std::min(host.find('.', at), host.size());
        const std::string_view part = host.substr(at, dot - at);
        // The emptiness, length and digit tests must come before std::stoi, which throws on text
        // without a number; three digits at most also keep the value within int.
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit) ||
            std::stoi(std::string(part)) > 255)
            return false;
        ++parts;
        at = dot + 1;
    }
    return parts == 4;
}

bool open_through_portal(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The signature "ssa{sv}" means two strings and a dictionary of options; the final 0 is its
    // entry count, so no entries follow.
    const int called = sd_bus_call_method(bus, kPortalName, kPortalPath, kOpenUriInterface, "OpenURI", &error, &reply,
                                          "ssa{sv}", "", address.c_str(), 0);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    // Success means the portal answered the call without an error, not that a page has appeared.
    return called >= 0;
}

void open_with_xdg_open(const std::string& address) {
    std::string program = "xdg-open";
    // The address travels as a single argument with no shell in between. The array must end in a
    // null pointer.
    char* argv[] = {program.data(), const_cast<char*>(address.c_str()), nullptr};
    // The window blocks its close signals in every thread; the browser's
    // starter gets an ordinary signal mask.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return;
    sigset_t none;
    sigemptyset(&none);
    (void)posix_spawnattr_setsigmask(&attributes, &none);
    (void)posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, "xdg-open", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return;
    // Waiting reaps the child, which would otherwise remain as a zombie. It blocks, so this
    // belongs on the background thread.
    int status = 0;
    (void)::waitpid(child, &status, 0);
}

}  // namespace

bool is_openable_address(std::string_view address) {
    if (address.empty() || address.size() > 2048) return false;
    if (!std::all_of(address.begin(), address.end(), plain_address_character)) return false;
    if (starts_with_ignoring_case(address, "https:")) return !host_of(address.substr(6)).empty();
    if (starts_with_ignoring_case(address, "http:")) return loopback_host(host_of(address.substr(5)));
    return false;
}

bool open_address(std::string_view address) {
    if (!is_openable_address(address)) return false;
    // The thread owns a copy, since the caller's view may be gone before it runs. The result true
    // therefore means the address was accepted, not that it was opened.
    std::thread([text = std::string(address)] {
        if (!open_through_portal(text)) open_with_xdg_open(text);
    }).detach();
    return true;
}

}  // namespace korvane::mesh_vpn::ui::onboarding
