#include "mesh_vpn/native_home/linux/resolver/resolvectl.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <asio/posix/stream_descriptor.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/utf8.hpp"

extern char** environ;

namespace korvane::mesh_vpn::native_home::linux::resolver {

namespace {

using errors::IoError;
using errors::ServiceError;
using platform::records::IpAddress;
using platform::runtime::Notify;
using platform::runtime::Task;

constexpr std::string_view kStartFailed = "Home requires systemd-resolved and resolvectl: ";
constexpr std::string_view kInventoryRefused = "Cannot safely read the systemd-resolved DNS server inventory";
constexpr std::string_view kDeadlinePassed =
    "systemd-resolved did not acknowledge the Home DNS policy before its deadline";

std::unexpected<ServiceError> io_failure(int number) {
    return std::unexpected(ServiceError{ServiceError::Io{IoError::from_errno(number)}});
}

std::unexpected<ServiceError> inventory_refused() {
    return errors::config_error(std::string(kInventoryRefused));
}

// A descriptor the runtime's reactor watches for readability. `arm` queues
// one wait that wakes `wake` when the descriptor becomes readable; a caller
// arms first and checks the descriptor after, so a change between its check
// and its wait is never missed.
class Watched {
public:
    Watched(int fd, Notify wake)
        : descriptor_(platform::runtime::Handle::current().executor(), fd), wake_(std::move(wake)) {}

    int fd() { return descriptor_.native_handle(); }
    bool open() const { return descriptor_.is_open(); }
    void close() {
        asio::error_code ignored;
        descriptor_.close(ignored);
    }

    void arm() {
        if (!descriptor_.is_open() || armed_->exchange(true)) return;
        descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                               [armed = armed_, wake = wake_](const asio::error_code&) mutable {
                                   armed->store(false);
                                   wake.notify_one();
                               });
    }

private:
    asio::posix::stream_descriptor descriptor_;
    Notify wake_;
    std::shared_ptr<std::atomic<bool>> armed_ = std::make_shared<std::atomic<bool>>(false);
};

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
    pid_t pid = -1;
    bool reaped = false;
    siginfo_t status{};
    std::optional<Watched> exit;
    Output out;
    Output err;

    ToolRun() = default;
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;
    ~ToolRun() { stop(); }

    void stop() noexcept {
        if (pid <= 0 || reaped) return;
        ::kill(-pid, SIGKILL);
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
        }
        reaped = true;
    }
};

// Closes both ends of the pipes that were made, unless handed on.
struct PipePair {
    std::array<int, 2> ends{-1, -1};
    ~PipePair() {
        for (int& end : ends)
            if (end >= 0) ::close(end);
    }
    int take(int which) { return std::exchange(ends[static_cast<std::size_t>(which)], -1); }
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The inherited environment with LC_ALL and SYSTEMD_PAGER replaced.
std::vector<std::string> tool_environment() {
    std::vector<std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        if (variable.starts_with("LC_ALL=") || variable.starts_with("SYSTEMD_PAGER=")) continue;
        variables.emplace_back(variable);
    }
    variables.emplace_back("LC_ALL=C");
    variables.emplace_back("SYSTEMD_PAGER=");
    return variables;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    list.reserve(texts.size() + 1);
    for (auto& text : texts)
        list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

// Starts the tool in its own process group with both output streams on
// non-blocking pipes and standard input from /dev/null.
std::expected<void, ServiceError> start_tool(ToolRun& run, const std::string& program,
                                             std::vector<std::string> arguments) {
    PipePair out;
    PipePair err;
    if (::pipe2(out.ends.data(), O_CLOEXEC) != 0 || ::pipe2(err.ends.data(), O_CLOEXEC) != 0) return io_failure(errno);
    for (int fd : {out.ends[0], err.ends[0]})
        if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return io_failure(errno);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out.ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err.ends[1], STDERR_FILENO);
    sigset_t none;
    sigset_t every;
    sigemptyset(&none);
    sigfillset(&every);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &every);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), std::make_move_iterator(arguments.begin()),
                      std::make_move_iterator(arguments.end()));
    std::vector<std::string> environment = tool_environment();
    auto argv = pointers(argv_texts);
    auto envp = pointers(environment);
    pid_t pid = -1;
    const int failed =
        ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (failed != 0) {
        return errors::config_error(std::string(kStartFailed) + errors::to_string(IoError::from_errno(failed)));
    }
    run.pid = pid;
    ::close(out.take(1));
    ::close(err.take(1));
    // Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage.
    const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (exit_fd < 0) return io_failure(errno);
    run.exit.emplace(exit_fd, run.wake);
    run.out.pipe.emplace(out.take(0), run.wake);
    run.err.pipe.emplace(err.take(0), run.wake);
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
    if (run.reaped) return Step::Idle;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) return Step::Idle;
        return io_failure(errno);
    }
    if (info.si_pid == 0) return Step::Idle;
    run.reaped = true;
    run.status = info;
    run.exit->close();
    return Step::Progress;
}

// Waits for the exit and both streams' ends, trying the three in turn and
// starting one further on each pass so that none starves.
Task<std::expected<void, ServiceError>> collect(ToolRun& run) {
    std::size_t first = 0;
    while (!(run.reaped && run.out.done && run.err.done)) {
        if (!run.reaped) run.exit->arm();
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

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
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
    if (auto started = start_tool(run, tool.program, std::move(arguments)); !started)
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
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (trim(line).empty()) continue;
        auto list = server_list(line, excluded_link);
        if (!list) return std::unexpected(std::move(list.error()));
        if (!*list) continue;
        std::string_view entries = **list;
        while (!(entries = trim(entries)).empty()) {
            std::size_t length = 0;
            while (length < entries.size() && !is_space(entries[length]))
                ++length;
            std::string_view entry = entries.substr(0, length);
            entries.remove_prefix(length);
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
