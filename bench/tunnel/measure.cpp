/*
 * Turns the text output of benchmark tools and Linux /proc files into numbers, then reduces and
 * formats them. The parsers and process readers return an empty optional when the expected report,
 * field or line is absent, while the statistics return 0 for empty input. The functions share no
 * state, and each /proc reader opens its file afresh on every call.
 */
#include "measure.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvane::bench::tunnel {

std::optional<IperfResult> parse_iperf_report(std::string_view json, bool udp) {
    // The false argument turns off exceptions, so malformed JSON comes back as a discarded value,
    // tested below.
    const auto report = nlohmann::json::parse(json, nullptr, false);
    if (report.is_discarded() || !report.is_object() || report.contains("error") || !report.contains("end"))
        return std::nullopt;
    const auto& end = report["end"];
    const char* key = udp ? "sum" : "sum_received";
    if (!end.contains(key)) return std::nullopt;
    const auto& sum = end[key];
    IperfResult result;
    result.bits_per_second = sum.value("bits_per_second", 0.0);
    result.bytes = sum.value("bytes", std::uint64_t{0});
    if (udp) result.lost_percent = sum.value("lost_percent", 0.0);
    return result;
}

std::vector<double> parse_ping_times(std::string_view output) {
    std::vector<double> times;
    constexpr std::string_view kMark = "time=";
    for (auto at = output.find(kMark); at != std::string_view::npos; at = output.find(kMark, at + 1)) {
        const char* begin = output.data() + at + kMark.size();
        const char* end = output.data() + output.size();
        double milliseconds = 0;
        // Parsing stops at the first character that is not part of the number, so "0.123 ms" gives
        // 0.123, stored as 123.
        const auto parsed = std::from_chars(begin, end, milliseconds);
        if (parsed.ec == std::errc{}) times.push_back(milliseconds * 1000.0);
    }
    return times;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Ten values at 0.95 give ceil(9.5) = 10, the last element. The clamp keeps fraction 0 from
    // indexing below the first.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double median(const std::vector<double>& values) {
    if (values.empty()) return 0;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

std::optional<std::uint64_t> cpu_nanoseconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name may hold spaces and parentheses; the fields after
    // it start past the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Skips the parenthesis and the space after it, so the first extraction yields field 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    // Fields 3.. follow: utime is field 14 and stime field 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) user = std::stoull(field);
        if (number == 15) system = std::stoull(field);
    }
    // Extraction fails if the text ends before field 15.
    if (!fields) return std::nullopt;
    const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    // At 100 ticks per second, one tick counts as 10,000,000 ns.
    return (user + system) * (1'000'000'000ull / ticks);
}

std::optional<std::uint64_t> resident_bytes(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        // Searching from position 0 only makes this a prefix test. The conversion skips leading
        // blanks and stops before the unit, kB.
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return std::nullopt;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string rate_text(double bits_per_second) {
    // The unit is chosen before rounding, so 999.6e6 prints as "1000 Mbit/s".
    if (bits_per_second >= 1e9) return fmt::format("{:.2f} Gbit/s", bits_per_second / 1e9);
    return fmt::format("{:.0f} Mbit/s", bits_per_second / 1e6);
}

}  // namespace korvane::bench::tunnel
