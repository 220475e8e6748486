/*
 * Gathers resolver candidates from two kinds of input: JSON printed by a child process and the
 * text of resolver files. For the first, run_resolved_dns_query captures the output,
 * read_resolved_link_servers parses it and add_resolved_link_servers filters the entries by
 * interface. For the second, add_resolver_file reads a bounded text and add_resolver_text extracts
 * the addresses. Both ways end in add_resolver_candidate, whose error stops the walk and reaches
 * the caller. Trouble with the child or its JSON yields an empty optional instead of an error.
 */
#include "mesh_vpn/home_setup/resolver_survey.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "mesh_vpn/errors/io_error.hpp"
#include "mesh_vpn/home_setup/resolv_conf.hpp"
#include "mesh_vpn/native_home/linux/resolver/child_process.hpp"
#include "platform/io/owned_fd.hpp"

namespace korvane::mesh_vpn::home_setup {

namespace {

using Kind = HomeInventoryError::Kind;
using Clock = std::chrono::steady_clock;
namespace child = native_home::linux::resolver;

// busctl bounds its own bus call by 2 s; this bounds the program.
constexpr std::chrono::milliseconds kBusctlDeadline{5000};

std::unexpected<HomeInventoryError> bound_exceeded() {
    return std::unexpected(HomeInventoryError{Kind::ResolverBoundExceeded, {}});
}

std::unexpected<HomeInventoryError> read_failed(int number) {
    return std::unexpected(
        HomeInventoryError::inventory_failed(errors::to_string(errors::IoError::from_errno(number))));
}

// The range is checked in 64 bits before narrowing, so 2147483648 gives nothing instead of
// wrapping to a negative number. The unsigned case comes first because is_number_integer is true
// for unsigned values too. Fractions, strings and other types give nothing.
std::optional<std::int32_t> as_int32(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(number);
    }
    return std::nullopt;
}

// For example, [3, 2, [10, 0]] is accepted as link 3, family 2 and two bytes: the byte count is
// matched against the family only later, in resolved_server_address. A fourth element refuses the
// entry.
std::optional<ResolvedLinkServer> read_entry(const nlohmann::json& entry) {
    if (!entry.is_array() || entry.size() != 3 || !entry[2].is_array()) return std::nullopt;
    const auto link = as_int32(entry[0]);
    const auto family = as_int32(entry[1]);
    if (!link || !family) return std::nullopt;
    ResolvedLinkServer server{*link, *family, {}};
    for (const auto& byte : entry[2]) {
        // Parsed negative numbers and fractions are not unsigned, so the type test refuses them
        // before the value is read.
        if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) return std::nullopt;
        server.address.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
    }
    return server;
}

// Reads the child's output until it ends, the bound is passed or the
// deadline comes; true when it ended within the bound.
bool read_output(int fd, std::string& out, Clock::time_point deadline) {
    std::array<char, 16384> buffer;
    for (;;) {
        // Worked out anew on each turn, so output that trickles in cannot stretch the deadline.
        // Less than a whole millisecond left counts as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // Asks for up to one byte past the bound. After exactly 65536 bytes `want` is 1, so the
        // next read can still find the end, while a 65537th byte proves the output too long.
        // `want` never becomes 0, for which read would return 0 as if the output had ended.
        const std::size_t want = std::min(buffer.size(), kMaxResolverInputBytes + 1 - out.size());
        const ssize_t got = ::read(fd, buffer.data(), want);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        out.append(buffer.data(), static_cast<std::size_t>(got));
        if (out.size() > kMaxResolverInputBytes) return false;
    }
}

// Waits for the child's exit until the deadline; true for status 0.
bool exited_cleanly(child::ChildProcess& process, Clock::time_point deadline) {
    auto exit_fd = child::open_exit_descriptor(process.pid);
    for (;;) {
        // Cleared on each turn: with WNOHANG, waitid also returns 0 while the child is still
        // running, and si_pid then stays 0.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOHANG) != 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (info.si_pid == process.pid) {
            // The child has now been collected, and the kernel may give its pid to another
            // process.
            process.reaped = true;
            return info.si_code == CLD_EXITED && info.si_status == 0;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Without an exit descriptor there is nothing to wait on, so a child still running at this
        // point counts as failed at once.
        if (left <= 0 || !exit_fd) return false;
        pollfd wait{exit_fd->get(), POLLIN, 0};
        // 0 means the deadline came. Readiness and an interrupted poll both go back to waitid,
        // which alone decides.
        if (::poll(&wait, 1, static_cast<int>(left)) == 0) return false;
    }
}

}  // namespace

std::optional<std::vector<ResolvedLinkServer>> read_resolved_link_servers(std::string_view json) {
    if (json.size() > kMaxResolverInputBytes) return std::nullopt;
    // The last two arguments mean no callback and no exceptions: malformed text gives a discarded
    // value, tested next.
    const auto document = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    const auto data = document.find("data");
    if (data == document.end() || !data->is_array()) return std::nullopt;
    std::vector<ResolvedLinkServer> servers;
    for (const auto& entry : *data) {
        auto server = read_entry(entry);
        if (!server) return std::nullopt;
        servers.push_back(std::move(*server));
    }
    return servers;
}

