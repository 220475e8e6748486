/*
 * Exercises logging from the macros to the final bytes: field rendering, the capturing test sink,
 * filter changes and the lines on standard output. The filter, the environment variables and
 * descriptor 1 belong to the whole process, so the output test saves the filter and puts it back.
 * The capture helpers swap descriptor 1 for a file or a pseudo-terminal, run a body and return
 * what arrived there. Time stamps are checked for shape and cut off before texts are compared.
 */
#include "platform/logging/logger.hpp"
#include "platform/logging/test_sink.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace korvane::platform::logging {
namespace {

TEST(Logging, FieldsAreWrittenKeyValueAndQuotedWhenNeeded) {
    // Plain words and numbers stay bare. A space, an equals sign, a quote, a newline or an empty
    // value calls for quotes, since the pairs could not be told apart otherwise.
    Event e{"mesh_vpn::service",
            Level::info,
            "service started",
            {field("mode", "client"), field("peers", 3), field("name", "my home"), field("empty", ""),
             field("tricky", "a=\"b\"\n")}};
    EXPECT_EQ(render_body(e), R"(service started mode=client peers=3 name="my home" empty="" tricky="a=\"b\"\n")");
}

TEST(Logging, TestSinkCapturesEventsWithTheirFields) {
    TestSink sink;
    KLOG_WARN("mesh_vpn::service", "queue full", field("dropped", 12));
    KLOG_TRACE("pirvola::packet_path", "hop");
    auto events = sink.events();
    // Stops the test before the indexing below if an event is missing.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].target, "mesh_vpn::service");
    EXPECT_EQ(events[0].level, Level::warn);
    EXPECT_EQ(events[0].field("dropped"), "12");
    EXPECT_EQ(sink.count("pirvola::packet_path", "hop"), 1u);
}

TEST(Logging, FilteredEventsCostNoFieldFormatting) {
    TestSink sink("mesh_vpn=info");
    int evaluated = 0;
    // The counter shows whether a field argument was evaluated at all. The first event falls to
    // its level and the second to its unlisted target, so only the third may call this function.
    auto expensive = [&] {
        ++evaluated;
        return 1;
    };
    KLOG_DEBUG("mesh_vpn::x", "dropped", field("v", expensive()));
    KLOG_INFO("other", "dropped", field("v", expensive()));
    KLOG_INFO("mesh_vpn::x", "kept", field("v", expensive()));
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(sink.events().size(), 1u);
}

TEST(Logging, TargetInterestFollowsFilterChanges) {
    // One object is asked after every filter change, so an answer it remembered from an earlier
    // filter would show up as a failure.
    static TargetInterest packet_path("pirvola::packet_path");
    {
        TestSink sink("pirvola::packet_path=trace");
        EXPECT_TRUE(packet_path.enabled(Level::trace));
    }
    set_filter(*Filter::parse("pirvola=info"));
    EXPECT_FALSE(packet_path.enabled(Level::debug));
    EXPECT_TRUE(packet_path.enabled(Level::info));
    set_filter(*Filter::parse("off"));
    EXPECT_FALSE(packet_path.enabled(Level::error));
}

TEST(Logging, ConcurrentFilterChangesAndChecksAreSafe) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        // The answers depend on timing and are discarded. The test asks only that both kinds of
        // check run while filters are being replaced, and that the reader then ends.
        TargetInterest interest("mesh_vpn::a");
        while (!stop) {
            (void)enabled("mesh_vpn::a", Level::info);
            (void)interest.enabled(Level::debug);
        }
    });
    for (int i = 0; i < 200; ++i)
        set_filter(*Filter::parse(i % 2 ? "mesh_vpn=debug" : "warn"));
    stop = true;
    reader.join();
}

// Runs `body` with standard output on `fd`.
template <class F>
void with_stdout_on(int fd, F body) {
    // Text still buffered from earlier output must leave through the old descriptor, or it would
    // turn up in the capture.
    std::fflush(stdout);
    // Keeps the original output open under another number, since dup2 closes what descriptor 1
    // referred to.
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    body();
    // Flushed before the descriptor is restored, otherwise the body's buffered text would go to
    // the original output and be missing from the capture.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
}

