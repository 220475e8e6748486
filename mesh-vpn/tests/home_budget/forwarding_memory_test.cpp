// The memory the gateway sizes itself from, read over fixture trees of
// /proc/meminfo and the control group files (v2, v1, missing, unlimited),
// the page-count fallback, and once from the machine's own files.
#include "mesh_vpn/home_budget/forwarding_memory.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>

#include "support/temp_folder.hpp"

namespace {

using namespace korvane::mesh_vpn::home_budget;
using korvane::mesh_vpn::errors::to_string;

// Builds a throwaway root folder for each row, writes just the files that row supplies, and
// measures memory with that root standing in for the real one. The result is the machine's memory,
// lowered by a control group limit if one applies, together with a TCP connection limit derived
// from it. Rows cover which source wins when several are present and what happens when none is
// usable. A final test measures the real machine, where only bounds can be asserted. MemTotal is
// deliberately not the first line here, so it has to be found by its label.
constexpr std::string_view kMeminfo =
    "MemFree:         1000000 kB\n"
    "MemTotal:       16314336 kB\n"
    "MemAvailable:   12000000 kB\n";
// The file counts in units of 1024 bytes, giving 16,705,880,064.
constexpr std::uint64_t kMeminfoBytes = 16'314'336ull * 1024;

struct TreeRow {
    const char* name;
    // For the three file fields, nullopt means the file is not created, which differs from a file
    // with unusable content.
    std::optional<std::string_view> meminfo;
    std::optional<std::string_view> cgroup_v2;
    std::optional<std::string_view> cgroup_v1;
    MemoryPages pages;
    std::optional<std::uint64_t> memory;  // nothing: no memory found
};

class ForwardingMemoryTree : public testing::TestWithParam<TreeRow> {};

TEST_P(ForwardingMemoryTree, MeasuresTheExpectedMemory) {
    const TreeRow& row = GetParam();
    korvane::test_support::TempFolder root;
    std::filesystem::create_directories(root.path() / "proc");
    // The folders exist in every row, so a missing source means a missing file within them.
    std::filesystem::create_directories(root.path() / "sys/fs/cgroup/memory");
    if (row.meminfo) root.write("proc/meminfo", *row.meminfo);
    if (row.cgroup_v2) root.write("sys/fs/cgroup/memory.max", *row.cgroup_v2);
    if (row.cgroup_v1) root.write("sys/fs/cgroup/memory/memory.limit_in_bytes", *row.cgroup_v1);
    const auto measured = measure_forwarding_memory(root.path(), row.pages);
    if (!row.memory) {
        ASSERT_FALSE(measured);
        EXPECT_EQ(to_string(measured.error()),
                  "service state error: cannot determine memory available for userspace forwarding");
        return;
    }
    ASSERT_TRUE(measured) << to_string(measured.error());
    EXPECT_EQ(measured->memory_bytes, *row.memory);
    // A quarter of the memory is divided by the 1,411,160 bytes one socket reserves, then capped
    // at 50,000. For the 1 GiB rows, 268,435,456 / 1,411,160 gives 190.
    EXPECT_EQ(measured->tcp_connection_limit, std::min<std::uint64_t>(*row.memory / 4 / 1'411'160, 50'000));
}

constexpr MemoryPages kNoPages{};
constexpr MemoryPages kFourGiBOfPages{1 << 20, 4096};

// A v2 file decides alone: with 2 GiB in v2 and 1 GiB in v1 the answer is 2 GiB, and "max" also
// keeps v1 from being used. Limits that are zero, unreadable or above the machine's memory change
// nothing. Page counts matter only when MemTotal is missing or zero, as meminfo_alone shows. In
// page_overflow a valid 1 GiB limit is present, yet the result is an error, because a limit cannot
// replace an unknown machine size.
INSTANTIATE_TEST_SUITE_P(
    Trees, ForwardingMemoryTree,
    testing::Values(
        TreeRow{"meminfo_alone", kMeminfo, std::nullopt, std::nullopt, kFourGiBOfPages, kMeminfoBytes},
        TreeRow{"v2_limit_lower", kMeminfo, "2147483648\n", "1073741824\n", kNoPages, 2147483648},
        TreeRow{"v2_max_is_no_limit", kMeminfo, "max\n", "1073741824\n", kNoPages, kMeminfoBytes},
        TreeRow{"v2_limit_higher", kMeminfo, "99999999999999\n", std::nullopt, kNoPages, kMeminfoBytes},
        TreeRow{"v2_zero_ignored", kMeminfo, "0\n", std::nullopt, kNoPages, kMeminfoBytes},
        TreeRow{"v1_limit_lower", kMeminfo, std::nullopt, "1073741824\n", kNoPages, 1073741824},
        TreeRow{"v1_unlimited", kMeminfo, std::nullopt, "9223372036854771712\n", kNoPages, kMeminfoBytes},
        TreeRow{"v1_garbage", kMeminfo, std::nullopt, "lots\n", kNoPages, kMeminfoBytes},
        TreeRow{"no_meminfo_pages", std::nullopt, std::nullopt, std::nullopt, kFourGiBOfPages, 4 * (1ull << 30)},
        TreeRow{"zero_meminfo_pages", "MemTotal: 0 kB\n", "1073741824", std::nullopt, kFourGiBOfPages, 1073741824},
        TreeRow{"no_memtotal_line", "MemFree: 5 kB\n", std::nullopt, std::nullopt, kFourGiBOfPages, 4 * (1ull << 30)},
        TreeRow{"nothing", std::nullopt, std::nullopt, std::nullopt, kNoPages, std::nullopt},
        TreeRow{"negative_pages", std::nullopt, std::nullopt, std::nullopt, MemoryPages{-1, 4096}, std::nullopt},
        TreeRow{"page_overflow", std::nullopt, "1073741824", std::nullopt,
                MemoryPages{std::numeric_limits<long>::max(), 4096}, std::nullopt}),
    [](const testing::TestParamInfo<TreeRow>& info) { return std::string(info.param.name); });

TEST(ForwardingMemory, ReadsThisMachine) {
    const auto measured = measure_forwarding_memory();
    ASSERT_TRUE(measured) << to_string(measured.error());
    // Upper bound only, since a control group limit may put the measured figure below physical
    // memory.
    const std::uint64_t physical = physical_memory({::sysconf(_SC_PHYS_PAGES), ::sysconf(_SC_PAGESIZE)});
    EXPECT_GT(measured->memory_bytes, 0u);
    EXPECT_LE(measured->memory_bytes, physical);
    // One connection needs at least 5,644,640 bytes, four times a socket's reservation.
    EXPECT_GE(measured->tcp_connection_limit, 1u);
}

}  // namespace
