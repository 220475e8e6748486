// Test helper for window tests on a real X server: a private Xvfb (Mesa's
// llvmpipe renders through GLX), programs started on it with pipes to their
// standard streams, the X tools that read windows (xdotool, xwininfo,
// xprop) and screenshots with ImageMagick's `import`, read back pixel by
// pixel.
#pragma once

#include "support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace korvane::test_support {

// Xvfb on a display number it chooses itself (-displayfd), stopped with
// the helper.
class XvfbServer {
public:
    XvfbServer() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // dup2 onto itself keeps close-on-exec, so clear it by hand then.
            if (fds[1] == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else {
                ::dup2(fds[1], 3);
            }
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                    "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 20'000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~XvfbServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool ready() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The environment of a window program on `display`, with its own home.
inline std::map<std::string, std::string> window_environment(const std::string& display,
                                                             const std::filesystem::path& home) {
    return {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"DISPLAY", display},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},
        {"MESA_SHADER_CACHE_DISABLE", "true"},
        // Mesa's driver and D-Bus keep a few allocations that LeakSanitizer
        // reports once the driver is unloaded at exit, without a frame to
        // attribute (or suppress) them by; every other sanitizer check stays on.
        {"ASAN_OPTIONS", "detect_leaks=0"},
    };
}

// A program running in the background with pipes to its standard input and
// output; killed with the helper unless it was waited for.
class ChildProgram {
public:
    ChildProgram(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> env_texts;
        for (const auto& [name, value] : environment)
            env_texts.push_back(name + "=" + value);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& text : env_texts)
            envp.push_back(text.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
    }
    ~ChildProgram() {
        close_input();
        if (from_child_ >= 0) ::close(from_child_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    void send_line(const std::string& line) {
        const std::string text = line + "\n";
        (void)::write(to_child_, text.data(), text.size());
    }
    // One line of its output, or none after `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_child_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[512];
            const ssize_t got = ::read(from_child_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    void close_input() {
        if (to_child_ >= 0) ::close(to_child_);
        to_child_ = -1;
    }
    pid_t pid() const { return pid_; }
    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }
    // Its exit status (-1 when it did not exit normally).
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
};

// An X tool's standard output on `display`.
inline ProgramResult x_tool(const std::string& display, const std::string& tool,
                            const std::vector<std::string>& arguments) {
    return run_program("/usr/bin/" + tool, arguments, {{"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}});
}

// The id of the window named `name` once it is mapped (xdotool waits), or
// none.
inline std::optional<std::string> wait_for_window(const std::string& display, const std::string& name) {
    const auto found = run_program("/usr/bin/timeout", {"20", "/usr/bin/xdotool", "search", "--sync", "--name", name},
                                   {{"DISPLAY", display}});
    if (found.status != 0 || found.out.empty()) return std::nullopt;
    return found.out.substr(0, found.out.find('\n'));
}

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

// The pixel at (x, y) of a PNG file, read with ImageMagick's `convert`.
inline std::optional<Rgb> png_pixel(const std::filesystem::path& shot, int x, int y) {
    const std::string at = std::to_string(x) + "," + std::to_string(y);
    const auto text = run_program(
        "/usr/bin/convert",
        {shot.string(), "-format",
         "%[fx:int(255*p{" + at + "}.r+0.5)] %[fx:int(255*p{" + at + "}.g+0.5)] %[fx:int(255*p{" + at + "}.b+0.5)]",
         "info:"},
        {{"PATH", "/usr/bin:/bin"}});
    Rgb rgb;
    if (std::sscanf(text.out.c_str(), "%d %d %d", &rgb.r, &rgb.g, &rgb.b) != 3) return std::nullopt;
    return rgb;
}

// The window's pixel at (x, y), from a screenshot taken with `import`.
inline std::optional<Rgb> window_pixel(const std::string& display, const std::string& window,
                                       const std::filesystem::path& shot, int x, int y) {
    if (x_tool(display, "import", {"-window", window, shot.string()}).status != 0) return std::nullopt;
    return png_pixel(shot, x, y);
}

inline bool near(const Rgb& a, const Rgb& b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

}  // namespace korvane::test_support
