#include "mesh_vpn/native_home/linux/resolver/resolvectl.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "mesh_vpn/native_home/linux/resolver/child_process.hpp"
#include "mesh_vpn/native_home/linux/resolver/resolver_text.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/utf8.hpp"

namespace korvane::mesh_vpn::native_home::linux::resolver {

namespace {

using errors::IoError;
using errors::ServiceError;
using platform::records::IpAddress;
using platform::runtime::Notify;
using platform::runtime::Task;

constexpr std::string_view kStartFailed = "Home requires systemd-resolved and resolvectl: ";
constexpr std::string_view kDeadlinePassed =
    "systemd-resolved did not acknowledge the Home DNS policy before its deadline";

// One output stream of the tool, read to its end or one byte past the limit.
struct Output {
    std::optional<Watched> pipe;
    std::string bytes;
    bool done = false;
};

// One run of the tool: the child, its exit descriptor and its two output
// pipes. The child never outlives the run: dropping the run before the child
// was reaped kills its process group and reaps it.
struct ToolRun {
    Notify wake;
    ChildProcess child;
    siginfo_t status{};
    std::optional<Watched> exit;
    Output out;
    Output err;

    void stop() noexcept { child.stop(); }
};

// Starts the tool with LC_ALL=C and an empty SYSTEMD_PAGER.
std::expected<void, ServiceError> start_tool(ToolRun& run, const std::string& program,
                                             const std::vector<std::string>& arguments) {
    auto child = start_child(program, arguments, {"LC_ALL=C", "SYSTEMD_PAGER="});
    if (!child) {
        if (!child.error().spawned) return io_failure(child.error().number);
        return errors::config_error(std::string(kStartFailed) +
                                    errors::to_string(IoError::from_errno(child.error().number)));
    }
    run.child = std::move(*child);
    auto exit_fd = open_exit_descriptor(run.child.pid);
    if (!exit_fd) return io_failure(exit_fd.error());
    run.exit.emplace(exit_fd->release(), run.wake);
    run.out.pipe.emplace(run.child.out.release(), run.wake);
    run.err.pipe.emplace(run.child.err.release(), run.wake);
    return {};
}

enum class Step : std::uint8_t { Idle, Progress };

// Reads what one stream has now. Stops reading one byte past the limit and
// closes the pipe then, so a tool that floods it ends instead of blocking.
std::expected<Step, ServiceError> read_some(Output& output) {
    if (output.done) return Step::Idle;
    std::array<char, 16384> chunk;
    const std::size_t room = kResolvectlOutputLimit + 1 - output.bytes.size();
    const ssize_t got = ::read(output.pipe->fd(), chunk.data(), std::min(room, chunk.size()));
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) return Step::Idle;
        return io_failure(errno);
    }
    output.bytes.append(chunk.data(), static_cast<std::size_t>(got));
    if (got == 0 || output.bytes.size() > kResolvectlOutputLimit) {
        output.done = true;
        output.pipe->close();
    }
    return Step::Progress;
}

std::expected<Step, ServiceError> check_exit(ToolRun& run) {
    if (run.child.reaped) return Step::Idle;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(run.child.pid), &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) return Step::Idle;
        return io_failure(errno);
    }
    if (info.si_pid == 0) return Step::Idle;
    run.child.reaped = true;
    run.status = info;
    run.exit->close();
    return Step::Progress;
}

// Waits for the exit and both streams' ends, trying the three in turn and
// starting one further on each pass so that none starves.
Task<std::expected<void, ServiceError>> collect(ToolRun& run) {
    std::size_t first = 0;
    while (!(run.child.reaped && run.out.done && run.err.done)) {
        if (!run.child.reaped) run.exit->arm();
        if (!run.out.done) run.out.pipe->arm();
        if (!run.err.done) run.err.pipe->arm();
        bool progressed = false;
        for (std::size_t turn = 0; turn < 3; ++turn) {
            const std::size_t which = (first + turn) % 3;
            auto step = which == 0 ? check_exit(run) : read_some(which == 1 ? run.out : run.err);
            if (!step) co_return std::unexpected(std::move(step.error()));
            progressed = progressed || *step == Step::Progress;
        }
        first = (first + 1) % 3;
        if (!progressed) co_await run.wake.notified();
    }
    co_return std::expected<void, ServiceError>{};
}

