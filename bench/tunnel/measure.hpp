// What the tunnel benchmark reads from the tools and the kernel, and the
// statistics it prints: iperf3's JSON report, ping's per-reply times, a
// process's CPU time and resident memory from /proc, the machine's load,
// medians, spreads and percentiles. Pure functions over text and numbers,
// apart from the /proc readers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::bench::tunnel {

struct IperfResult {
    // What the receiver got, in bits per second and bytes.
    double bits_per_second = 0;
    std::uint64_t bytes = 0;
    // UDP only: the share of datagrams lost, in percent.
    double lost_percent = 0;
};

// iperf3's `-J` report of a TCP run (the receiver's sum) or a UDP run (the
// sum with its loss); none when the report holds an error or is no report.
std::optional<IperfResult> parse_iperf_report(std::string_view json, bool udp);

// The round-trip times ping printed for each reply ("time=0.123 ms"), in
// microseconds.
std::vector<double> parse_ping_times(std::string_view output);

// The value below which `fraction` (0..1) of `values` lie (nearest rank);
// 0 for no values.
double percentile(std::vector<double> values, double fraction);
double median(const std::vector<double>& values);

// The process's user and system CPU time so far, all its threads, in
// nanoseconds; none once it is gone.
std::optional<std::uint64_t> cpu_nanoseconds(pid_t pid);
// Its resident memory (VmRSS) in bytes; none once it is gone.
std::optional<std::uint64_t> resident_bytes(pid_t pid);
// The first three fields of /proc/loadavg ("8.65 4.65 7.85").
std::string load_average();

// "941 Mbit/s", "12.3 Gbit/s".
std::string rate_text(double bits_per_second);

}  // namespace korvane::bench::tunnel
