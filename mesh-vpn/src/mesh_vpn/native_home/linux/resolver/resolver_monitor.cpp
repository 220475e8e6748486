#include "mesh_vpn/native_home/linux/resolver/resolver_monitor.hpp"

#include "mesh_vpn/native_home/linux/resolver/resolver_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/runtime/runtime.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::native_home::linux::resolver {

namespace {

using errors::IoError;
using errors::ServiceError;
using platform::runtime::Notify;
using platform::runtime::Task;

constexpr std::string_view kStartFailed = "Home resolver monitoring requires setpriv and busctl: ";
constexpr std::string_view kTimedOut = "Home resolver event subscription timed out";
constexpr std::string_view kFailed = "Home resolver event subscription failed: ";
constexpr std::size_t kReadBufferBytes = 8192;

constexpr std::string_view kManagerMethods[] = {
    "SetLinkDNS",          "SetLinkDNSEx",  "SetLinkDomains",
    "SetLinkDefaultRoute", "SetLinkLLMNR",  "SetLinkMulticastDNS",
    "SetLinkDNSOverTLS",   "SetLinkDNSSEC", "SetLinkDNSSECNegativeTrustAnchors",
    "RevertLink",
};

// A duplicate of `fd` that the reactor watches (the original stays with its
// owner).
std::expected<Watched, int> watch_copy(int fd, Notify wake) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(errno);
    return Watched(copy, std::move(wake));
}

// The first line of standard error, read within the first 4,096 bytes: the
// line without its line feed, or everything read when the stream ended or the
// limit was reached first.
Task<std::expected<std::string, ServiceError>> first_line(int fd) {
    Notify wake;
    auto watched = watch_copy(fd, wake);
    if (!watched) co_return io_failure(watched.error());
    std::string text;
    std::array<char, kReadBufferBytes> buffer;
    while (text.size() < kMonitorDiagnosticsLimit) {
        watched->arm();
        const ssize_t got =
            ::read(watched->fd(), buffer.data(), std::min(buffer.size(), kMonitorDiagnosticsLimit - text.size()));
        if (got < 0) {
            if (errno != EAGAIN && errno != EINTR) co_return io_failure(errno);
            co_await wake.notified();
            continue;
        }
        if (got == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
        if (const std::size_t end = text.find('\n'); end != std::string::npos) {
            text.resize(end);
            break;
        }
    }
    co_return text;
}

}  // namespace

std::vector<std::string> build_resolver_method_matches() {
    std::vector<std::string> matches;
    for (const std::string_view method : kManagerMethods)
        matches.push_back(
            "--match=type='method_call',destination='org.freedesktop.resolve1',interface='org.freedesktop.resolve1."
            "Manager',member='" +
            std::string(method) + "'");
    return matches;
}

void add_resolver_method_matches(std::vector<std::string>& arguments) {
    auto matches = build_resolver_method_matches();
    arguments.insert(arguments.end(), std::make_move_iterator(matches.begin()), std::make_move_iterator(matches.end()));
}

std::vector<std::string> resolver_monitor_arguments() {
    std::vector<std::string> arguments{
        "--pdeathsig",
        "TERM",
        "--",
        std::string(kBusctlPath),
        "--system",
        "--no-pager",
        "--match=type='signal',sender='org.freedesktop.resolve1',interface='org.freedesktop.DBus.Properties',"
        "member='PropertiesChanged'",
        "--match=type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='"
        "NameOwnerChanged',arg0='org.freedesktop.resolve1'",
        "--match=type='method_call',destination='org.freedesktop.resolve1',interface='org.freedesktop.resolve1.Link'",
    };
    add_resolver_method_matches(arguments);
    arguments.emplace_back("monitor");
    return arguments;
}

Task<std::expected<ResolverMonitor, ServiceError>> monitor_resolver(MonitorTool tool) {
    auto child = start_child(tool.program, resolver_monitor_arguments(), {"LC_ALL=C", "SYSTEMD_LOG_TARGET=console"});
    if (!child) {
        if (!child.error().spawned) co_return io_failure(child.error().number);
        co_return errors::config_error(std::string(kStartFailed) +
                                       errors::to_string(IoError::from_errno(child.error().number)));
    }
    ResolverMonitor monitor;
    monitor.child = std::move(*child);
    if (!monitor.child.err) co_return errors::config_error(std::string(kInventoryRefusedText));
    const auto deadline = tool.clock->now() + kMonitorBannerDeadline;
    auto line = co_await platform::runtime::deadline(*tool.clock, deadline, first_line(monitor.child.err.get()));
    if (!line) co_return errors::config_error(std::string(kTimedOut));
    if (!*line) co_return std::unexpected(std::move(line->error()));
    const std::string_view banner = trim(**line);
    if (banner != kMonitorBanner) co_return errors::config_error(std::string(kFailed) + std::string(banner));
    if (!monitor.child.out) co_return errors::config_error(std::string(kInventoryRefusedText));
    auto exit = open_exit_descriptor(monitor.child.pid);
    if (!exit) co_return io_failure(exit.error());
    monitor.exit = std::move(*exit);
    co_return monitor;
}

Task<std::expected<std::string, ServiceError>> read_resolver_events(const ResolverMonitor& monitor) {
    Notify wake;
    auto watched = watch_copy(monitor.child.out.get(), wake);
    if (!watched) co_return io_failure(watched.error());
    std::array<char, kReadBufferBytes> buffer;
    while (true) {
        watched->arm();
        const ssize_t got = ::read(watched->fd(), buffer.data(), buffer.size());
        if (got >= 0) co_return std::string(buffer.data(), static_cast<std::size_t>(got));
        if (errno != EAGAIN && errno != EINTR) co_return io_failure(errno);
        co_await wake.notified();
    }
}

}  // namespace korvane::mesh_vpn::native_home::linux::resolver
