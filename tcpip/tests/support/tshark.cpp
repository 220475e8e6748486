/*
 * Runs tshark twice over a capture, once for a line of fields per packet and once for the expert
 * summary, and parses the text into a reading that is then reduced to a list of problems. Both
 * runs share the same argument builder and line filter. A run that exits with a nonzero status
 * ends the reading early with its failure text set, so the packets gathered before a failed expert
 * run are still returned.
 */
#include "support/tshark.hpp"

#include "support/programs.hpp"

#include <sstream>

namespace korvane::tcpip::test {

namespace {

// With sequence analysis off, tshark raises no expert items for retransmitted or reordered
// segments.
const std::vector<std::string> kPreferences = {
    "-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE", "-o", "tcp.analyze_sequence_numbers:FALSE",
};

// Empty parts in the middle are kept but one at the very end is not: "a||" gives "a" and "", and
// empty text gives no parts.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) {
        parts.push_back(part);
    }
    return parts;
}

// Drops blank lines and the notice tshark prints when started as root; either would otherwise be
// taken for a packet or an expert item.
std::vector<std::string> output_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string& line : split(text, '\n')) {
        if (!line.empty() && !line.starts_with("Running as user")) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::vector<std::string> tshark(const std::string& capture, std::initializer_list<std::string> arguments) {
    std::vector<std::string> argv = {"tshark", "-n", "-r", capture};
    argv.insert(argv.end(), kPreferences.begin(), kPreferences.end());
    argv.insert(argv.end(), arguments);
    return argv;
}

}  // namespace

TsharkReading read_with_tshark(const std::string& capture) {
    TsharkReading reading;
    const ProgramRun decoded = run_program(
        tshark(capture, {"-T", "fields", "-E", "separator=|", "-e", "frame.protocols", "-e", "ip.checksum.status", "-e",
                         "tcp.checksum.status", "-e", "icmp.checksum.status", "-e", "icmpv6.checksum.status"}));
    if (decoded.status != 0) {
        reading.failure = "tshark: " + decoded.output;
        return reading;
    }
    for (const std::string& line : output_lines(decoded.output)) {
        // For example "raw:ip:tcp|1|1||" gives the protocols and two statuses; the empty ICMP
        // columns add nothing. A column holds several values, such as "1,1", when its layer occurs
        // more than once in the packet.
        const std::vector<std::string> columns = split(line, '|');
        TsharkPacket packet{columns.empty() ? "" : columns[0], {}};
        for (std::size_t column = 1; column < columns.size(); ++column) {
            for (const std::string& status : split(columns[column], ',')) {
                if (!status.empty()) {
                    packet.checksum_statuses.push_back(status);
                }
            }
        }
        reading.packets.push_back(packet);
    }
    const ProgramRun expert = run_program(tshark(capture, {"-q", "-z", "expert,warn"}));
    if (expert.status != 0) {
        reading.failure = "tshark: " + expert.output;
        return reading;
    }
    for (const std::string& line : output_lines(expert.output)) {
        const bool heading = line.starts_with("Errors (") || line.starts_with("Warns (") || line.starts_with("===") ||
                             line.find("Frequency") != std::string::npos;
        if (!heading) {
            reading.expert_items.push_back(line);
        }
    }
    return reading;
}

std::vector<std::string> tshark_problems(const TsharkReading& reading) {
    std::vector<std::string> problems;
    if (!reading.failure.empty()) {
        problems.push_back(reading.failure);
    }
    for (std::size_t i = 0; i < reading.packets.size(); ++i) {
        const TsharkPacket& packet = reading.packets[i];
        // Counted from 1, as tshark numbers frames.
        const std::string where = "packet " + std::to_string(i + 1) + " (" + packet.protocols + ")";
        if (packet.protocols.find("_ws.malformed") != std::string::npos) {
            problems.push_back(where + " is malformed");
        }
        for (const std::string& status : packet.checksum_statuses) {
            if (status != "1") {
                problems.push_back(where + " has checksum status " + status);
            }
        }
    }
    for (const std::string& item : reading.expert_items) {
        if (item.find("Connection reset (RST)") == std::string::npos) {
            problems.push_back("expert item: " + item);
        }
    }
    return problems;
}

}  // namespace korvane::tcpip::test
