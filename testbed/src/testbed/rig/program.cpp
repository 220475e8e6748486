/*
 * Follows one started program through its log file and its pidfd. The waits poll the log, which is
 * read anew each time, and ask `ended` first. `ended`, `wait` and `stop` share `end_`: whichever
 * sees the end first stores it, because a process can be reaped only once. `settled_` keeps an end
 * from being reported twice, or at all once a test has taken it with `wait`.
 */
#include "testbed/rig/program.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace korvane::testbed::rig {

namespace {

constexpr std::chrono::milliseconds kLogPoll{10};
constexpr std::size_t kTailLines = 40;

// Atomic, so programs started from several threads still get distinct numbers.
std::atomic<std::uint64_t> started_programs{0};

}  // namespace

std::string ProgramEnd::text() const {
    return killed ? "no end within its bound after SIGTERM; killed" : process.text();
}

Program::Program(std::string host, ProgramPlan plan, std::filesystem::path log, Launched launched, int input,
                 FailureSink failures)
    : host_(std::move(host)),
      sequence_(started_programs++),
      spec_(std::move(plan)),
      log_(std::move(log)),
      pid_(launched.pid),
      pidfd_(launched.pidfd),
      input_(input),
      failures_(std::move(failures)) {}

// The stop comes first because it needs the pidfd and may read the log for a report.
Program::~Program() {
    if (!end_) stop();
    close_input();
    if (pidfd_ >= 0) ::close(pidfd_);
}

std::string Program::log() const {
    std::ifstream in(log_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<std::string> Program::wait_for_lines(std::string_view prefix, std::size_t count,
                                                 std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Whether it ended is asked before its log is read: what it wrote
        // before it ended is all there.
        const bool gone = ended();
        std::vector<std::string> found;
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line) && found.size() < count;) {
            // getline reaches the end of the file only on a line without its newline. With "port
            // 80" written so far and "80\n" still to come, reporting "80" would be wrong; the next
            // round sees the whole line.
            if (lines.eof()) break;  // a line still being written
            if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
        }
        // A `count` of 0 returns at once with nothing.
        if (found.size() == count || gone || std::chrono::steady_clock::now() >= give_up) return found;
        std::this_thread::sleep_for(kLogPoll);
    }
}

std::optional<std::string> Program::wait_for_line(std::string_view prefix, std::chrono::milliseconds limit) {
    auto found = wait_for_lines(prefix, 1, limit);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

bool Program::wait_for_text(std::string_view text, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const bool gone = ended();
        if (log().find(text) != std::string::npos) return true;
        if (gone || std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(kLogPoll);
    }
}

bool Program::write_input(std::string_view text) {
    if (input_ < 0) return false;
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error; a SIGPIPE could end the test process
        // instead. One send may take only part of the text, so the loop goes on with the rest.
        const ssize_t wrote = ::send(input_, text.data(), text.size(), MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

void Program::close_input() {
    if (input_ >= 0) ::close(input_);
    // Makes a second call harmless, and `write_input` returns false from now on.
    input_ = -1;
}

bool Program::ended() {
    if (!end_) {
        if (auto end = wait_for_end(pid_, pidfd_, std::chrono::milliseconds(0))) end_ = ProgramEnd{*end, false};
    }
    return end_.has_value();
}

std::optional<ProgramEnd> Program::wait(std::chrono::milliseconds limit) {
    if (!end_) {
        if (auto end = wait_for_end(pid_, pidfd_, limit)) end_ = ProgramEnd{*end, false};
    }
    // Also settles an end that `ended` noticed earlier, so a later `stop` returns it without
    // judging.
    if (end_) settled_ = true;
    return end_;
}

ProgramEnd Program::stop() {
    bool stopped = false;
    if (!ended()) {
        // Stays false for a program that ended before the stop: death by SIGTERM is then not the
        // rig's doing and is reported even with `ends_by_sigterm`.
        stopped = true;
        ::kill(pid_, SIGTERM);
        if (auto end = wait_for_end(pid_, pidfd_, spec_.stop_within)) {
            end_ = ProgramEnd{*end, false};
        } else {
            ::kill(pid_, SIGKILL);
            const auto killed = wait_for_end(pid_, pidfd_, std::chrono::milliseconds(10'000));
            end_ = ProgramEnd{killed.value_or(ProcessEnd{}), true};
        }
    }
    judge(*end_, stopped);
    return *end_;
}

void Program::judge(const ProgramEnd& end, bool stopped) {
    if (settled_) return;
    settled_ = true;
    // An end forced by SIGKILL is never clean, whatever `ends_by_sigterm` says.
    const bool clean =
        !end.killed && (end.process.clean() || (stopped && spec_.ends_by_sigterm && end.process.signal == SIGTERM));
    if (clean) return;
    const std::string how = stopped ? "when stopped: " : "by itself: ";
    failures_(host_ + "/" + spec_.name + " (" + spec_.path.string() + ") ended " + how + end.text() +
              "; the end of its log:\n" + log_tail());
}

std::string Program::log_tail() const {
    std::vector<std::string> lines;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
        lines.push_back(std::move(line));
    std::string tail;
    const std::size_t from = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
    for (std::size_t i = from; i < lines.size(); ++i)
        tail += "  | " + lines[i] + "\n";
    return tail.empty() ? "  (empty)\n" : tail;
}

}  // namespace korvane::testbed::rig
