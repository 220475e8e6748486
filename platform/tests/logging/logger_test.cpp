#include "platform/logging/logger.hpp"
#include "platform/logging/test_sink.hpp"

#include <gtest/gtest.h>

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
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].target, "mesh_vpn::service");
    EXPECT_EQ(events[0].level, Level::warn);
    EXPECT_EQ(events[0].field("dropped"), "12");
    EXPECT_EQ(sink.count("pirvola::packet_path", "hop"), 1u);
}

TEST(Logging, FilteredEventsCostNoFieldFormatting) {
    TestSink sink("mesh_vpn=info");
    int evaluated = 0;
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

// Runs `body` with standard output sent to a file and returns what it wrote.
template <class F>
std::string capture_stdout(F body) {
    char path[] = "/tmp/korvane-log-XXXXXX";
    int fd = mkstemp(path);
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    body();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(path);
    return text.str();
}

// Checks each line opens with a UTC time stamp ("2026-12-17T18:54:29.123456Z ")
// and returns the lines without it.
std::string without_timestamps(const std::string& text) {
    const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        bool ok = line.size() > shape.size();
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
        install_stdout_from_environment("mesh_vpn=info,warn");
        KLOG_INFO("mesh_vpn::service", "service started", field("mode", "client"));
        KLOG_INFO("quic::endpoint", "not shown");
        KLOG_ERROR("mesh_vpn", "mesh-vpn terminated", field("error", "helper unavailable"));
    });
    EXPECT_EQ(without_timestamps(plain),
              " INFO mesh_vpn::service: service started mode=client\n"
              "ERROR mesh_vpn: mesh-vpn terminated error=\"helper unavailable\"\n")
        << plain;

    std::string coloured = capture_stdout([] {
        ::setenv("NO_COLOR", "", 1);  // set but empty: colours stay on
        ::unsetenv("SPDLOG_LEVEL");
        install_stdout_from_environment("mesh_vpn=info,warn");
        KLOG_WARN("mesh_vpn", "careful");
    });
    EXPECT_NE(coloured.find("\x1b["), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("mesh_vpn: careful"), std::string::npos);

    std::string silenced = capture_stdout([] {
        ::setenv("SPDLOG_LEVEL", "off", 1);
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
