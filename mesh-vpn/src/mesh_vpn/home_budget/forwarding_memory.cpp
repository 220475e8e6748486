/*
 * Works out how much memory the host offers and how many TCP connections a quarter of it carries.
 * The readers turn files and page counts into bytes, with 0 or an empty optional standing for an
 * unknown figure, so measure_forwarding_memory can fall from one source to the next without
 * handling errors. A missing figure becomes a ServiceError in forwarding_memory_for. The overload
 * without arguments feeds the real root and the sysconf values into the same path.
 */
#include "mesh_vpn/home_budget/forwarding_memory.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "mesh_vpn/home_budget/home_budget.hpp"
#include "mesh_vpn/storage/file_reading.hpp"

namespace korvane::mesh_vpn::home_budget {

namespace {

// The files read are a few kilobytes at most.
constexpr std::size_t kMostBytesRead = 1 << 20;

std::optional<std::string> read_text(const std::filesystem::path& path) {
    auto text = storage::read_file_bounded(path, kMostBytesRead);
    // A failed read, an absent text and an oversized one all become nullopt, so callers have one
    // case to handle.
    if (!text || !*text || (*text)->size() > kMostBytesRead) return std::nullopt;
    return std::move(**text);
}

// A decimal number alone on its line (surrounding blanks allowed).
std::optional<std::uint64_t> read_number(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string_view::npos) return std::nullopt;
    text.remove_prefix(first);
    text = text.substr(0, text.find_last_not_of(" \t\n") + 1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "max", "12 kB", "-1" and values past 64 bits give nullopt,
    // not a partial number.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::uint64_t read_meminfo_total(const std::filesystem::path& root) {
    const auto text = read_text(root / "proc/meminfo");
    if (!text) return 0;
    // "MemTotal:       16314336 kB"
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        constexpr std::string_view kKey = "MemTotal:";
        if (!line.starts_with(kKey)) continue;
        line.remove_prefix(kKey.size());
        std::uint64_t scale = 1;
        // The sample line gives 16314336 * 1024 = 16705880064; a line without the unit is taken as
        // bytes.
        if (const auto unit = line.rfind("kB"); unit != std::string_view::npos) {
            line = line.substr(0, unit);
            scale = 1024;
        }
        const auto kilobytes = read_number(line);
        std::uint64_t bytes = 0;
        if (!kilobytes || __builtin_mul_overflow(*kilobytes, scale, &bytes)) return 0;
        return bytes;
    }
    return 0;
}

std::uint64_t physical_memory(MemoryPages pages) {
    // sysconf reports failure as -1, which the casts below would turn into a huge count.
    if (pages.pages <= 0 || pages.page_size <= 0) return 0;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages.pages), static_cast<std::uint64_t>(pages.page_size),
                               &bytes)) {
        return 0;
    }
    return bytes;
}

std::optional<std::uint64_t> read_cgroup_memory_limit(const std::filesystem::path& root) {
    // A readable v2 file settles the answer: "max" there yields no limit, and v1 is not consulted.
    if (const auto v2 = read_text(root / "sys/fs/cgroup/memory.max")) return read_number(*v2);
    if (const auto v1 = read_text(root / "sys/fs/cgroup/memory/memory.limit_in_bytes")) return read_number(*v1);
    return std::nullopt;
}

std::expected<ForwardingMemory, errors::ServiceError> forwarding_memory_for(std::uint64_t memory) {
    if (memory == 0) {
        return std::unexpected(errors::ServiceError{
            errors::ServiceError::State{"cannot determine memory available for userspace forwarding"}});
    }
    auto per_socket = tcp_socket_delivery_memory();
    if (!per_socket) return std::unexpected(std::move(per_socket.error()));
    // Passing this test also keeps the quotient below at 1 or more.
    if (*per_socket > memory / 4) {
        return std::unexpected(errors::ServiceError{errors::ServiceError::State{
            fmt::format("detected memory {} bytes cannot cover a userspace TCP socket reservation of {} bytes within "
                        "its memory budget",
                        memory, *per_socket)}});
    }
    // With 1 GiB and 1411160 bytes a socket, 268435456 / 1411160 gives 190 connections.
    return ForwardingMemory{std::min(memory / 4 / *per_socket, kGatewayTcpConnectionCap), memory};
}

std::expected<ForwardingMemory, errors::ServiceError> measure_forwarding_memory(const std::filesystem::path& root,
                                                                                MemoryPages pages) {
    std::uint64_t memory = read_meminfo_total(root);
    if (memory == 0) memory = physical_memory(pages);
    // A limit can only lower a known total. With memory still 0 no limit is below it, so the
    // sizing fails even if a control group limit exists.
    if (const auto limit = read_cgroup_memory_limit(root); limit && *limit != 0 && *limit < memory) memory = *limit;
    return forwarding_memory_for(memory);
}

std::expected<ForwardingMemory, errors::ServiceError> measure_forwarding_memory() {
    return measure_forwarding_memory("/", MemoryPages{::sysconf(_SC_PHYS_PAGES), ::sysconf(_SC_PAGESIZE)});
}

}  // namespace korvane::mesh_vpn::home_budget
