// A program the rig started in a host: its process, its log file (standard
// output and standard error together) and, when asked for, the socket its
// standard input comes from. A program is stopped by its process ID: SIGTERM, then
// SIGKILL once its bound has passed. Its end is judged: an exit with status
// 0, or, for a program declared to end by SIGTERM, that signal after a
// stop, is clean; anything else goes to the rig's failures with the end of
// its log. A test that expects another end takes it with `wait`, which
// judges nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/rig/process.hpp"

namespace korvane::testbed::rig {

// Where the rig's failures go (a test adds each as a failure).
using FailureSink = std::function<void(const std::string&)>;

struct ProgramPlan {
    // Names it in reports; its log is "<name>.log" in its host's folder.
    std::string name{};
    // Run as it is (never looked up in PATH), with the host's folder as its
    // working folder.
    std::filesystem::path path{};
    std::vector<std::string> arguments{};
    // "NAME=value" entries beside (or in place of) PATH, LC_ALL=C, HOME
    // (the host's folder) and the sanitizers' settings of the test's
    // environment.
    std::vector<std::string> environment{};
    // Standard input is a stream the test writes and ends (`write_input`,
    // `close_input`); otherwise the null device.
    bool input = false;
    // It does not handle SIGTERM: dying of the rig's SIGTERM is a clean stop.
    bool ends_by_sigterm = false;
    // How long a stop waits after SIGTERM before it sends SIGKILL.
    std::chrono::milliseconds stop_within{10'000};
};

struct ProgramEnd {
    ProcessEnd process;
    // The rig had to send SIGKILL after the stop's bound.
    bool killed = false;
    std::string text() const;
};

class Program {
public:
    Program(std::string host, ProgramPlan plan, std::filesystem::path log, Launched launched, int input,
            FailureSink failures);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    const std::string& name() const { return spec_.name; }
    pid_t pid() const { return pid_; }
    // Counts the programs this process started, from 0: the rig stops the
    // latest first.
    std::uint64_t sequence() const { return sequence_; }
    const std::filesystem::path& log_path() const { return log_; }
    // Everything it wrote so far.
    std::string log() const;
    // The rest of every line of its log that starts with `prefix`, once
    // there are `count` of them, waiting up to `limit`; fewer when it ended
    // or the time passed first.
    std::vector<std::string> wait_for_lines(std::string_view prefix, std::size_t count,
                                            std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The rest of the first line that starts with `prefix`, as above.
    std::optional<std::string> wait_for_line(std::string_view prefix,
                                             std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Whether its log holds `text`, waiting up to `limit`; false when it
    // ended or the time passed first.
    bool wait_for_text(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Writes to its standard input; false when it has none or it is gone.
    bool write_input(std::string_view text);
    void close_input();

    // Its end once it has ended by itself, waiting up to `limit`; none
    // while it runs. Taken by the test, the end is not judged.
    std::optional<ProgramEnd> wait(std::chrono::milliseconds limit);
    // Stops it (or takes its end, when it has ended) and judges the end.
    ProgramEnd stop();
    // Whether it has ended (waiting for nothing).
    bool ended();

private:
    void judge(const ProgramEnd& end, bool stopped);
    std::string log_tail() const;

    std::string host_;
    std::uint64_t sequence_;
    ProgramPlan spec_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int input_ = -1;
    FailureSink failures_;
    std::optional<ProgramEnd> end_;
    // The end was taken by the test or judged already.
    bool settled_ = false;
};

}  // namespace korvane::testbed::rig
