// The command line: argument vectors -> arguments, or exit status and text.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "mesh_vpn/main/command_line.hpp"

namespace {

using namespace korvane::mesh_vpn::entry;

// Runs parse_command_line on argument lists and checks which alternative of the result comes back:
// Arguments for a run, or ParseExit with a status and the texts for both output streams. The
// helper puts a program name in front, as argv has one, so test lists hold only the real
// arguments. Usage errors must give status 2 with text in err alone, while help and version give
// status 0 with text in out. Where a test uses std::get directly, the wrong alternative throws and
// fails it.
std::variant<Arguments, ParseExit> parse(std::vector<const char*> args) {
    args.insert(args.begin(), "korvane-host");
    return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<const char*>> refused = {
        {"--service-status", "--config", "a.toml"},
        {"--config", "a.toml", "--service-status"},
        {"--service-status", "--headless"},
        {"--service-status", "--print-identity"},
        {"--service-status", "--headless", "--password-file", "p"},
        {"--print-identity", "--headless"},
        {"--password-file", "p"},
        {"--dns-server", "1.1.1.1"},
        {"--config", "a.toml", "--config", "b.toml"},
        {"--headless", "--headless"},
        {"--headless=false"},
        {"--print-identity=0"},
        {"--headless", "--dns-server", "dns.example"},
        {"--headless", "--dns-server"},
        {"--headless", "--dns-server", "1.1.1.1", "8.8.8.8"},
        {"--unknown"},
        {"-c", "a.toml"},
        {"positional"},
        {"--config"},
    };
    for (const auto& args : refused) {
        auto parsed = parse(args);
        // Has to stop the test on failure, since the std::get below would throw on Arguments.
        ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed))
            << args.front() << " " << args.size() << " " << (args.size() > 1 ? args[1] : "");
        const auto& exit = std::get<ParseExit>(parsed);
        EXPECT_EQ(exit.status, 2) << args.front();
        EXPECT_TRUE(exit.out.empty()) << args.front();
        // The leading newline requires the usage line to start a line of its own after earlier
        // text.
        EXPECT_NE(exit.err.find("\nUsage: mesh-vpn [OPTIONS]\n"), std::string::npos) << exit.err;
    }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
    for (const char* request : {"--help", "-h"}) {
        auto exit = std::get<ParseExit>(parse({request}));
        EXPECT_EQ(exit.status, 0);
        EXPECT_NE(exit.out.find("Korvane VPN: secure access to your home network"), std::string::npos);
        // Every option has a description of its own, besides its name, value
        // name and the parser's notes on combinations.
        const std::vector<std::pair<std::string, std::string>> options = {
            {"--service-status", ""}, {"--config", "CONFIG"}, {"--headless", ""}, {"--password-file", "PASSWORD_FILE"},
            {"--print-identity", ""}, {"--dns-server", "IP"}};
        for (const auto& [option, value_name] : options) {
            // The newline, indent and trailing space match the option's own entry, not a mention
            // of it inside another description.
            auto at = exit.out.find("\n  " + option + " ");
            ASSERT_NE(at, std::string::npos) << option << "\n" << exit.out;
            // The entry runs until the next line that starts an option or ends the list.
            auto end = exit.out.find("\n  -", at + 1);
            // The last option has no following entry, so end is npos, the largest value, and min
            // picks the blank line instead. Searching from at + 1 above keeps the entry from
            // finding itself as the next one.
            std::istringstream entry(exit.out.substr(at, std::min(end, exit.out.find("\n\n", at)) - at));
            std::vector<std::string> described;
            for (std::string word; entry >> word;) {
                // Skipping words that start with "--" removes the option's name and also the
                // options listed after "Needs:" or "Excludes:". An entry reading only "--config
                // CONFIG Excludes: --service-status" would leave no words and fail.
                if (!word.starts_with("--") && word != value_name && word != "Needs:" && word != "Excludes:")
                    described.push_back(word);
            }
            EXPECT_GE(described.size(), 3u) << exit.out.substr(at, 200);
        }
        EXPECT_NE(exit.out.find("docs/configuration.md"), std::string::npos) << exit.out;
    }
    for (const char* request : {"--version", "-V"}) {
        auto exit = std::get<ParseExit>(parse({request}));
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(exit.out, "mesh-vpn 0.2.31\n");
    }
}

TEST(CommandLine, ArgumentsOfARun) {
    // No option is mandatory: an empty list is a valid run with everything unset.
    auto none = std::get<Arguments>(parse({}));
    EXPECT_FALSE(none.service_status || none.headless || none.print_identity || none.config || none.password_file);
    EXPECT_TRUE(none.dns_server.empty());

    // Unlike --config, --dns-server may be repeated. The two occurrences are split by another
    // option and must still be collected in the order given, one from each address family.
    auto headless = std::get<Arguments>(parse({"--headless", "--dns-server", "9.9.9.9", "--config", "/etc/x.toml",
                                               "--dns-server", "2620:fe::fe", "--password-file", "/run/pw"}));
    EXPECT_TRUE(headless.headless);
    EXPECT_EQ(headless.config, std::filesystem::path("/etc/x.toml"));
    EXPECT_EQ(headless.password_file, std::filesystem::path("/run/pw"));
    ASSERT_EQ(headless.dns_server.size(), 2u);
    EXPECT_EQ(korvane::platform::records::to_string(headless.dns_server[0]), "9.9.9.9");
    EXPECT_EQ(korvane::platform::records::to_string(headless.dns_server[1]), "2620:fe::fe");

    // The byte 0xff is never valid in UTF-8, so this path survives only if it is passed on byte
    // for byte. It also shows that a value may be joined with "=" and that --config goes together
    // with --print-identity.
    auto identity = std::get<Arguments>(parse({"--print-identity", "--config=/tmp/\xff.toml"}));
    EXPECT_TRUE(identity.print_identity);
    EXPECT_EQ(identity.config->native(), "/tmp/\xff.toml");
    EXPECT_TRUE(std::get<Arguments>(parse({"--service-status"})).service_status);
}

}  // namespace