std::optional<IpAddress> resolved_server_address(const ResolvedLinkServer& server) {
    // The size test also keeps the copy below inside the fixed four-byte array.
    if (server.family == AF_INET && server.address.size() == 4) {
        asio::ip::address_v4::bytes_type bytes;
        std::copy(server.address.begin(), server.address.end(), bytes.begin());
        return IpAddress(asio::ip::address_v4(bytes));
    }
    if (server.family == AF_INET6 && server.address.size() == 16) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(server.address.begin(), server.address.end(), bytes.begin());
        return IpAddress(asio::ip::address_v6(bytes));
    }
    return std::nullopt;
}

std::optional<std::string> run_resolved_dns_query(const std::string& program) {
    const std::vector<std::string> arguments{"--json=short",
                                             "--timeout=2",
                                             "get-property",
                                             "org.freedesktop.resolve1",
                                             "/org/freedesktop/resolve1",
                                             "org.freedesktop.resolve1.Manager",
                                             "DNS"};
    auto process = child::start_isolated_child(program, arguments, child::ChildSetup{{}, true});
    if (!process) return std::nullopt;
    // One deadline covers both steps: if the output takes 4 s to end, 1 s is left for the exit.
    const auto deadline = Clock::now() + kBusctlDeadline;
    std::string out;
    // Reading comes before waiting, since a child whose output nobody takes can block in a write
    // and never exit.
    if (!read_output(process->out.get(), out, deadline)) return std::nullopt;
    if (!exited_cleanly(*process, deadline)) return std::nullopt;
    return out;
}

std::expected<void, HomeInventoryError> add_resolver_text(std::vector<ResolverCandidate>& candidates,
                                                          std::string_view text, ResolverSource source) {
    if (text.size() > kMaxResolverInputBytes) return bound_exceeded();
    // Starts out as success, so text without a counting line adds nothing and is no error.
    std::expected<void, HomeInventoryError> result;
    visit_resolv_conf_nameservers(text, [&](const IpAddress& address) {
        result = add_resolver_candidate(candidates, address, source, std::nullopt);
        // False ends the visit at the first refused candidate and leaves its error in `result`;
        // candidates added earlier stay in the list.
        return result.has_value();
    });
    return result;
}

std::expected<void, HomeInventoryError> add_resolver_file(std::vector<ResolverCandidate>& candidates,
                                                          const std::filesystem::path& path, ResolverSource source) {
    struct stat status {};
    // stat follows symbolic links, so a linked resolver file is judged by its target.
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return read_failed(errno);
    }
    if (!S_ISREG(status.st_mode)) return {};
    // Refuses early by the reported size; the read loop enforces the bound again because the file
    // can grow in the meantime.
    if (static_cast<std::uint64_t>(status.st_size) > kMaxResolverInputBytes) return bound_exceeded();
    // Non-blocking, so a FIFO swapped in after the check cannot hang the read.
    platform::io::OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        // The file can vanish between stat and open, which counts as missing.
        if (errno == ENOENT) return {};
        return read_failed(errno);
    }
    // The path may name another file by now, so the type is checked again on the descriptor that
    // is actually read.
    if (::fstat(file.get(), &status) != 0) return read_failed(errno);
    if (!S_ISREG(status.st_mode)) return {};
    std::string text;
    std::array<char, 16384> buffer;
    for (;;) {
        // One byte past the bound, as in read_output, to tell a file of exactly 65536 bytes from a
        // longer one.
        const std::size_t want = std::min(buffer.size(), kMaxResolverInputBytes + 1 - text.size());
        const ssize_t got = ::read(file.get(), buffer.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return read_failed(errno);
        if (got == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
        if (text.size() > kMaxResolverInputBytes) return bound_exceeded();
    }
    return add_resolver_text(candidates, text, source);
}

std::expected<void, HomeInventoryError> add_resolved_link_servers(std::vector<ResolverCandidate>& candidates,
                                                                  const std::vector<ResolvedLinkServer>& servers,
                                                                  std::span<const HomeInterface> interfaces,
                                                                  const HomeInventory& inventory) {
    for (const auto& server : servers) {
        // Dropping negative links as well keeps the unsigned cast below exact: -1 would turn into
        // 4294967295.
        if (server.link <= 0) continue;
        const auto address = resolved_server_address(server);
        if (!address) continue;
        const auto machine = std::find_if(interfaces.begin(), interfaces.end(), [&](const HomeInterface& interface) {
            return interface.index == static_cast<std::uint32_t>(server.link);
        });
        // The link index leads to the machine's interface, and that interface's name to the
        // inventory's selection; a server missing at either step is skipped without an error.
        if (machine == interfaces.end() || !find_selected_interface(inventory, machine->name)) continue;
        if (auto added = add_resolver_candidate(candidates, *address, ResolverSource::ResolvedLink, machine->name);
            !added) {
            return added;
        }
    }
    return {};
}

}  // namespace korvane::mesh_vpn::home_setup
