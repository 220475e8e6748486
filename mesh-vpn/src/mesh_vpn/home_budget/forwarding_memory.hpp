// The memory the user-space gateway sizes its Home forwarding from, read
// once at gateway start: the host's total memory (/proc/meminfo, else the
// physical page count times the page size), lowered to the control group's
// memory limit when one is set (v2 `memory.max` under /sys/fs/cgroup, else
// v1 `memory.limit_in_bytes` under /sys/fs/cgroup/memory), and the number
// of TCP connections a quarter of it carries.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::home_budget {

struct ForwardingMemory {
    // At most 50,000.
    std::uint64_t tcp_connection_limit = 0;
    std::uint64_t memory_bytes = 0;
    friend bool operator==(const ForwardingMemory&, const ForwardingMemory&) = default;
};

// "cannot determine memory available for userspace forwarding" when no
// figure is found; "detected memory {} bytes cannot cover a userspace TCP
// socket reservation of {} bytes within its memory budget" when a quarter
// of it holds not even one socket's delivery memory.
std::expected<ForwardingMemory, errors::ServiceError> measure_forwarding_memory();

// The same with the files read under `root` (its proc/meminfo and
// sys/fs/cgroup) and the page figures given: what tests run over fixture
// trees.
struct MemoryPages {
    long pages = 0;
    long page_size = 0;
};
std::expected<ForwardingMemory, errors::ServiceError> measure_forwarding_memory(const std::filesystem::path& root,
                                                                                MemoryPages pages);
// The sizing for `memory` bytes, once measured.
std::expected<ForwardingMemory, errors::ServiceError> forwarding_memory_for(std::uint64_t memory);

// MemTotal of `root`/proc/meminfo in bytes; 0 when missing or unreadable.
std::uint64_t read_meminfo_total(const std::filesystem::path& root);
// pages × page size; 0 when either is not positive or the product
// overflows.
std::uint64_t physical_memory(MemoryPages pages);
// The control group's memory limit under `root`: v2's memory.max, else
// v1's memory.limit_in_bytes; nothing when neither holds a number (v2's
// "max" included).
std::optional<std::uint64_t> read_cgroup_memory_limit(const std::filesystem::path& root);

}  // namespace korvane::mesh_vpn::home_budget