// Digits with at most one leading "+", within 32 bits.
std::optional<std::uint32_t> link_index(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The server list of one line; nothing for a line of the excluded link; an
// error for a line of no known form.
std::expected<std::optional<std::string_view>, ServiceError> server_list(std::string_view line,
                                                                         std::optional<std::uint32_t> excluded) {
    if (line.size() < 5) return inventory_refused();
    if (line.starts_with("Link ")) {
        const std::string_view rest = line.substr(5);
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos) return inventory_refused();
        const auto index = link_index(rest.substr(0, space));
        if (!index) return inventory_refused();
        if (excluded == *index) return std::nullopt;
        const std::size_t separator = line.find(": ");
        if (separator != std::string_view::npos) return line.substr(separator + 2);
        if (line.ends_with(':')) return std::string_view();
        return inventory_refused();
    }
    if (line.starts_with("Global:")) return trim(line.substr(7));
    return inventory_refused();
}

}  // namespace

std::string wait_status_text(int code, bool signalled) {
    if (!signalled) return "exit status: " + std::to_string(code);
    std::string text = "signal: " + std::to_string(code);
    if (const char* name = ::sigabbrev_np(code); name != nullptr) text += std::string(" (SIG") + name + ")";
    return text;
}

Task<std::expected<std::string, ServiceError>> run_resolvectl(std::vector<std::string> arguments, ResolverTool tool) {
    // On the heap: a coroutine frame that holds the run directly makes g++ 12
    // warn about the frame's own allocation.
    auto owned = std::make_unique<ToolRun>();
    ToolRun& run = *owned;
    if (auto started = start_tool(run, tool.program, arguments); !started)
        co_return std::unexpected(std::move(started.error()));
    const auto deadline = tool.clock->now() + kResolvectlDeadline;
    auto collected = co_await platform::runtime::deadline(*tool.clock, deadline, collect(run));
    if (!collected) {
        run.stop();
        co_return errors::config_error(std::string(kDeadlinePassed));
    }
    if (!*collected) co_return std::unexpected(std::move(collected->error()));
    if (run.out.bytes.size() > kResolvectlOutputLimit || run.err.bytes.size() > kResolvectlOutputLimit)
        co_return inventory_refused();
    const bool signalled = run.status.si_code != CLD_EXITED;
    if (signalled || run.status.si_status != 0) {
        co_return errors::config_error("systemd-resolved rejected the Home DNS policy (" +
                                       wait_status_text(run.status.si_status, signalled) +
                                       "); administrative DNS permission is required");
    }
    if (!platform::text::is_valid_utf8(run.out.bytes)) co_return inventory_refused();
    co_return std::move(run.out.bytes);
}

std::expected<std::vector<IpAddress>, ServiceError> parse_resolvectl_links(std::string_view text,
                                                                           std::optional<std::uint32_t> excluded_link) {
    std::set<IpAddress> servers;
    for (const std::string_view line : listing_lines(text)) {
        auto list = server_list(line, excluded_link);
        if (!list) return std::unexpected(std::move(list.error()));
        if (!*list) continue;
        std::string_view entries = **list;
        for (std::string_view entry = take_word(entries); !entry.empty(); entry = take_word(entries)) {
            entry = entry.substr(0, entry.find('#'));
            entry = entry.substr(0, entry.find('%'));
            const auto address = platform::records::parse_ip_address(entry);
            if (!address) return inventory_refused();
            servers.insert(*address);
            if (servers.size() > kMaxDnsServers) return inventory_refused();
        }
    }
    return std::vector<IpAddress>(servers.begin(), servers.end());
}

}  // namespace korvane::mesh_vpn::native_home::linux::resolver