// Runs `body` with standard output sent to a file and returns what it wrote.
template <class F>
std::string capture_stdout(F body) {
    test_support::TempFolder folder;
    const auto path = folder.path() / "stdout";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A failure comes back as text, so the caller's comparison fails and shows the reason.
    if (fd < 0) return "cannot create a file for standard output";
    with_stdout_on(fd, body);
    close(fd);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `body` with standard output on a pseudo-terminal (raw mode, so lines
// arrive unchanged) and returns what it wrote.
template <class F>
std::string capture_terminal_stdout(F body) {
    int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    // The other side of the terminal can be opened only after it has been granted and unlocked.
    // O_NOCTTY keeps either side from becoming the controlling terminal of the test process.
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) return "cannot open a pseudo-terminal";
    int side = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    termios mode{};
    tcgetattr(side, &mode);
    // Without raw mode the terminal would turn each "\n" into "\r\n".
    cfmakeraw(&mode);
    tcsetattr(side, TCSANOW, &mode);
    with_stdout_on(side, body);
    close(side);
    // Everything written is buffered in the terminal; with the other side
    // closed, reading ends with an error once it is drained.
    std::string text;
    char buffer[1024];
    ssize_t got = 0;
    while ((got = read(terminal, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    close(terminal);
    return text;
}

// Checks each line opens with a UTC time stamp ("2026-12-17T18:54:29.123456Z ")
// and returns the lines without it.
std::string without_timestamps(const std::string& text) {
    // In this pattern 'd' stands for any digit and every other character for itself, including the
    // closing space.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // A line must be longer than the pattern. This keeps the index below in range and also
        // refuses a time stamp with nothing after it.
        bool ok = line.size() > shape.size();
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // may hold.
        for (std::size_t i = 0; ok && i < shape.size(); ++i)
            ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        if (!ok) return "malformed line: " + line;
        out += line.substr(shape.size()) + "\n";
    }
    return out;
}

TEST(Logging, StdoutLinesCarryTimeLevelTargetMessageAndFields) {
    Filter before = current_filter();
    std::string plain = capture_stdout([] {
        ::setenv("NO_COLOR", "1", 1);
        ::setenv("SPDLOG_LEVEL", "bogus=", 1);  // unparsable: the default applies
        // Installed inside the body, when standard output already points at the capture, so that a
        // check for a terminal sees the right target.
        install_stdout_from_environment("mesh_vpn=info,warn");
        KLOG_INFO("mesh_vpn::service", "service started", field("mode", "client"));
        // No directive names this target, so the default "warn" applies and the info event must
        // leave no line.
        KLOG_INFO("quic::endpoint", "not shown");
        KLOG_ERROR("mesh_vpn", "mesh-vpn terminated", field("error", "helper unavailable"));
    });
    EXPECT_EQ(without_timestamps(plain),
              " INFO mesh_vpn::service: service started mode=client\n"
              "ERROR mesh_vpn: mesh-vpn terminated error=\"helper unavailable\"\n")
        << plain;

    // Colour reaches a terminal, unless NO_COLOR is set to a non-empty value;
    // a file never gets escape sequences.
    auto warn_from_environment = [] {
        ::unsetenv("SPDLOG_LEVEL");
        install_stdout_from_environment("mesh_vpn=info,warn");
        KLOG_WARN("mesh_vpn", "careful");
    };
    struct ColourCase {
        const char* no_colour;  // nullptr: unset
        bool terminal;
        bool coloured;
    };
    for (const ColourCase& c :
         {ColourCase{nullptr, true, true}, ColourCase{"", true, true}, ColourCase{"1", true, false},
          ColourCase{nullptr, false, false}, ColourCase{"", false, false}}) {
        if (c.no_colour)
            ::setenv("NO_COLOR", c.no_colour, 1);
        else
            ::unsetenv("NO_COLOR");
        std::string text =
            c.terminal ? capture_terminal_stdout(warn_from_environment) : capture_stdout(warn_from_environment);
        std::string shown = std::string(c.terminal ? "terminal" : "file") + ", NO_COLOR " +
                            (c.no_colour ? "\"" + std::string(c.no_colour) + "\"" : "unset");
        // One escape byte anywhere counts as colour.
        EXPECT_EQ(text.find("\x1b") != std::string::npos, c.coloured) << shown << ": " << text;
        // The target and message must also arrive unbroken, with no escape sequence between them,
        // in coloured and plain output alike.
        EXPECT_NE(text.find("mesh_vpn: careful"), std::string::npos) << shown << ": " << text;
    }

    std::string silenced = capture_stdout([] {
        ::setenv("SPDLOG_LEVEL", "off", 1);
        // "off" parses, so it replaces the default and even an error event writes nothing.
        install_stdout_from_environment("mesh_vpn=info,warn");
        KLOG_ERROR("mesh_vpn", "mesh-vpn terminated");
    });
    EXPECT_EQ(silenced, "");
    ::unsetenv("SPDLOG_LEVEL");
    ::unsetenv("NO_COLOR");
    set_filter(before);
}

}  // namespace
}  // namespace korvane::platform::logging
