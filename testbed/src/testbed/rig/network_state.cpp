/*
 * Captures links, routes, rules and the nftables ruleset as sorted text lines and describes how
 * two captures differ. The caller's runner decides where `ip` and `nft` run, so the same queries
 * serve a host and the test's own process. Details that change by themselves are cut from the
 * lines first, so that they do not count as changes.
 */
#include "testbed/rig/network_state.hpp"

#include <algorithm>
#include <iterator>
#include <sstream>

namespace korvane::testbed::rig {

namespace {

const std::filesystem::path kIp = "/bin/ip";
const std::filesystem::path kNft = "/usr/sbin/nft";
constexpr std::chrono::milliseconds kToolLimit{20'000};

// `line` without the word `word` and the one after it.
std::string without_word(std::string line, std::string_view word) {
    // With " expires ", the line "default via fe80::1 expires 1234sec pref medium" becomes
    // "default via fe80::1 pref medium": the space after the value stays. The search resumes at
    // the same position, where the rest of the line has moved up.
    for (auto at = line.find(word); at != std::string::npos; at = line.find(word, at)) {
        const auto end = line.find(' ', at + word.size());
        line.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return line;
}

// `line` without the seconds left of a route learnt from router
// advertisements (" expires 1234sec"), and without where a veth's peer
// lives (" link-netns <name>", " link-netnsid <id>"): `ip` finds the name
// by asking about every namespace in /run/netns, which fails now and then
// while other tests remove theirs.
std::string without_what_moves(std::string line) {
    // The closing space keeps " link-netns " from matching the start of " link-netnsid ".
    for (const std::string_view word : {" expires ", " link-netns ", " link-netnsid "})
        line = without_word(std::move(line), word);
    return line;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line = without_what_moves(std::move(line));
        // Leading spaces stay, so the ruleset's indentation is part of what is compared.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
    }
    return lines;
}

std::string part_changes(const char* part, std::vector<std::string> before, std::vector<std::string> after) {
    // `set_difference` needs sorted ranges; these are copies, so the caller's states stay
    // untouched.
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    std::vector<std::string> gone;
    std::vector<std::string> added;
    // Repeated lines count: two equal lines before and one after give one "-" line. An altered
    // line appears as both gone and added.
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    if (gone.empty() && added.empty()) return {};
    std::string text = std::string(part) + ":\n";
    for (const auto& line : gone)
        text += "  - " + line + "\n";
    for (const auto& line : added)
        text += "  + " + line + "\n";
    return text;
}

}  // namespace

// The first tool that fails ends the capture with its description, so a partial state is never
// returned.
std::expected<NetworkState, std::string> capture_network_state(const ToolRunner& run) {
    NetworkState state;
    struct Query {
        // Points into `state`, so the IPv4 and IPv6 queries can append to the same list.
        std::vector<std::string>* into;
        std::filesystem::path tool;
        std::vector<std::string> arguments;
    };
    const Query queries[] = {
        {&state.links, kIp, {"-o", "link", "show"}},
        {&state.routes, kIp, {"-o", "-4", "route", "show", "table", "all"}},
        {&state.routes, kIp, {"-o", "-6", "route", "show", "table", "all"}},
        {&state.rules, kIp, {"-4", "rule", "show"}},
        {&state.rules, kIp, {"-6", "rule", "show"}},
        // Stateless: without counter values and quotas.
        {&state.ruleset, kNft, {"--stateless", "list", "ruleset"}},
    };
    for (const auto& query : queries) {
        const ToolRun done = run(query.tool, query.arguments);
        if (!done.succeeded()) return std::unexpected(done.describe(query.tool, query.arguments));
        auto lines = lines_of(done.output);
        query.into->insert(query.into->end(), lines.begin(), lines.end());
    }
    // Makes captures independent of the order in which the tools print. The ruleset is sorted too,
    // so it serves for comparison and cannot be loaded back as nft text.
    for (auto* part : {&state.links, &state.routes, &state.rules, &state.ruleset})
        std::sort(part->begin(), part->end());
    return state;
}

std::expected<NetworkState, std::string> own_network_state() {
    return capture_network_state([](const std::filesystem::path& tool, const std::vector<std::string>& arguments) {
        return run_to_end(Namespaces{}, tool, arguments, kToolLimit);
    });
}

std::string describe_changes(const NetworkState& before, const NetworkState& after) {
    return part_changes("links", before.links, after.links) + part_changes("routes", before.routes, after.routes) +
           part_changes("rules", before.rules, after.rules) +
           part_changes("nftables ruleset", before.ruleset, after.ruleset);
}

}  // namespace korvane::testbed::rig
